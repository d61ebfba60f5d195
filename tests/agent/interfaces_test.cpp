// The adapter decoder: PowerShell's captured output in, the adapter list, the
// summary and the outbound adapter text out.
#include "inventory/interfaces.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

void PrintTo(const InterfaceDetails& d, std::ostream* os) {
  *os << "{" << testing::PrintToString(d.Name) << ", " << testing::PrintToString(d.IPs) << ", "
      << testing::PrintToString(d.DNS) << "}";
}

struct DecoderCase {
  const char* name;
  std::string outboundIP;
  std::string output;
  std::vector<InterfaceDetails> adapters;
  std::string summary;
  std::string outboundIF;
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }

const std::string kEthernet =
    R"({"Description":"Intel(R) Ethernet","IPAddress":["192.168.1.10","fe80::1c2d:3e4f:5a6b:7c8d"],"DNSServerSearchOrder":null})";

const DecoderCase kCases[] = {
    {"SingleObject", "192.168.1.10", kEthernet,
     {{"Intel(R) Ethernet", {"192.168.1.10"}, {}}},
     "Intel(R) Ethernet|192.168.1.10|", "Intel(R) Ethernet (192.168.1.10)"},
    {"SingleObjectAsPowerShellPrettyPrintsIt", "10.0.0.5",
     "{\r\n    \"Description\":  \"Wi-Fi\",\r\n    \"IPAddress\":  [\r\n                      \"10.0.0.5\"\r\n"
     "                  ],\r\n    \"DNSServerSearchOrder\":  [\r\n      \"10.0.0.1\",\r\n      \"8.8.8.8\"\r\n  ]\r\n}\r\n",
     {{"Wi-Fi", {"10.0.0.5"}, {"10.0.0.1", "8.8.8.8"}}}, "Wi-Fi|10.0.0.5|10.0.0.1,8.8.8.8", "Wi-Fi (10.0.0.5)"},
    {"LeadingBlankSendsAnObjectDownTheArrayPath", "192.168.1.10", " " + kEthernet, {}, "", "未知 (192.168.1.10)"},
    {"LeadingLineBreakToo", "192.168.1.10", "\r\n" + kEthernet, {}, "", "未知 (192.168.1.10)"},
    {"ByteOrderMarkIsNotWhiteSpace", "", "\xEF\xBB\xBF[" + kEthernet + "]", {}, "", ""},
    {"ArrayPassesOverStringAndNullElements", "",
     R"([{"Description":"A","IPAddress":["10.0.0.1"]},"just text",null,7,[{"Description":"nested","IPAddress":["10.0.0.9"]}],{"Description":"C","IPAddress":["10.0.0.3"],"DNSServerSearchOrder":["10.0.0.53"]}])",
     {{"A", {"10.0.0.1"}, {}}, {"C", {"10.0.0.3"}, {"10.0.0.53"}}}, "A|10.0.0.1|;C|10.0.0.3|10.0.0.53", ""},
    {"SingleStringIpAddressAndDns", "",
     R"({"Description":"VPN","IPAddress":"10.0.0.5","DNSServerSearchOrder":"10.8.0.1"})",
     {{"VPN", {"10.0.0.5"}, {"10.8.0.1"}}}, "VPN|10.0.0.5|10.8.0.1", ""},
    {"AddressTestKeepsMappedTextAsWrittenAndRejectsTheRest", "10.0.0.5",
     R"({"Description":"X","IPAddress":["::ffff:10.0.0.5","010.0.0.5","10.0.0.5/24","10.0.0.256","fe80::1%12"," 10.0.0.7","10.0.0.8",7,null,["10.0.0.9"],"::FFFF:a00:6","fe80::1","::1"]})",
     {{"X", {"::ffff:10.0.0.5", "10.0.0.8", "::FFFF:a00:6"}, {}}}, "X|::ffff:10.0.0.5,10.0.0.8,::FFFF:a00:6|",
     "未知 (10.0.0.5)"},
    {"Ipv6OnlyAdapterIsDroppedWithItsDns", "",
     R"([{"Description":"v6","IPAddress":["2001:db8::1","fe80::1"],"DNSServerSearchOrder":["2001:db8::53"]},{"Description":"v4","IPAddress":["10.0.0.2"]}])",
     {{"v4", {"10.0.0.2"}, {}}}, "v4|10.0.0.2|", ""},
    {"TwoAdaptersWithTheOutboundAddressNameTheLaterOne", "10.0.0.5",
     R"([{"Description":"First","IPAddress":["10.0.0.5"]},{"Description":"Second","IPAddress":["10.0.0.6","10.0.0.5"]},{"Description":"Third","IPAddress":["10.0.0.7"]}])",
     {{"First", {"10.0.0.5"}, {}}, {"Second", {"10.0.0.6", "10.0.0.5"}, {}}, {"Third", {"10.0.0.7"}, {}}},
     "First|10.0.0.5|;Second|10.0.0.6,10.0.0.5|;Third|10.0.0.7|", "Second (10.0.0.5)"},
    {"AdapterWithoutTextDescriptionNamesTheOutboundAdapterEmpty", "10.0.0.5",
     R"([{"Description":"Named","IPAddress":["10.0.0.5"]},{"Description":42,"IPAddress":["10.0.0.5"],"DNSServerSearchOrder":["10.0.0.1"]}])",
     {{"Named", {"10.0.0.5"}, {}}, {"", {"10.0.0.5"}, {"10.0.0.1"}}}, "Named|10.0.0.5|;|10.0.0.5|10.0.0.1",
     " (10.0.0.5)"},
    {"DnsKeepsEmptyStringsAndSkipsNumbers", "",
     R"({"Description":"D","IPAddress":["10.1.1.1"],"DNSServerSearchOrder":["",223,"223.5.5.5",null,"not checked|,;"]})",
     {{"D", {"10.1.1.1"}, {"", "223.5.5.5", "not checked|,;"}}}, "D|10.1.1.1|,223.5.5.5,not checked|,;", ""},
    {"NoAdapterListsTheOutboundAddress", "10.0.0.5", R"({"Description":"E","IPAddress":["10.0.0.6"]})",
     {{"E", {"10.0.0.6"}, {}}}, "E|10.0.0.6|", "未知 (10.0.0.5)"},
    {"EmptyOutboundAddressGivesNoOutboundText", "", kEthernet, {{"Intel(R) Ethernet", {"192.168.1.10"}, {}}},
     "Intel(R) Ethernet|192.168.1.10|", ""},
    {"FailedOrEmptyQueryWithTheOutboundAddressKnown", "10.0.0.5", "", {}, "", "未知 (10.0.0.5)"},
    {"KeysMatchExactlyAndTheLastOfARepeatedKeyWins", "",
     R"({"description":"lower","Description":"first","ipaddress":["10.0.0.1"],"IPAddress":["10.0.0.2"],"Description":"last","DNSServerSearchOrder":["10.0.0.53"],"DNSServerSearchOrder":null})",
     {{"last", {"10.0.0.2"}, {}}}, "last|10.0.0.2|", ""},
    {"ValuesOfOtherKindsGiveNoEntries", "",
     R"([{"Description":"obj","IPAddress":{"IPAddress":["10.0.0.1"]}},{"Description":"num","IPAddress":10},{"Description":"ok","IPAddress":["10.0.0.3"],"Other":{"IPAddress":["10.0.0.4"],"Description":"not me"}}])",
     {{"ok", {"10.0.0.3"}, {}}}, "ok|10.0.0.3|", ""},
    {"InvalidUtf8InsideStringsIsReadAsReplacementCharacters", "",
     "{\"Description\":\"Realtek \xC0\xAF \xE4\xB8 \xED\xA0\x80 \xE7\xBD\x91\xE5\x8D\xA1\",\"IPAddress\":[\"10.0.0.2\"],\"DNSServerSearchOrder\":[\"\xFF\"]}",
     {{"Realtek \uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD 网卡", {"10.0.0.2"}, {"\uFFFD"}}},
     "Realtek \uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD 网卡|10.0.0.2|\uFFFD", ""},
    {"InvalidUtf8OutsideStringsIsMalformed", "", "[\xFF{\"Description\":\"A\",\"IPAddress\":[\"10.0.0.1\"]}]", {}, "", ""},
    {"EscapesAreDecoded", "",
     R"({"Description":"Tab\there \"q\" \u7f51\ud83d\ude00","IPAddress":["10.0.0.\u0031"]})",
     {{"Tab\there \"q\" 网\U0001F600", {"10.0.0.1"}, {}}}, "Tab\there \"q\" 网\U0001F600|10.0.0.1|", ""},
    {"NotJson", "", "Get-WmiObject : Invalid class\r\n", {}, "", ""},
    {"TruncatedArray", "", R"([{"Description":"A","IPAddress":["10.0.0.1"]})", {}, "", ""},
    {"TrailingGarbageAfterTheObject", "", kEthernet + " x", {}, "", ""},
    {"TwoTopLevelValues", "", "[] []", {}, "", ""},
    {"WhiteSpaceOnly", "10.0.0.5", " \r\n\t", {}, "", "未知 (10.0.0.5)"},
    {"TopLevelScalarsAndEmptyContainers", "", "null", {}, "", ""},
    {"TopLevelString", "", "\"10.0.0.1\"", {}, "", ""},
    {"EmptyArray", "", "[]", {}, "", ""},
    {"EmptyObject", "", "{}", {}, "", ""},
    {"TrailingWhiteSpaceAllowed", "", "[" + kEthernet + "]\r\n\r\n",
     {{"Intel(R) Ethernet", {"192.168.1.10"}, {}}}, "Intel(R) Ethernet|192.168.1.10|", ""},
    {"NumberOutOfRangeFailsALoneObject", "", R"({"Description":"A","IPAddress":["10.0.0.1"],"Speed":1e999})",
     {}, "", ""},
    // In an array such a number costs only its own value.
    {"NumberOutOfRangeInAnArrayIsPassedOver", "10.200.0.2",
     R"([{"Description":"Big","IPAddress":["10.200.0.2"],"DNSServerSearchOrder":["127.0.0.1"],"Speed":1e999},)"
     R"({"Description":"Neg","IPAddress":["10.0.0.3",-1E+999],"DNSServerSearchOrder":1e999,"Tiny":-1e-999,"N":[0,-0.5e-3,12]}])",
     {{"Big", {"10.200.0.2"}, {"127.0.0.1"}}, {"Neg", {"10.0.0.3"}, {}}}, "Big|10.200.0.2|127.0.0.1;Neg|10.0.0.3|",
     "Big (10.200.0.2)"},
    {"MalformedNumberInAnArrayStillFailsTheWhole", "", R"([{"Description":"A","IPAddress":["10.0.0.1"],"Speed":01}])",
     {}, "", ""},
    {"MalformedNumberWithAnExponentFailsToo", "", R"([{"Description":"A","IPAddress":["10.0.0.1"],"Speed":1e+}])",
     {}, "", ""},
    {"MalformedNumberRunningOnFailsToo", "", R"([{"Description":"A","IPAddress":["10.0.0.1"],"Speed":1.5.3}])",
     {}, "", ""},
    // A surrogate escape that is not half of a pair is U+FFFD, on both paths.
    {"LoneSurrogateEscapesAreReplacementCharacters", "",
     R"({"Description":"Net\ud800","IPAddress":["10.0.0.1"],"DNSServerSearchOrder":["\udc00x\ud800\u0041","\ud83d\ude00\ud800\ud800\udc00"]})",
     {{"Net\uFFFD", {"10.0.0.1"}, {"\uFFFDx\uFFFDA", "\U0001F600\uFFFD\U00010000"}}},
     "Net\uFFFD|10.0.0.1|\uFFFDx\uFFFDA,\U0001F600\uFFFD\U00010000", ""},
    {"LoneSurrogateEscapesInAnArray", "",
     R"([{"Description":"\uDBFF","IPAddress":["10.0.0.1"]},{"Description":"a\\ud800\"\ud800","IPAddress":["10.0.0.2"]}])",
     {{"\uFFFD", {"10.0.0.1"}, {}}, {"a\\ud800\"\uFFFD", {"10.0.0.2"}, {}}}, "\uFFFD|10.0.0.1|;a\\ud800\"\uFFFD|10.0.0.2|", ""},
    {"BadEscapesStillFail", "", R"([{"Description":"\ud80","IPAddress":["10.0.0.1"]}])", {}, "", ""},
};

