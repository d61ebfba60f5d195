#include "dashboard/name_check.h"

#include <unictype.h>

#include "utf8.h"

namespace collector {

std::optional<std::string> nameRefusal(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "含有空字符 (NUL)";
  bool shows = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = netcheck::utf8::decode(name, i);
    if (!decoded) return "不是有效的 UTF-8 文本";
    const ucs4_t c = decoded->codePoint;
    if (!uc_is_property_white_space(c) && !uc_is_property_default_ignorable_code_point(c) &&
        !uc_is_general_category(c, UC_CATEGORY_Cc))
      shows = true;
    i += decoded->length;
  }
  if (!shows && !name.empty()) return "只有空白或不可见的字符";
  return std::nullopt;
}

}  // namespace collector
