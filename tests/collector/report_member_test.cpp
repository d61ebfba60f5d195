// A member read from a stored raw body, as the export walk, relabel and the
// report_member SQL function see it: the fast reader must answer as the full
// parser does, and hand it whatever it does not read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/report_member.h"

namespace collector {
namespace {

struct Case {
  const char* what;
  std::string body;
  std::optional<std::string> routes;  // reportMember(body, "routes")
};

TEST(ReportMember, ReadsTheFirstTopLevelTextOrNothing) {
  const Case cases[] = {
      {"escapes unescaped", R"({"school":"a","routes":"x\r\n\"y\"\\\/\b\f\t"})", "x\r\n\"y\"\\/\b\f\t"},
      {"white space around", " { \"school\" : \"a\" ,\n\"routes\"\t:\r\"v\" } ", "v"},
      {"non-ASCII kept", R"({"routes":"名称: 以太网"})", "名称: 以太网"},
      {"\\u escapes and a surrogate pair", R"({"routes":"\u540d\ud83d\ude00"})", "名😀"},
      {"NUL stored as U+FFFD", R"({"routes":"a\u0000b"})", "a\xEF\xBF\xBD" "b"},
      {"an escaped key is still the key", R"({"\u0072outes":"v"})", "v"},
      {"the first of two", R"({"routes":"1","routes":"2"})", "1"},
      {"a nested member is not it", R"({"a":{"routes":"no"},"routes":"yes"})", "yes"},
      {"a number before it", R"({"a":1.5e3,"b":[true,null],"routes":"v"})", "v"},
      {"what follows is not read", R"({"routes":"v",)", "v"},
      {"missing", R"({"school":"a"})", std::nullopt},
      {"not a text", R"({"routes":5})", std::nullopt},
      {"an object", R"({"routes":{"a":"b"}})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"not an object", R"(["routes","v"])", std::nullopt},
      {"a lone surrogate before it", R"({"a":"\ud800","routes":"v"})", std::nullopt},
      {"a lone low surrogate in it", R"({"routes":"\udc00"})", std::nullopt},
      {"ill-formed UTF-8 before it", "{\"a\":\"\xFF\",\"routes\":\"v\"}", std::nullopt},
      {"ill-formed UTF-8 in it", "{\"routes\":\"\xC0\xAF\"}", std::nullopt},
      {"a raw control character before it", "{\"a\":\"\x01\",\"routes\":\"v\"}", std::nullopt},
      {"a bad escape before it", R"({"a":"\q","routes":"v"})", std::nullopt},
      {"a missing colon before it", R"({"a" "b","routes":"v"})", std::nullopt},
      {"cut inside it", R"({"routes":"v)", std::nullopt},
      {"a body larger than the fast reader takes", "{\"routes\":\"" + std::string(300 << 10, 'r') + "\"}",
       std::string(300 << 10, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(reportMember(c.body, "routes"), c.routes) << c.what;
}

}  // namespace
}  // namespace collector
