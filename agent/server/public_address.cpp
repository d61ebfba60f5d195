#include "server/public_address.h"

#include <optional>
#include <string_view>
#include <vector>

#include "text.h"
#include "utf8.h"

namespace netcheck {

namespace {

// Bytes pulled from the body on demand. The reader sees the end of input
// when the body ends, breaks off or grows too long.
class PullBuffer {
 public:
  PullBuffer(const BodySource& source, std::size_t maxBytes) : source_(source), maxBytes_(maxBytes) {}

  bool atEnd() {
    if (pos_ < size_) return false;
    if (ended_) return true;
    if (total_ >= maxBytes_) return ended_ = true;
    const std::size_t want = std::min(sizeof buffer_, maxBytes_ - total_);
    const std::ptrdiff_t n = source_(buffer_, want);
    if (n <= 0) return ended_ = true;
    pos_ = 0;
    size_ = static_cast<std::size_t>(n);
    total_ += size_;
    return false;
  }
  char current() const { return buffer_[pos_]; }
  void advance() { ++pos_; }

 private:
  const BodySource& source_;
  std::size_t maxBytes_;
  // Small reads: what we need is short, and the reader must not ask the
  // body for more than the object holds.
  char buffer_[256];
  std::size_t pos_ = 0, size_ = 0, total_ = 0;
  bool ended_ = false;
};

// Our own reader rather than a JSON library's: every member but "ip" is only
// checked for the syntax of JSON, so a number no machine type holds cannot
// make the whole answer unreadable. Text is read the forgiving way: a stray
// byte (outside any well-formed UTF-8 sequence) and a lone surrogate escape
// each become U+FFFD, so the address comes back as the server wrote it,
// replaced characters and all.
class AnswerReader {
 public:
  explicit AnswerReader(PullBuffer& in) : in_(in) {}

  // The "ip" member's text, or nothing when the answer is not the expected
  // object.
  std::optional<std::string> read() {
    skipSpace();
    if (!take('{')) return std::nullopt;
    std::string ip;
    skipSpace();
    if (take('}')) return ip;
    for (;;) {
      skipSpace();
      if (!take('"')) return std::nullopt;
      std::string name;
      if (!string(&name)) return std::nullopt;
      skipSpace();
      if (!take(':')) return std::nullopt;
      skipSpace();
      if (isIpName(name)) {
        char c;
        if (!peek(c)) return std::nullopt;
        if (c == '"') {
          in_.advance();
          std::string text;
          if (!string(&text)) return std::nullopt;
          ip = utf8::sanitize(text);
        } else if (!literal("null")) {
          return std::nullopt;  // a number, true, false, an object or a list
        }
      } else if (!skipValue()) {
        return std::nullopt;
      }
      skipSpace();
      if (take('}')) return ip;  // nothing past the closing brace is read
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  static bool isIpName(const std::string& name) {
    return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 'p' || name[1] == 'P');
  }

  bool peek(char& c) {
    if (in_.atEnd()) return false;
    c = in_.current();
    return true;
  }
  bool take(char wanted) {
    char c;
    if (!peek(c) || c != wanted) return false;
    in_.advance();
    return true;
  }
  bool next(char& c) {
    if (!peek(c)) return false;
    in_.advance();
    return true;
  }
  void skipSpace() {
    char c;
    while (peek(c) && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) in_.advance();
  }
  bool literal(std::string_view word) {
    for (const char c : word)
      if (!take(c)) return false;
    return true;
  }

  // The rest of a string after its opening quote. With `out`, the text with
  // its escapes resolved goes there: raw bytes as they came (the caller
  // replaces stray ones), a surrogate escape that is not half of a pair as
  // U+FFFD. Without, the string is only checked.
  bool string(std::string* out) {
    char32_t pendingHigh = 0;  // a high surrogate waiting for its low half
    auto loneHigh = [&] {
      if (pendingHigh && out) utf8::append(*out, kReplacementCharacter);
      pendingHigh = 0;
    };
    for (;;) {
      char c;
      if (!next(c)) return false;
      if (c == '"') {
        loneHigh();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;  // control characters go escaped
      if (c != '\\') {
        loneHigh();
        if (out) out->push_back(c);
        continue;
      }
      if (!next(c)) return false;
      char plain = 0;
      switch (c) {
        case '"': case '\\': case '/': plain = c; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (plain) {
        loneHigh();
        if (out) out->push_back(plain);
        continue;
      }
      char32_t unit = 0;
      for (int i = 0; i < 4; ++i) {
        int digit;
        if (!next(c) || (digit = hexDigit(c)) < 0) return false;
        unit = unit << 4 | static_cast<char32_t>(digit);
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh) {
        if (out) utf8::append(*out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
        pendingHigh = 0;
        continue;
      }
      loneHigh();
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pendingHigh = unit;
      } else if (out) {
        // A low half without its high one is replaced like any lone half.
        if (unit >= 0xDC00 && unit <= 0xDFFF) unit = kReplacementCharacter;
        utf8::append(*out, unit);
      }
    }
  }

  bool digits() {
    char c;
    if (!peek(c) || c < '0' || c > '9') return false;
    while (peek(c) && c >= '0' && c <= '9') in_.advance();
    return true;
  }

  // A number's syntax from its first character (already taken); its value,
  // however large or small, is never needed. The character after it is only
  // looked at: a number always stands inside the object.
  bool number(char first) {
    char c;
    if (first == '-') {
      if (!next(first)) return false;
    }
    if (first < '0' || first > '9') return false;
    if (first != '0') {
      while (peek(c) && c >= '0' && c <= '9') in_.advance();
    }
    if (take('.') && !digits()) return false;
    if (peek(c) && (c == 'e' || c == 'E')) {
      in_.advance();
      if (peek(c) && (c == '+' || c == '-')) in_.advance();
      if (!digits()) return false;
    }
    return true;
  }

  // One whole value of any kind, checked for syntax only. Nesting is kept in
  // a list, not on the call stack, so deep nesting costs no stack.
  bool skipValue() {
    std::vector<char> open;  // '{' or '[' for each container we are in
    for (;;) {
      skipSpace();
      char c;
      if (!next(c)) return false;
      bool opened = false;
      switch (c) {
        case '{':
          skipSpace();
          if (take('}')) break;
          if (!memberName()) return false;
          open.push_back('{');
          opened = true;
          break;
        case '[':
          skipSpace();
          if (take(']')) break;
          open.push_back('[');
          opened = true;
          break;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("rue")) return false;
          break;
        case 'f':
          if (!literal("alse")) return false;
          break;
        case 'n':
          if (!literal("ull")) return false;
          break;
        default:
          if (!number(c)) return false;
      }
      if (opened) continue;  // its first value follows
      // A value has ended: close what it ends, or go on to the next one.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (!next(c)) return false;
        if (c == ',') {
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon, inside an object we only check.
  bool memberName() {
    skipSpace();
    if (!take('"') || !string(nullptr)) return false;
    skipSpace();
    return take(':');
  }

  static constexpr char32_t kReplacementCharacter = 0xFFFD;

  PullBuffer& in_;
};

}  // namespace

std::string readPublicAddress(const BodySource& source, std::size_t maxBytes) {
  PullBuffer buffer(source, maxBytes);
  return AnswerReader(buffer).read().value_or(std::string());
}

std::string readPublicAddress(std::string_view body) {
  std::size_t pos = 0;
  return readPublicAddress([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
    const std::size_t n = std::min(size, body.size() - pos);
    body.copy(buffer, n, pos);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  });
}

}  // namespace netcheck
