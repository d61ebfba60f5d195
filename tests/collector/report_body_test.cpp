#include "report_bodies.h"
#include "ingest/report_body.h"

#include <gtest/gtest.h>

#include "report.h"

namespace collector {
namespace {

using test::withMember;

netcheck::ClientData sampleReport() {
  return {"测试大学'; DROP TABLE reports;-- <b>&amp;</b>",
          "10.20.30.40",
          "203.0.113.7",
          "10.0.0.1, 114.114.114.114",
          "以太网: 10.20.30.40 (DNS: 10.0.0.1)\n",
          "0.0.0.0  0.0.0.0  10.20.30.1  10.20.30.40  25\r\n",
          "以太网 (10.20.30.40)",
          "221.0.0.130 (联通), 218.0.0.189 (电信)"};
}

TEST(ReportBody, AcceptsTheAgentsOwnPayloadAndDecodesEveryMember) {
  const auto data = sampleReport();
  const auto parsed = parseReportBody(netcheck::toJson(data));
  ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed)) << std::get<BodyError>(parsed).message;
  const auto& f = std::get<ReportFields>(parsed);
  const std::array<std::string, 8> expected = {data.School, data.LocalIP, data.PublicIP, data.ConfiguredDNS,
                                               data.InterfacesInfo, data.Routes, data.OutboundIF, data.C4Result};
  EXPECT_EQ(f.values, expected);
  ASSERT_EQ(f.probe.answers.size(), 2u);
  EXPECT_EQ(f.probe.answers[1].address, "218.0.0.189");
  EXPECT_EQ(f.probe.answers[1].carrier, "电信");
  EXPECT_FALSE(f.probe.failed);
}

TEST(ReportBody, KeepsUnknownMembersAndAcceptsWhiteSpaceAndAnyOrder) {
  const std::string body =
      " \r\n{\"c4_result\":\"\",\"extra\":{\"school\":5,\"list\":[1,{\"x\":null}]},\"school\":\"s\",\"local_ip\":\"\","
      "\"public_ip\":\"\",\"configured_dns\":\"\",\"interfaces_info\":\"\",\"routes\":\"\",\"outbound_if\":\"\"}\n";
  const auto parsed = parseReportBody(body);
  ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed)) << std::get<BodyError>(parsed).message;
  EXPECT_EQ(std::get<ReportFields>(parsed).values[0], "s");
}

TEST(ReportBody, NulInAValueBecomesTheReplacementCharacter) {
  auto data = sampleReport();
  data.School = std::string("a\0b", 3);
  const auto parsed = parseReportBody(netcheck::toJson(data));
  ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed));
  EXPECT_EQ(std::get<ReportFields>(parsed).values[0], "a\xEF\xBF\xBD" "b");
}

// A body with every member an empty text but school ("x"), and one more
// member, `extra`, holding the JSON text given.
std::string withExtra(const std::string& json) {
  return withMember("school", "\"x\"").insert(1, "\"extra\":" + json + ",");
}

// Bodies that one reader may leave to the other (escapes, numbers past 64
// bits, deep nesting, a body larger than the fast reader takes): each is read
// to the same members whichever reads it.
TEST(ReportBody, ReadsAwkwardButValidBodiesToTheSameMembers) {
  const std::string bigRoutes(300 << 10, 'r');
  struct Case {
    const char* name;
    std::string body;
    std::string school;
    std::string routes = "";
  };
  const Case cases[] = {
      {"escapes and a surrogate pair", withMember("school", R"("\u6d4b\ud83d\ude00\n\"\\\/\t")"),
       "\xE6\xB5\x8B\xF0\x9F\x98\x80\n\"\\/\t"},
      {"an escaped NUL", withMember("school", R"("a\u0000b")"), "a\xEF\xBF\xBD" "b"},
      {"an escaped key", R"({"sch\u006fol":"k",)" + withMember("local_ip", "\"\"").substr(13), "k"},
      {"a number past 64 bits beside", withExtra("123456789012345678901234567890"), "x"},
      {"nesting far deeper than usual beside", withExtra(std::string(3000, '[') + std::string(3000, ']')), "x"},
      {"a body larger than the fast reader takes", withMember("routes", "\"" + bigRoutes + "\""), "", bigRoutes},
  };
  for (const auto& c : cases) {
    const auto parsed = parseReportBody(c.body);
    ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed)) << c.name << ": " << std::get<BodyError>(parsed).message;
    EXPECT_EQ(std::get<ReportFields>(parsed).values[0], c.school) << c.name;
    EXPECT_EQ(std::get<ReportFields>(parsed).values[5], c.routes) << c.name;
  }
}

struct Refusal {
  const char* name;
  std::string body;
  std::string message;
};

