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

// The output's bytes with every stray byte (one outside any well-formed UTF-8
// sequence) read as U+FFFD, made as the parser asks for them. Inside strings
// that is the reading we want; outside strings a stray byte is malformed JSON
// either way, and U+FFFD is too.
class SanitizedBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SanitizedBytes() = default;
  SanitizedBytes(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { settle(); }

  char operator*() const { return replacing_ >= 0 ? kReplacement[replacing_] : text_[pos_]; }
  SanitizedBytes& operator++() {
    if (replacing_ >= 0) {
      if (++replacing_ < 3) return *this;
      replacing_ = -1;
    } else {
      --sequenceLeft_;
    }
    ++pos_;
    settle();
    return *this;
  }
  SanitizedBytes operator++(int) {
    SanitizedBytes before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const SanitizedBytes& a, const SanitizedBytes& b) {
    return a.pos_ == b.pos_ && a.replacing_ == b.replacing_;
  }

 private:
  static constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};

  void settle() {
    if (sequenceLeft_ > 0 || pos_ >= text_.size()) return;
    if (const auto decoded = utf8::decode(text_, pos_))
      sequenceLeft_ = decoded->length;
    else
      replacing_ = 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t sequenceLeft_ = 0;  // bytes of the current well-formed sequence not yet handed out
  int replacing_ = -1;            // which byte of U+FFFD is being handed out, or -1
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
  // Nothing counts unless the whole output is well-formed JSON.
  if (!nlohmann::json::sax_parse(SanitizedBytes(output, 0), SanitizedBytes(output, output.size()), &reader))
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
