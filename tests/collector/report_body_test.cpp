#include "ingest/report_body.h"

#include <gtest/gtest.h>

#include "report.h"

namespace collector {
namespace {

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

struct Refusal {
  const char* name;
  std::string body;
  std::string message;
};

std::string withMember(const std::string& key, const std::string& json) {
  std::string body = "{";
  for (auto k : kReportKeys) {
    if (body.size() > 1) body += ',';
    body += "\"" + std::string(k) + "\":" + (k == key ? json : "\"\"");
  }
  return body + "}";
}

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
      {"number member", withMember("routes", "42"), "member \"routes\" must be a string, not a number"},
      {"null member", withMember("school", "null"), "member \"school\" must be a string, not null"},
      {"bool member", withMember("c4_result", "true"), "member \"c4_result\" must be a string, not a boolean"},
      {"object member", withMember("local_ip", "{}"), "member \"local_ip\" must be a string, not an object or array"},
      {"list member", withMember("outbound_if", "[\"a\"]"), "member \"outbound_if\" must be a string, not an object or array"},
      {"missing member", "{\"school\":\"x\",\"local_ip\":\"\"}", "member \"public_ip\" is missing"},
      {"duplicate member", "{\"school\":\"x\",\"school\":\"y\"}", "member \"school\" appears more than once"},
      {"bad utf-8", withMember("school", "\"\xff\""), "malformed JSON near byte 12"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseReportBody(c.body);
    ASSERT_TRUE(std::holds_alternative<BodyError>(parsed)) << c.name;
    EXPECT_EQ(std::get<BodyError>(parsed).message, c.message) << c.name;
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