TEST(ReportBody, RefusesWithTheFirstProblemNamed) {
  const std::string complete = withMember("school", "\"x\"");
  const Refusal cases[] = {
      {"empty", "", "the body is empty"},
      {"blank", " \r\n", "the body is empty"},
      {"not json", "hello", "malformed JSON near byte 1"},
      {"array", "[]", "the body must be a JSON object"},
      {"string", "\"x\"", "the body must be a JSON object"},
      {"number", "12", "the body must be a JSON object"},
      {"cut off", complete.substr(0, complete.size() - 5), "malformed JSON near byte " + std::to_string(complete.size() - 4)},
      {"trailing bytes", complete + "x", "malformed JSON near byte " + std::to_string(complete.size() + 1)},
      {"two objects", complete + complete, "malformed JSON near byte " + std::to_string(complete.size() + 1)},
      // The parser alone would stop at a NUL byte and call the body whole.
      {"NUL then garbage", complete + std::string("\0\xff garbage", 10),
       "malformed JSON near byte " + std::to_string(complete.size() + 1)},
      {"white space, NUL", complete + std::string(" \n\0", 3),
       "malformed JSON near byte " + std::to_string(complete.size() + 3)},
      {"NUL between members", std::string("{\"school\":\"x\"\0,", 15) + complete.substr(1),
       "malformed JSON near byte 14"},
      {"number member", withMember("routes", "42"), "member \"routes\" must be a string, not a number"},
      {"null member", withMember("school", "null"), "member \"school\" must be a string, not null"},
      {"bool member", withMember("c4_result", "true"), "member \"c4_result\" must be a string, not a boolean"},
      {"object member", withMember("local_ip", "{}"), "member \"local_ip\" must be a string, not an object or array"},
      {"list member", withMember("outbound_if", "[\"a\"]"), "member \"outbound_if\" must be a string, not an object or array"},
      {"missing member", "{\"school\":\"x\",\"local_ip\":\"\"}", "member \"public_ip\" is missing"},
      {"duplicate member", "{\"school\":\"x\",\"school\":\"y\"}", "member \"school\" appears more than once"},
      {"bad utf-8", withMember("school", "\"\xff\""), "malformed JSON near byte 12"},
      {"a lone low surrogate", withMember("school", R"("\udc00")"), "malformed JSON near byte 17"},
      {"a duplicate among all the members", withMember("school", "\"x\"").insert(1, R"("school":"y",)"),
       "member \"school\" appears more than once"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseReportBody(c.body);
    ASSERT_TRUE(std::holds_alternative<BodyError>(parsed)) << c.name;
    EXPECT_EQ(std::get<BodyError>(parsed).message, c.message) << c.name;
  }
}

// n pieces "ADDR (LABEL)" joined with ", ".
std::string answers(std::size_t n, const std::string& piece = "10.0.0.1 (移动)") {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? ", " : "") + piece;
  return text;
}

TEST(ReportBody, RefusesAProbeResultThatNoAgentCanHave) {
  const std::string tooMany =
      "member \"c4_result\" holds more than " + std::to_string(kMaxProbeAnswers) + " answers";
  const std::string longLabel = "member \"c4_result\" holds an answer label longer than " +
                                std::to_string(kMaxAnswerLabelBytes) + " bytes";
  struct Case {
    const char* name;
    std::string c4Result;
    std::size_t answers;  // when accepted
    std::string message;  // when refused
    std::string reason = "too_many_answers";
  };
  // ", " n times: n pieces with nothing in them.
  const auto separators = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += ", ";
    return text;
  };
  const Case cases[] = {
      {"at the cap", answers(kMaxProbeAnswers), kMaxProbeAnswers, ""},
      {"one over", answers(kMaxProbeAnswers + 1), 0, tooMany},
      {"empty pieces at the cap", separators(kMaxProbeAnswers), kMaxProbeAnswers, ""},
      {"empty pieces one over", separators(kMaxProbeAnswers + 1), 0, tooMany},
      {"a megabyte of separators", separators(524172), 0, tooMany},
      // A failed lookup's error text is one piece, whatever commas it has.
      {"failed lookup", "解析失败: " + answers(500, "x"), 0, ""},
      {"a label at the limit", answers(2, "10.0.0.1 (" + std::string(kMaxAnswerLabelBytes, 'x') + ")"), 2, ""},
      {"a label one byte over", "10.0.0.1 (移动), 10.0.0.2 (" + std::string(kMaxAnswerLabelBytes + 1, 'x') + ")", 0,
       longLabel, "long_answer_label"},
      // Without the closing bracket there is no label: the whole piece is the address.
      {"a long piece without a label", "10.0.0.1 (" + std::string(5000, 'x'), 1, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parseReportBody(withMember("c4_result", "\"" + c.c4Result + "\""));
    if (c.message.empty()) {
      ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed)) << c.name << ": " << std::get<BodyError>(parsed).message;
      EXPECT_EQ(std::get<ReportFields>(parsed).probe.answers.size(), c.answers) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<BodyError>(parsed)) << c.name;
      EXPECT_EQ(std::get<BodyError>(parsed).message, c.message) << c.name;
      EXPECT_EQ(std::get<BodyError>(parsed).reason, c.reason) << c.name;
    }
  }
}

TEST(ProbeResult, TakesAnswersAndFailuresApart) {
  struct Case {
    std::string text;
    bool failed;
    std::vector<std::pair<std::string, std::string>> answers;
  };
  const Case cases[] = {
      {"", false, {}},
      {"解析失败: lookup probe.test on 10.0.0.1:53: no such host", true, {}},
      {"112.0.0.139 (移动)", false, {{"112.0.0.139", "移动"}}},
      {"2001:db8::1 (未知), 166.111.0.61 (教育网)", false, {{"2001:db8::1", "未知"}, {"166.111.0.61", "教育网"}}},
      {"garbage, 1.2.3.4 (x (y))", false, {{"garbage", ""}, {"1.2.3.4 (x", "y)"}}},
  };
  for (const auto& c : cases) {
    const auto outcome = parseProbeResult(c.text);
    EXPECT_EQ(outcome.failed, c.failed) << c.text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : outcome.answers) got.emplace_back(a.address, a.carrier);
    EXPECT_EQ(got, c.answers) << c.text;
  }
}

}  // namespace
}  // namespace collector
