#include "json/quick_json.h"

#include <simdjson.h>

namespace collector {

bool readTopLevel(std::string_view json,
                  const std::function<bool(std::string_view key, const TopLevelValue& value)>& member) {
  if (json.size() > kQuickJsonMaxBytes) return false;
  // One parser per thread: its buffers are kept from one document to the
  // next, up to the size above.
  thread_local simdjson::dom::parser parser(kQuickJsonMaxBytes);
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size(), true).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  for (const auto field : object) {
    TopLevelValue value;
    const simdjson::dom::element& e = field.value;
    switch (e.type()) {
      case simdjson::dom::element_type::STRING:
        value.kind = TopLevelValue::Kind::text;
        value.text = e.get_string().value_unsafe();
        break;
      case simdjson::dom::element_type::INT64:
        value.kind = TopLevelValue::Kind::integer;
        value.integer = e.get_int64().value_unsafe();
        break;
      case simdjson::dom::element_type::UINT64:  // only above the int64 range
        value.kind = TopLevelValue::Kind::largeUnsigned;
        break;
      case simdjson::dom::element_type::DOUBLE: value.kind = TopLevelValue::Kind::fraction; break;
      case simdjson::dom::element_type::BOOL:
        value.kind = TopLevelValue::Kind::boolean;
        value.flag = e.get_bool().value_unsafe();
        break;
      case simdjson::dom::element_type::NULL_VALUE: value.kind = TopLevelValue::Kind::null; break;
      case simdjson::dom::element_type::ARRAY:
      case simdjson::dom::element_type::OBJECT: value.kind = TopLevelValue::Kind::nested; break;
    }
    if (!member(field.key, value)) return false;
  }
  return true;
}

}  // namespace collector
