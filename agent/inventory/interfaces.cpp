#include "inventory/interfaces.h"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "address.h"
#include "inventory/outbound.h"
#include "platform/process.h"
#include "platform/system_inventory.h"
#include "text.h"
#include "utf8.h"

namespace netcheck {

namespace {

const std::string kUnknownAdapter = "未知";

// The output as the parser should read it, made as the parser asks for each
// byte. Three readings are ours, where the parser's own would refuse what we
// mean to read:
//  - every stray byte (one outside any well-formed UTF-8 sequence) is
//    U+FFFD: inside strings that is the reading we want; outside strings a
//    stray byte is malformed JSON either way, and U+FFFD is too;
//  - a \u escape of a surrogate half that is not part of a pair is U+FFFD,
//    so a lone half is a replaced character, not malformed text;
//  - with `plainNumbers`, every well-formed number becomes 0: on the array
//    path a number no double holds (1e999) costs only its own value, which
//    nothing here reads, instead of the whole output.
class ReadingBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ReadingBytes() = default;
  ReadingBytes(std::string_view text, std::size_t pos, bool plainNumbers)
      : text_(text), pos_(pos), plainNumbers_(plainNumbers) {
    settle();
  }

  char operator*() const { return fromSource_ ? text_[pos_ + emitted_] : replacement_[emitted_]; }
  ReadingBytes& operator++() {
    if (++emitted_ < length_) return *this;
    pos_ += span_;
    emitted_ = 0;
    settle();
    return *this;
  }
  ReadingBytes operator++(int) {
    ReadingBytes before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ReadingBytes& a, const ReadingBytes& b) {
    return a.pos_ == b.pos_ && a.emitted_ == b.emitted_;
  }

 private:
  static constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
  static constexpr const char* kZero = "0";

  // The code unit of a \uXXXX escape at `at`, or -1 when there is none.
  long escapedUnit(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hexDigit(text_[i]);
      if (digit < 0) return -1;
      unit = unit << 4 | digit;
    }
    return unit;
  }

  // Whether text_[at, end) is one well-formed JSON number.
  bool isNumber(std::size_t at, std::size_t end) const {
    std::size_t i = at;
    auto digit = [&](std::size_t k) { return k < end && text_[k] >= '0' && text_[k] <= '9'; };
    if (i < end && text_[i] == '-') ++i;
    if (!digit(i)) return false;
    if (text_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < end && text_[i] == '.') {
      if (!digit(++i)) return false;
      while (digit(i)) ++i;
    }
    if (i < end && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < end && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digit(i)) return false;
      while (digit(i)) ++i;
    }
    return i == end;
  }

  void pass(std::size_t length) { fromSource_ = true, length_ = span_ = length; }
  void replace(std::size_t span, const char* bytes) {
    fromSource_ = false, span_ = span, replacement_ = bytes, length_ = std::char_traits<char>::length(bytes);
  }

  // Decides what stands for the source at pos_, and where the reading is
  // after it (inside a string or not).
  void settle() {
    if (pos_ >= text_.size()) {
      length_ = span_ = 0;
      return;
    }
    const char c = text_[pos_];
    if (afterBackslash_) {
      afterBackslash_ = false;
    } else if (inString_ && c == '\\') {
      const long unit = escapedUnit(pos_);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escapedUnit(pos_ + 6);
        if (low >= 0xDC00 && low <= 0xDFFF)
          pass(12);
        else
          replace(6, kReplacementCharacter);
        return;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(6, kReplacementCharacter);
        return;
      }
      afterBackslash_ = true;
      pass(1);
      return;
    } else if (c == '"') {
      inString_ = !inString_;
    } else if (!inString_ && plainNumbers_ && (c == '-' || (c >= '0' && c <= '9'))) {
      // The whole run of characters a number may hold is one piece: "01" or
      // "1.5.3" is no number and goes to the parser as it was, to be refused.
      std::size_t end = pos_;
      while (end < text_.size() && std::string_view("0123456789+-.eE").find(text_[end]) != std::string_view::npos) ++end;
      if (isNumber(pos_, end))
        replace(end - pos_, kZero);
      else
        pass(end - pos_);
      return;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      pass(1);
    } else if (const auto decoded = utf8::decode(text_, pos_)) {
      pass(decoded->length);
    } else {
      replace(1, kReplacementCharacter);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool plainNumbers_ = false;
  bool inString_ = false;
  bool afterBackslash_ = false;
  bool fromSource_ = true;
  const char* replacement_ = nullptr;  // what stands for the source when it is not passed
  std::size_t span_ = 0;     // source bytes the current piece stands for
  std::size_t length_ = 0;   // bytes handed out for it
  std::size_t emitted_ = 0;  // of those, how many are out already
};

