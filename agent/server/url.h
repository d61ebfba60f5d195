#pragma once
// The URLs our HTTP client deals in: absolute http(s) URLs as the request
// line and a proxy need them, and Location references resolved against the
// URL that answered them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

struct Url {
  std::string scheme;       // lower case
  std::string host;         // lower-case name or IP text; IPv6 without brackets
  std::uint16_t port = 0;   // the explicit port, or the scheme's default
  bool explicitPort = false;
  std::string target = "/"; // path and query, never empty, no fragment
  // User information, percent-decoded: only a proxy's is ever used. A user
  // without a password has an empty one.
  std::optional<std::string> username;
  std::string password;
};

// An absolute URL "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// Bytes that may not stand in a request target are percent-encoded; a bad
// percent escape in the user information makes no URL. Nothing for anything
// else. formatUrl never writes the user information.
std::optional<Url> parseUrl(std::string_view text);

// The default port of http and https; 0 for other schemes.
std::uint16_t defaultPort(std::string_view scheme);

// "scheme://host[:port]/target", IPv6 hosts in brackets, the port only when
// it was given and differs from the default.
std::string formatUrl(const Url& url);

// "host[:port]" as the Host header and a CONNECT line write it.
std::string authority(const Url& url);

// A Location value resolved against the URL it answered (RFC 3986, 5.2).
std::optional<Url> resolveReference(const Url& base, std::string_view reference);

// The base address with every trailing "/" removed, then `path`.
std::string requestUrl(std::string_view base, std::string_view path);

}  // namespace netcheck
