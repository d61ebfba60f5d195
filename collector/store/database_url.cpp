#include "store/database_url.h"

#include <array>
#include <vector>

#include "text.h"

namespace collector {
namespace {

using netcheck::asciiLower;
using netcheck::hexDigit;
using netcheck::startsWithIgnoringAsciiCase;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libpq's connection keywords; one of them before '=' makes a value a
// connection string rather than a file name.
constexpr std::array<std::string_view, 16> kLibpqKeywords = {
    "host",    "hostaddr", "port",    "dbname",           "user",            "password",
    "passfile", "service", "sslmode", "sslcert",          "sslkey",          "sslrootcert",
    "options", "connect_timeout", "application_name", "target_session_attrs"};

// Where a URL's userinfo password lies in `text`, for the URL whose "://"
// is at `scheme`: [begin, end) or nothing. The userinfo ends at the last '@'
// before the query or the end of the token, so a password holding '@' (or an
// unescaped '/') is still covered whole.
std::optional<std::pair<std::size_t, std::size_t>> urlPassword(std::string_view text, std::size_t scheme) {
  const std::size_t start = scheme + 3;
  std::size_t end = start;
  while (end < text.size() && !isBlank(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != '?')
    ++end;
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{start + colon + 1, start + at};
}

// Where the value of each password=VALUE pair lies (a URL query's, up to '&';
// a connection string's, up to a blank, or quoted with backslash escapes).
std::vector<std::pair<std::size_t, std::size_t>> passwordValues(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  constexpr std::string_view key = "password";
  for (std::size_t pos = 0; pos + key.size() < text.size(); ++pos) {
    if (!startsWithIgnoringAsciiCase(text.substr(pos), key)) continue;
    if (pos > 0 && isKeyChar(text[pos - 1])) continue;
    std::size_t i = pos + key.size();
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t begin = i, end = i;
    if (i < text.size() && text[i] == '\'') {
      ++end;
      while (end < text.size() && text[end] != '\'') end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && !isBlank(text[end]) && text[end] != '&' && text[end] != '#') ++end;
    }
    if (end > begin) out.emplace_back(begin, end);
    pos = end;
  }
  return out;
}

// The literal passwords that `database` carries, raw and decoded.
std::vector<std::string> passwordsOf(std::string_view database) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') raw = raw.substr(1, raw.size() - 2);
    if (raw.empty()) return;
    out.emplace_back(raw);
    const std::string decoded = percentDecoded(raw);
    if (decoded != raw && !decoded.empty()) out.push_back(decoded);
  };
  for (auto scheme = database.find("://"); scheme != std::string_view::npos; scheme = database.find("://", scheme + 3))
    if (const auto span = urlPassword(database, scheme)) add(database.substr(span->first, span->second - span->first));
  for (const auto& [begin, end] : passwordValues(database)) add(database.substr(begin, end - begin));
  return out;
}

}  // namespace

bool isPostgresUrl(std::string_view database) {
  return startsWithIgnoringAsciiCase(database, "postgresql://") || startsWithIgnoringAsciiCase(database, "postgres://");
}

std::string normalizedPostgresUrl(std::string_view url) {
  std::string out(url);
  for (std::size_t i = 0; i < out.size() && out[i] != ':'; ++i) out[i] = asciiLower(out[i]);
  return out;
}

std::optional<std::string> refusedDatabaseValue(std::string_view database) {
  if (isPostgresUrl(database)) return std::nullopt;
  const auto scheme = database.find("://");
  if (scheme != std::string_view::npos || startsWithIgnoringAsciiCase(database, "jdbc:") ||
      startsWithIgnoringAsciiCase(database, "postgres:") || startsWithIgnoringAsciiCase(database, "postgresql:"))
    return "is a URL but not a postgresql:// one; give a SQLite file path or a postgresql:// URL";
  // "host=... port=..." or "dbname = x": libpq's keyword form.
  std::size_t i = 0;
  while (i < database.size() && isBlank(database[i])) ++i;
  std::size_t keyEnd = i;
  while (keyEnd < database.size() && isKeyChar(database[keyEnd])) ++keyEnd;
  std::size_t eq = keyEnd;
  while (eq < database.size() && isBlank(database[eq])) ++eq;
  if (keyEnd > i && eq < database.size() && database[eq] == '=') {
    std::string key;
    for (char c : database.substr(i, keyEnd - i)) key += asciiLower(c);
    for (auto known : kLibpqKeywords)
      if (key == known)
        return "looks like a PostgreSQL connection string (key=value); give it as a postgresql:// URL, "
               "e.g. postgresql://USER@HOST/DBNAME, with the password in NETCHECK_COLLECTOR_DATABASE";
  }
  return std::nullopt;
}

std::string redactSecrets(std::string_view text, std::string_view database) {
  // Spans to blank out, found on the original text, then applied from the
  // right so earlier positions stay valid.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (auto scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3))
    if (const auto span = urlPassword(text, scheme)) spans.push_back(*span);
  for (const auto& span : passwordValues(text)) spans.push_back(span);
  std::string out(text);
  std::vector<bool> covered(out.size() + 1, false);
  for (const auto& [begin, end] : spans)
    for (std::size_t i = begin; i < end; ++i) covered[i] = true;
  std::string result;
  for (std::size_t i = 0; i < out.size();) {
    if (!covered[i]) {
      result += out[i++];
      continue;
    }
    result += "***";
    while (i < out.size() && covered[i]) ++i;
  }
  for (const auto& password : passwordsOf(database)) {
    for (auto pos = result.find(password); pos != std::string::npos; pos = result.find(password, pos + 3))
      result.replace(pos, password.size(), "***");
  }
  return result;
}

}  // namespace collector