// An adapter object's members that we read. A repeated key replaces the
// earlier value, as in any key-value table.
struct AdapterObject {
  std::optional<std::string> description;
  std::vector<std::string> ipAddress;             // its string entries
  std::vector<std::string> dnsServerSearchOrder;  // its string entries
};

// Reads the adapter objects in document order as the parser meets them and
// finishes each as it closes, so no document tree is built: the depth of the
// input costs a bit per level, and a huge input costs only what it holds of
// adapters.
class AdapterReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Shape { singleObject, array };

  AdapterReader(Shape shape, std::string_view outboundIP)
      : shape_(shape), memberDepth_(shape == Shape::singleObject ? 1 : 2), outboundIP_(outboundIP) {}

  std::vector<InterfaceDetails> adapters;
  std::optional<std::string> outboundName;  // the last adapter that listed outboundIP

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& text) override {
    if (!topLevelAllows(false)) return false;
    if (isMemberValue()) {
      switch (field_) {
        case Field::description: current_.description = std::move(text); break;
        case Field::ipAddress: current_.ipAddress.assign(1, std::move(text)); break;
        case Field::dnsServerSearchOrder: current_.dnsServerSearchOrder.assign(1, std::move(text)); break;
        case Field::other: break;
      }
    } else if (inFieldArray_ && depth_ == memberDepth_ + 1) {
      fieldList().push_back(std::move(text));
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (!topLevelAllows(shape_ == Shape::singleObject)) return false;
    if (isMemberValue()) clearField();
    if (depth_ == memberDepth_ - 1) {
      inAdapter_ = true;
      current_ = {};
      field_ = Field::other;
    }
    ++depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (inAdapter_ && depth_ == memberDepth_) field_ = fieldNamed(name);
    return true;
  }

  bool end_object() override {
    --depth_;
    if (inAdapter_ && depth_ == memberDepth_ - 1) {
      finishAdapter();
      inAdapter_ = false;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (!topLevelAllows(shape_ == Shape::array)) return false;
    if (isMemberValue()) {
      clearField();
      inFieldArray_ = field_ == Field::ipAddress || field_ == Field::dnsServerSearchOrder;
    }
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    if (inAdapter_ && depth_ == memberDepth_) inFieldArray_ = false;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field { other, description, ipAddress, dnsServerSearchOrder };

  static Field fieldNamed(const std::string& name) {
    if (name == "Description") return Field::description;
    if (name == "IPAddress") return Field::ipAddress;
    if (name == "DNSServerSearchOrder") return Field::dnsServerSearchOrder;
    return Field::other;
  }

  // The top-level value must have the shape this reading expects; anything
  // else gives no adapters, so there is no point reading on.
  bool topLevelAllows(bool expectedContainer) const { return depth_ > 0 || expectedContainer; }

  bool isMemberValue() const { return inAdapter_ && depth_ == memberDepth_; }

  std::vector<std::string>& fieldList() {
    return field_ == Field::ipAddress ? current_.ipAddress : current_.dnsServerSearchOrder;
  }

  // A member's new value replaces the old one; a value of the wrong kind
  // leaves no entries.
  void clearField() {
    switch (field_) {
      case Field::description: current_.description.reset(); break;
      case Field::ipAddress: current_.ipAddress.clear(); break;
      case Field::dnsServerSearchOrder: current_.dnsServerSearchOrder.clear(); break;
      case Field::other: break;
    }
  }

  bool scalar() {
    if (!topLevelAllows(false)) return false;
    if (isMemberValue()) clearField();
    return true;
  }

  static bool hasIpv4Form(const std::string& text) {
    const auto ip = parseIp(text);
    return ip && ipv4Form(*ip);
  }

  void finishAdapter() {
    InterfaceDetails detail;
    detail.Name = current_.description.value_or(std::string());
    for (std::string& ip : current_.ipAddress) {
      if (!hasIpv4Form(ip)) continue;
      // Compared as written: ::ffff:10.0.0.5 is not 10.0.0.5 here.
      if (!outboundIP_.empty() && ip == outboundIP_) outboundName = detail.Name;
      detail.IPs.push_back(std::move(ip));
    }
    // An adapter without an IPv4 address is dropped with its DNS servers.
    if (detail.IPs.empty()) return;
    detail.DNS = std::move(current_.dnsServerSearchOrder);
    adapters.push_back(std::move(detail));
  }

  const Shape shape_;
  const std::size_t memberDepth_;  // open containers around an adapter's member values
  const std::string_view outboundIP_;
  std::size_t depth_ = 0;
  bool inAdapter_ = false;
  bool inFieldArray_ = false;
  Field field_ = Field::other;
  AdapterObject current_;
};

struct DecodedAdapters {
  std::vector<InterfaceDetails> adapters;
  std::optional<std::string> outboundName;
};

DecodedAdapters readAdapters(std::string_view output, std::string_view outboundIP) {
  if (output.empty()) return {};
  // The parser would skip a byte-order mark, but it is not white space, and
  // PowerShell never writes one here: such output is not what we accept.
  if (output.starts_with("\xEF\xBB\xBF")) return {};
  // One adapter comes as a bare object; anything else must be an array.
  const auto shape = output.front() == '{' ? AdapterReader::Shape::singleObject : AdapterReader::Shape::array;
  AdapterReader reader(shape, outboundIP);
  // Nothing counts unless the whole output is well-formed JSON. A number no
  // double holds fails a lone object whole, as any failure does there; in an
  // array it costs only its own value.
  const bool plainNumbers = shape == AdapterReader::Shape::array;
  if (!nlohmann::json::sax_parse(ReadingBytes(output, 0, plainNumbers), ReadingBytes(output, output.size(), plainNumbers),
                                 &reader))
    return {};
  return {std::move(reader.adapters), std::move(reader.outboundName)};
}

}  // namespace

InterfacesInfo decodeInterfaces(std::string_view outboundIP, std::string_view queryOutput) {
  DecodedAdapters decoded = readAdapters(queryOutput, outboundIP);
  InterfacesInfo info;
  std::vector<std::string> entries;
  entries.reserve(decoded.adapters.size());
  for (const InterfaceDetails& adapter : decoded.adapters)
    entries.push_back(adapter.Name + "|" + join(adapter.IPs, ",") + "|" + join(adapter.DNS, ","));
  info.summary = join(entries, ";");
  if (!outboundIP.empty())
    info.outboundIF = decoded.outboundName.value_or(kUnknownAdapter) + " (" + std::string(outboundIP) + ")";
  info.adapters = std::move(decoded.adapters);
  return info;
}

InterfacesInfo getInterfacesInfo() {
  const std::string outboundIP = getOutboundIP();
  return decodeInterfaces(outboundIP, platform::adapterQueryOutput(platform::kChildTimeLimit));
}

}  // namespace netcheck
