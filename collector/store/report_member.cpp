#include "store/report_member.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "utf8.h"

namespace collector {
namespace {

using json = nlohmann::json;

// Stops as soon as the member's value is read.
class MemberReader : public nlohmann::json_sax<json> {
 public:
  explicit MemberReader(std::string_view name) : name_(name) {}
  std::optional<std::string> value;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && wanted_) {
      value = std::move(text);
      return false;  // found: nothing further to read
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    wanted_ = depth_ == 1 && name == name_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string_view name_;
  int depth_ = 0;
  bool wanted_ = false;

  bool other() { return !(depth_ == 1 && wanted_) && depth_ > 0; }
  bool open() {
    if (depth_ == 1 && wanted_) return false;
    ++depth_;
    return true;
  }
};

}  // namespace

namespace {

// SQLite works out the members read from raw_body on every insert of a
// report (generated columns), on the writer thread: so a stored body, which
// ingest checked, is scanned here without building anything; whatever this
// scanner does not expect (an escaped key, a malformed body) goes to the
// full parser, which decides.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  enum class Found { value, none, unsure };

  Found member(std::string_view name, std::string& value) {
    space();
    if (!take('{')) return Found::unsure;
    space();
    if (take('}')) return Found::none;
    for (;;) {
      space();
      if (!take('"')) return Found::unsure;
      const std::size_t keyStart = at_;
      if (!plainString()) return Found::unsure;  // an escape in a key
      const std::string_view key = t_.substr(keyStart, at_ - 1 - keyStart);
      space();
      if (!take(':')) return Found::unsure;
      space();
      if (key == name) {
        if (!take('"')) return at_ < t_.size() ? Found::none : Found::unsure;  // not a text
        if (!unescape(value)) return Found::unsure;
        // The full parser would have refused ill-formed UTF-8 anywhere before.
        return wellFormed(t_.substr(0, at_)) ? Found::value : Found::unsure;
      }
      if (!skipValue()) return Found::unsure;
      space();
      if (take(',')) continue;
      if (take('}')) return wellFormed(t_.substr(0, at_)) ? Found::none : Found::unsure;
      return Found::unsure;
    }
  }

 private:
  std::string_view t_;
  std::size_t at_ = 0;

  bool take(char c) {
    if (at_ < t_.size() && t_[at_] == c) return ++at_, true;
    return false;
  }
  void space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }
  // Past a string's closing quote; false at an escape or a control character.
  bool plainString() {
    for (; at_ < t_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') return ++at_, true;
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }
  // Past a string's closing quote, escapes allowed (checked when read).
  bool skipString() {
    while (at_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!unescapeOne(nullptr)) return false;
      }
    }
    return false;
  }
  // A report's members are all texts: anything else before the one wanted
  // is left to the full parser.
  bool skipValue() { return take('"') && skipString(); }
  // The string from here to its closing quote, unescaped into out.
  bool unescape(std::string& out) {
    out.clear();
    while (at_ < t_.size()) {
      // Runs of plain bytes are copied at once.
      std::size_t run = at_;
      while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' && static_cast<unsigned char>(t_[run]) >= 0x20) ++run;
      out.append(t_.data() + at_, run - at_);
      at_ = run;
      if (at_ >= t_.size()) return false;
      const char c = t_[at_++];
      if (c == '"') return true;
      if (c != '\\' || !unescapeOne(&out)) return false;
    }
    return false;
  }
  // The escape after a backslash; its character appended to out when given.
  bool unescapeOne(std::string* out) {
    if (at_ >= t_.size()) return false;
    const char c = t_[at_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto unit = hex4();
        if (!unit) return false;
        char32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (!take('\\') || !take('u')) return false;
          const auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) netcheck::utf8::append(*out, code);
        return true;
      }
      default: return false;
    }
    if (out) *out += plain;
    return true;
  }
  std::optional<char32_t> hex4() {
    if (t_.size() - at_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  static bool wellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
        continue;
      }
      const auto d = netcheck::utf8::decode(text, i);
      if (!d) return false;
      i += d->length;
    }
    return true;
  }
};

std::optional<std::string> parsedMember(std::string_view body, std::string_view name) {
  MemberReader reader(name);
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
  return std::move(reader.value);
}

}  // namespace

std::optional<std::string> reportMember(std::string_view body, std::string_view name) {
  std::optional<std::string> value;
  std::string scanned;
  switch (Scanner(body).member(name, scanned)) {
    case Scanner::Found::value: value = std::move(scanned); break;
    case Scanner::Found::none: break;
    case Scanner::Found::unsure: value = parsedMember(body, name); break;
  }
  if (!value) return std::nullopt;
  std::string& text = *value;
  for (std::size_t pos = text.find('\0'); pos != std::string::npos; pos = text.find('\0', pos + 3))
    text.replace(pos, 1, "\xEF\xBF\xBD");
  return value;
}

}  // namespace collector
