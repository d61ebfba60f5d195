#include "store/report_member.h"

#include <nlohmann/json.hpp>

#include "json/quick_json.h"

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

std::optional<std::string> parsedMember(std::string_view body, std::string_view name) {
  MemberReader reader(name);
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
  return std::move(reader.value);
}

}  // namespace

std::optional<std::string> reportMember(std::string_view body, std::string_view name) {
  // A stored body passed ingest's checks, so the fast reader takes it; what
  // it leaves (a body too large for it, say) goes to the full parser. The
  // first member of the name decides, as in the full parser's walk.
  std::optional<std::string> value;
  bool found = false;
  const bool read = readTopLevel(body, [&](std::string_view key, const TopLevelValue& v) {
    if (key != name) return true;
    found = true;
    if (v.kind == TopLevelValue::Kind::text) value = std::string(v.text);
    return false;  // nothing further to read
  });
  if (!read && !found) value = parsedMember(body, name);
  if (!value) return std::nullopt;
  std::string& text = *value;
  for (std::size_t pos = text.find('\0'); pos != std::string::npos; pos = text.find('\0', pos + 3))
    text.replace(pos, 1, "\xEF\xBF\xBD");
  return value;
}

}  // namespace collector