class Decoder : public testing::TestWithParam<DecoderCase> {};

TEST_P(Decoder, GivesTheAdaptersSummaryAndOutboundText) {
  const DecoderCase& c = GetParam();
  const InterfacesInfo info = decodeInterfaces(c.outboundIP, c.output);
  EXPECT_EQ(info.adapters, c.adapters);
  EXPECT_EQ(info.summary, c.summary);
  EXPECT_EQ(info.outboundIF, c.outboundIF);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Decoder, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecoderCase>& info) { return std::string(info.param.name); });

// Hostile sizes: none of these may crash, hang or exhaust the stack.
TEST(DecoderBadInput, NestedOneHundredThousandLevelsDeep) {
  const std::size_t depth = 100'000;
  EXPECT_TRUE(decodeInterfaces("10.0.0.5", std::string(depth, '[') + std::string(depth, ']')).adapters.empty());
  EXPECT_TRUE(decodeInterfaces("", std::string(depth, '[')).adapters.empty());
  std::string objects = "{";
  for (std::size_t i = 0; i < depth; ++i) objects += "\"a\":{";
  objects += std::string(depth, '}') + "}";
  EXPECT_TRUE(decodeInterfaces("", objects).adapters.empty());
  // Deep values inside an adapter are passed over and the adapter still counts.
  const std::string inside = R"([{"Description":"deep","IPAddress":["10.0.0.1"],"X":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}]";
  EXPECT_EQ(decodeInterfaces("", inside).summary, "deep|10.0.0.1|");
}

TEST(DecoderBadInput, FiftyMegabytes) {
  const std::size_t size = 50u << 20;
  std::string longName = R"({"Description":")" + std::string(size, 'n') + R"(","IPAddress":["10.0.0.1"]})";
  const InterfacesInfo info = decodeInterfaces("", longName);
  ASSERT_EQ(info.adapters.size(), 1u);
  EXPECT_EQ(info.adapters[0].Name.size(), size);
  EXPECT_TRUE(decodeInterfaces("", std::string(size, '\xff')).adapters.empty());
}

TEST(DecoderBadInput, ManyAdapters) {
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += R"({"Description":"n","IPAddress":["10.0.0.1"]},{},)";
  many += "null]";
  EXPECT_EQ(decodeInterfaces("10.0.0.1", many).adapters.size(), 20000u);
}

}  // namespace
}  // namespace netcheck
