#pragma once
// What --database names, and how to speak of it without giving its password
// away. Everything the collector prints about a database (start-up errors,
// "Reports are stored in ...", PostgreSQL's own messages) goes through
// redactSecrets first.
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// postgresql:// or postgres://, the scheme in any letter case.
bool isPostgresUrl(std::string_view database);

// The URL with its scheme in lower case, as libpq expects it.
std::string normalizedPostgresUrl(std::string_view url);

// Why a --database value can be neither a SQLite path nor a postgresql://
// URL: it looks like some other way of naming a PostgreSQL database (libpq's
// "host=... password=..." form, a JDBC or other URL). Nothing when it is fine.
std::optional<std::string> refusedDatabaseValue(std::string_view database);

// `text` with every password written as "***": the userinfo password of any
// URL in it ("scheme://user:PASSWORD@host", whatever the scheme and however
// many '@' the password holds), a password=VALUE pair in a URL query or a
// key=value connection string (quoted or not), and, when `database` is
// given, every literal occurrence of its password, raw or percent-decoded.
std::string redactSecrets(std::string_view text, std::string_view database = {});

}  // namespace collector
