#include "server/url.h"

#include <algorithm>

#include "address.h"
#include "text.h"

namespace netcheck {

namespace {


bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The scheme of `text` when it starts with one ("letters:" before any of "/?#").
std::optional<std::string> schemeOf(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      return asciiLower(text.substr(0, i));
    }
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Spaces, control bytes and bytes above ASCII cannot travel in a request
// line; servers that put them in Location get them percent-encoded.
std::string encodeTarget(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A request target always starts with "/" ("?q" becomes "/?q").
std::string withLeadingSlash(std::string target) {
  if (!target.empty() && target.front() == '/') return target;
  std::string out(1, '/');
  out += target;
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "%XX" escapes resolved; nothing when one is cut short or not hexadecimal.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

bool validRegName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Splits "authority/path?query#fragment" after the "//" into its parts.
std::optional<Url> parseAfterScheme(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = auth.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    auto username = percentDecoded(userinfo.substr(0, colon));
    auto password = percentDecoded(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!username || !password) return std::nullopt;
    url.username = std::move(*username);
    url.password = std::move(*password);
    auth.remove_prefix(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!auth.empty() && auth.front() == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = parseIp(auth.substr(1, close - 1));
    if (!ip || !ip->isV6()) return std::nullopt;
    url.host = formatIp(*ip);
    // A mapped address formats as a dotted quad; keep the host as written.
    if (url.host.find(':') == std::string::npos) {
      url.host = asciiLower(auth.substr(1, close - 1));
    }
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = auth.find(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = auth.substr(colon + 1);
    }
    if (!validRegName(host)) return std::nullopt;
    url.host = asciiLower(host);
  }
  url.port = defaultPort(url.scheme);
  if (hasPort && !portText.empty()) {
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    url.port = *port;
    url.explicitPort = true;
  }
  if (url.port == 0) return std::nullopt;  // a scheme without a default needs a port

  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = withLeadingSlash(encodeTarget(tail));
  return url;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const std::size_t next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view{} : path.substr(next);
    }
  }
  return out;
}

}  // namespace

std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;  // proxies only
  return 0;
}

std::optional<Url> parseUrl(std::string_view text) {
  auto scheme = schemeOf(text);
  if (!scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  return parseAfterScheme(std::move(*scheme), rest.substr(2));
}

std::string authority(const Url& url) {
  std::string out;
  if (url.host.find(':') != std::string::npos) {
    out += '[';
    out += url.host;
    out += ']';
  } else {
    out = url.host;
  }
  if (url.explicitPort && url.port != defaultPort(url.scheme)) {
    out += ':';
    out += std::to_string(url.port);
  }
  return out;
}

std::string formatUrl(const Url& url) { return url.scheme + "://" + authority(url) + url.target; }

std::optional<Url> resolveReference(const Url& base, std::string_view reference) {
  if (schemeOf(reference)) return parseUrl(reference);
  if (reference.starts_with("//")) return parseAfterScheme(base.scheme, reference.substr(2));

  if (const std::size_t hash = reference.find('#'); hash != std::string_view::npos)
    reference = reference.substr(0, hash);
  const std::size_t q = reference.find('?');
  const std::string_view path = reference.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : reference.substr(q);

  const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  Url url = base;
  if (path.empty()) {
    url.target = std::string(basePath) +
                 (q == std::string_view::npos ? base.target.substr(basePath.size()) : encodeTarget(query));
    return url;
  }
  std::string merged;
  if (path.front() == '/') {
    merged = std::string(path);
  } else {
    merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(path);
  }
  url.target = withLeadingSlash(encodeTarget(removeDotSegments(merged) + std::string(query)));
  return url;
}

std::string requestUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace netcheck
