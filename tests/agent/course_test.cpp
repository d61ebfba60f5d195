#include "course.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_console.h"

namespace netcheck {
namespace {

using testing_support::CapturedOutput;
using testing_support::ScriptedInput;

const std::string kBanner =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n"
    "请输入您的学校名称 (按回车确认): "
    "正在收集网络信息，请稍候...\n";

// Collectors with fixed results; records what the course handed to them.
struct FixedCollectors {
  InterfacesInfo interfaces;
  std::string outboundIP = "10.0.0.5";
  std::string publicIP = "203.0.113.7";
  std::string routes = "route table\r\n";
  std::string probeResult = "112.0.0.139 (移动)";
  std::string probeDomainSeen, probeServerSeen;
  std::optional<ClientData> submitted;
  std::vector<std::string> calls;

  Collectors make(CapturedOutput& out) {
    return Collectors{
        .getInterfacesInfo = [this] { calls.push_back("interfaces"); return interfaces; },
        .getOutboundIP = [this] { calls.push_back("outbound"); return outboundIP; },
        .getPublicIP = [this] { calls.push_back("public"); return publicIP; },
        .getRoutes = [this] { calls.push_back("routes"); return routes; },
        .resolveDomainWithDNS =
            [this](const std::string& domain, const std::string& server) {
              calls.push_back("probe");
              probeDomainSeen = domain, probeServerSeen = server;
              return probeResult;
            },
        .submitReport =
            [this, &out](const ClientData& data) {
              calls.push_back("submit");
              submitted = data;
              out.write("正在上报至服务器...\n上报成功！感谢您的配合。\n");
            },
    };
  }
};

struct CourseRun {
  std::string output;
  int status;
};

CourseRun runWith(FixedCollectors& fixed, ScriptedInput& in) {
  CapturedOutput out;
  const int status = runCourse(fixed.make(out), "probe.example.test", in, out);
  return {out.text(), status};
}

TEST(Course, TypicalRunPrintsTheExactSummaryAndReport) {
  FixedCollectors fixed;
  fixed.interfaces = {
      {{"Intel(R) Ethernet", {"10.0.0.5"}, {"10.0.0.1", "8.8.8.8"}},
       {"Wi-Fi", {"192.168.1.10", "::ffff:192.168.1.11"}, {"8.8.8.8", ""}}},
      "Intel(R) Ethernet|10.0.0.5|10.0.0.1,8.8.8.8;Wi-Fi|192.168.1.10,::ffff:192.168.1.11|8.8.8.8,",
      "Intel(R) Ethernet (10.0.0.5)"};
  ScriptedInput in({"  清华大学\r\n", "\n"});
  const CourseRun run = runWith(fixed, in);

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, kBanner +
                            "\n"
                            "学校名称:      清华大学\n"
                            "本地配置 IP:      Intel(R) Ethernet (10.0.0.5)\n"
                            "NAT出口 IP:       203.0.113.7\n"
                            "DNS拨测多线域名probe.example.test结果:  112.0.0.139 (移动)\n"
                            "DNS配置信息:\n"
                            "  > Intel(R) Ethernet\n"
                            "    IP:  10.0.0.5\n"
                            "    DNS: 10.0.0.1, 8.8.8.8\n"
                            "  > Wi-Fi\n"
                            "    IP:  192.168.1.10, ::ffff:192.168.1.11\n"
                            "    DNS: 8.8.8.8, \n"
                            "\n"
                            "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
                            "正在上报至服务器...\n上报成功！感谢您的配合。\n"
                            "按回车键退出...\n");
  EXPECT_EQ(fixed.calls, (std::vector<std::string>{"interfaces", "outbound", "public", "routes", "probe", "submit"}));
  EXPECT_EQ(fixed.probeDomainSeen, "probe.example.test");
  EXPECT_EQ(fixed.probeServerSeen, "10.0.0.1");
  ASSERT_TRUE(fixed.submitted.has_value());
  EXPECT_EQ(toJson(*fixed.submitted),
            "{\"school\":\"清华大学\",\"local_ip\":\"10.0.0.5\",\"public_ip\":\"203.0.113.7\","
            "\"configured_dns\":\"10.0.0.1, 8.8.8.8\","
            "\"interfaces_info\":\"Intel(R) Ethernet|10.0.0.5|10.0.0.1,8.8.8.8;Wi-Fi|192.168.1.10,"
            "::ffff:192.168.1.11|8.8.8.8,\","
            "\"routes\":\"route table\\r\\n\",\"outbound_if\":\"Intel(R) Ethernet (10.0.0.5)\","
            "\"c4_result\":\"112.0.0.139 (移动)\"}");
  EXPECT_EQ(in.remainingChunks(), 0u) << "the final wait reads the second line";
}

TEST(Course, NoAdaptersLeavesTheDnsBlockEmptyAndProbesThroughTheSystem) {
  FixedCollectors fixed;
  fixed.interfaces = {{}, "", "未知 (10.0.0.5)"};
  ScriptedInput in;  // standard input closed
  const CourseRun run = runWith(fixed, in);
  EXPECT_NE(run.output.find("学校名称:      未知学校\n"), std::string::npos);
  EXPECT_NE(run.output.find("本地配置 IP:      未知 (10.0.0.5)\n"), std::string::npos);
  EXPECT_NE(run.output.find("DNS配置信息:\n\n注意事项"), std::string::npos);
  EXPECT_EQ(fixed.probeServerSeen, "");
  ASSERT_TRUE(fixed.submitted.has_value());
  EXPECT_EQ(fixed.submitted->School, "未知学校");
  EXPECT_EQ(fixed.submitted->ConfiguredDNS, "");
  EXPECT_EQ(fixed.submitted->InterfacesInfo, "");
}

TEST(Course, AdapterNameWithParenthesesAndSameNamedAdapters) {
  FixedCollectors fixed;
  fixed.interfaces = {{{"Ethernet (2)", {"10.0.0.5"}, {}},
                       {"Ethernet (2)", {"10.0.0.6"}, {"10.0.0.53", "10.0.0.54"}},
                       {"Ethernet", {"10.0.0.7"}, {"10.9.9.9"}}},
                      "",
                      "Ethernet (2) (10.0.0.5)"};
  ScriptedInput in({"x\n"});
  const CourseRun run = runWith(fixed, in);
  EXPECT_EQ(fixed.probeServerSeen, "10.0.0.53");
  EXPECT_NE(run.output.find("  > Ethernet (2)\n    IP:  10.0.0.5\n    DNS: \n"), std::string::npos);
}

struct ProbeServerCase {
  const char* name;
  std::vector<InterfaceDetails> adapters;
  std::string outboundIF;
  std::string expected;
};

void PrintTo(const ProbeServerCase& c, std::ostream* os) { *os << c.name; }

class ProbeServerChoice : public testing::TestWithParam<ProbeServerCase> {};

TEST_P(ProbeServerChoice, PicksFirstDnsOfTheOutboundAdapter) {
  EXPECT_EQ(chooseProbeServer(GetParam().adapters, GetParam().outboundIF), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeServerChoice,
    testing::Values(
        ProbeServerCase{"unknown_name", {{"A", {"1.1.1.1"}, {"9.9.9.9"}}}, "未知 (1.1.1.1)", ""},
        ProbeServerCase{"empty_outbound_matches_empty_name",
                        {{"A", {"1.1.1.1"}, {"9.9.9.9"}}, {"", {"1.1.1.2"}, {"8.8.4.4"}}}, "", "8.8.4.4"},
        ProbeServerCase{"empty_outbound_no_nameless", {{"A", {"1.1.1.1"}, {"9.9.9.9"}}}, "", ""},
        ProbeServerCase{"no_parenthesis_whole_text", {{"A", {"1.1.1.1"}, {"9.9.9.9"}}}, "A", "9.9.9.9"},
        ProbeServerCase{"empty_first_entry_kept", {{"A", {"1.1.1.1"}, {"", "9.9.9.9"}}}, "A (1.1.1.1)", ""},
        ProbeServerCase{"byte_exact_name", {{"a", {"1.1.1.1"}, {"9.9.9.9"}}}, "A (1.1.1.1)", ""}),
    [](const testing::TestParamInfo<ProbeServerCase>& info) { return std::string(info.param.name); });

TEST(DnsMerge, DropsEmptiesAndRepeatsByteForByte) {
  const std::vector<InterfaceDetails> adapters = {{"A", {}, {"10.0.0.1", "8.8.8.8"}},
                                                  {"B", {}, {"8.8.8.8", "", "8.8.8.8 ", "10.0.0.1"}}};
  EXPECT_EQ(mergeDnsServers(adapters), (std::vector<std::string>{"10.0.0.1", "8.8.8.8", "8.8.8.8 "}));
}

struct SchoolCase {
  const char* name;
  std::deque<std::string> input;
  bool failAtEnd;
  std::string school;
};

void PrintTo(const SchoolCase& c, std::ostream* os) { *os << c.name; }

class SchoolName : public testing::TestWithParam<SchoolCase> {};

TEST_P(SchoolName, IsTheTrimmedFirstLine) {
  ScriptedInput in(GetParam().input, GetParam().failAtEnd);
  EXPECT_EQ(schoolNameFrom(readLine(in)), GetParam().school);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchoolName,
    testing::Values(
        SchoolCase{"closed", {}, false, "未知学校"},
        SchoolCase{"read_error", {}, true, "未知学校"},
        SchoolCase{"empty_line", {"\n"}, false, "未知学校"},
        SchoolCase{"blanks_tabs_ideographic", {" \t\u3000\u3000\r\n"}, false, "未知学校"},
        SchoolCase{"ideographic_around_crlf", {"\u3000北京 大学\u3000\r\n"}, false, "北京 大学"},
        SchoolCase{"every_white_space", {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205fX\u000b\f\n"},
                   false, "X"},
        SchoolCase{"zero_width_space_is_not_white", {"\u200bX\n"}, false, "\u200bX"},
        SchoolCase{"no_line_feed", {"复旦"}, false, "复旦"},
        SchoolCase{"line_in_pieces", {"浙", "江", "大学\n"}, false, "浙江大学"},
        SchoolCase{"first_line_only", {"a\nb\n"}, false, "a"},
        SchoolCase{"error_after_text", {"partial"}, true, "partial"},
        SchoolCase{"stray_bytes_kept", {"\xD1\xA7\xD0\xA3\n"}, false, "\xD1\xA7\xD0\xA3"}),
    [](const testing::TestParamInfo<SchoolCase>& info) { return std::string(info.param.name); });

TEST(ReadLine, ALineLongerThanTheBufferIsReadWhole) {
  const std::string longName(1 << 20, 'x');
  ScriptedInput in({longName + "\n"});
  EXPECT_EQ(readLine(in), longName + "\n");
}

TEST(ReadLine, WhatTheBufferTookBeyondTheLineIsLost) {
  // A redirected file arrives in one read: the final wait then sees the end.
  ScriptedInput in({"school\nsecond line\nthird\n"});
  EXPECT_EQ(readLine(in), "school\n");
  finalWait(in);
  EXPECT_EQ(in.reads, 2);
}

// A stream whose bytes come in pieces of given sizes (then as asked), and
// that keeps how much the reader asked for and took.
class PiecewiseInput final : public platform::InputStream {
 public:
  PiecewiseInput(std::string data, std::vector<std::size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    asked.emplace_back(taken, size);
    std::size_t n = std::min(size, data_.size() - taken);
    if (next_ < pieces_.size()) n = std::min(n, pieces_[next_++]);
    data_.copy(buffer, n, taken);
    taken += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // taken before the read, size asked
  std::size_t taken = 0;

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
};

TEST(ReadLine, ALineInPiecesLeavesTheSameBytesToTheFinalWait) {
  // The school line, then more lines than the buffer holds.
  const std::string school = "Zhejiang University\n";
  std::string more;
  while (more.size() < 10000) more += "line " + std::to_string(more.size()) + "\n";
  const std::string longLine(5000, 'y');
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::size_t> pieces;
    std::string line;
    std::size_t taken;  // what the buffered reader has taken from the stream
  } cases[] = {
      {"one piece", school + more, {}, school, 4096},
      {"typed in three pieces", school + more, {3, 5, 1}, school, 4096},
      {"the line end in the last piece", school + more, {school.size() - 1}, school, 4096},
      {"a line longer than the buffer, in one piece", longLine + "\n" + more, {}, longLine + "\n", 8192},
      {"a line longer than the buffer, in pieces", longLine + "\n" + more, {1000, 4000, 7}, longLine + "\n", 8192},
      {"a short input", "abc", {1, 1}, "abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PiecewiseInput in(c.data, c.pieces);
    EXPECT_EQ(readLine(in), c.line);
    EXPECT_EQ(in.taken, c.taken);
    // Each read asks for exactly the buffer's free space.
    for (const auto& [before, asked] : in.asked) EXPECT_EQ(asked, 4096 - before % 4096) << "after " << before;
  }
}

struct WaitCase {
  const char* name;
  std::string input;
  std::size_t consumed;  // bytes the wait takes before it ends
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class FinalWait : public testing::TestWithParam<WaitCase> {};

TEST_P(FinalWait, EndsAtLineFeedOrFirstOtherCharacter) {
  ScriptedInput in({GetParam().input + "REST"});
  finalWait(in);
  std::string rest(64, '\0');
  rest.resize(static_cast<std::size_t>(in.read(rest.data(), rest.size())));
  EXPECT_EQ(rest, (GetParam().input + "REST").substr(GetParam().consumed));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalWait,
    testing::Values(WaitCase{"line_feed", "\n", 1}, WaitCase{"crlf", "\r\n", 2},
                    WaitCase{"blanks_then_lf", " \t\u3000\n", 6}, WaitCase{"text", "abc\n", 1},
                    WaitCase{"blank_then_text", " q\n", 2}, WaitCase{"chinese", "好\n", 3}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(Course, HugeHostileSchoolNameIsShownUnchangedAndEscapedInTheReport) {
  FixedCollectors fixed;
  std::string name = "<script>\"a\\b&\x1b\u2028\xff";
  name += std::string(1 << 20, 'n');
  ScriptedInput in({name + "\n"});
  const CourseRun run = runWith(fixed, in);
  EXPECT_NE(run.output.find("学校名称:      " + name + "\n"), std::string::npos);
  ASSERT_TRUE(fixed.submitted.has_value());
  EXPECT_EQ(toJson(*fixed.submitted).rfind("{\"school\":\"\\u003cscript\\u003e\\\"a\\\\b\\u0026\\u001b\\u2028\\ufffdnnn", 0),
            0u);
}

}  // namespace
}  // namespace netcheck
