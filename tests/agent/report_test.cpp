#include "json_text.h"
#include "report.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ReportJson, DefaultSchoolAndEmptyFieldsIsExactly139Bytes) {
  ClientData data;
  data.School = "未知学校";
  const std::string json = toJson(data);
  EXPECT_EQ(json,
            "{\"school\":\"未知学校\",\"local_ip\":\"\",\"public_ip\":\"\",\"configured_dns\":\"\","
            "\"interfaces_info\":\"\",\"routes\":\"\",\"outbound_if\":\"\",\"c4_result\":\"\"}");
  EXPECT_EQ(json.size(), 139u);
}

TEST(ReportJson, AllEmptyIs127BytesWithEveryMember) {
  const std::string json = toJson(ClientData{});
  EXPECT_EQ(json.size(), 127u);
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
}

TEST(ReportJson, FieldsGoToTheirKeysInDeclaredOrder) {
  const ClientData data{"s", "l", "p", "c", "i", "r", "o", "4"};
  EXPECT_EQ(toJson(data),
            "{\"school\":\"s\",\"local_ip\":\"l\",\"public_ip\":\"p\",\"configured_dns\":\"c\","
            "\"interfaces_info\":\"i\",\"routes\":\"r\",\"outbound_if\":\"o\",\"c4_result\":\"4\"}");
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;  // the JSON string, quotes included
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonStringEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapes, WritesTheTableForm) {
  std::string out;
  appendJsonString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().written);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringEscapes,
    testing::Values(
        EscapeCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"short_escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        EscapeCase{"crlf_route_lines", "x\r\ny\r\n", R"("x\r\ny\r\n")"},
        EscapeCase{"other_controls", "\x00\x01\x1b\x1f"s, R"("\u0000\u0001\u001b\u001f")"},
        EscapeCase{"del_unchanged", "\x7f", "\"\x7f\""},
        EscapeCase{"html_sensitive", "<a>&", R"("\u003ca\u003e\u0026")"},
        EscapeCase{"line_paragraph_separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        EscapeCase{"chinese_unchanged", "移动, 联通", "\"移动, 联通\""},
        EscapeCase{"replacement_char_unchanged", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        EscapeCase{"four_byte_unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        EscapeCase{"max_code_point_unchanged", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        EscapeCase{"lone_continuation", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"invalid_lead_bytes", "\xC0\xC1\xF5\xFF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"overlong_two_byte", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"overlong_three_byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"overlong_four_byte", "\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"above_max", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"truncated_at_end", "ok\xE4\xB8", R"("ok\ufffd\ufffd")"},
        EscapeCase{"truncated_before_ascii", "\xE4\xB8x\xE4\xB8\xAD", "\"\\ufffd\\ufffdx\xE4\xB8\xAD\""},
        // Legacy GBK text: "北京" is all stray bytes, while "学校" happens to be
        // well-formed UTF-8 and passes unchanged.
        EscapeCase{"gbk_stray", "\xB1\xB1\xBE\xA9", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"gbk_well_formed_by_chance", "\xD1\xA7\xD0\xA3", "\"\xD1\xA7\xD0\xA3\""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
