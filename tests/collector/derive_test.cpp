#include "ingest/derive.h"
#include "ingest/school_name.h"

#include <gtest/gtest.h>

#include "report.h"

namespace collector {
namespace {

constexpr const char* kName = "Intel(R) Ethernet Connection (7) I219-V";

struct ProbeCase {
  const char* what;
  const char* interfacesInfo;
  const char* outboundIf;
  const char* c4Result;
  const char* server;
  const char* outcome;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.what; }

class ProbeDerivation : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeDerivation, ServerAndOutcomeFromTheAgentsTexts) {
  const ProbeCase& c = GetParam();
  EXPECT_EQ(probeServer(c.interfacesInfo, c.outboundIf, c.c4Result), c.server) << c.what;
  EXPECT_EQ(outcomeName(probeOutcome(c.c4Result)), c.outcome) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeDerivation,
    testing::Values(
        ProbeCase{"an adapter name with \" (\" inside",
                  "Intel(R) Ethernet Connection (7) I219-V|10.20.30.40|10.0.0.1,114.114.114.114",
                  "Intel(R) Ethernet Connection (7) I219-V (10.20.30.40)", "221.0.0.130 (联通)", "10.0.0.1", "ok"},
        ProbeCase{"an answer the agent labelled 未知 is still an answer",
                  "Intel(R) Ethernet Connection (7) I219-V|10.20.30.40|10.0.0.1",
                  "Intel(R) Ethernet Connection (7) I219-V (10.20.30.40)", "192.0.2.1 (未知)", "10.0.0.1", "ok"},
        ProbeCase{"duplicate names: the first one without DNS servers is passed over",
                  "Wi-Fi|192.168.1.5|;Wi-Fi|10.8.0.2|10.8.0.1", "Wi-Fi (10.8.0.2)", "112.0.0.139 (移动)", "10.8.0.1",
                  "ok"},
        ProbeCase{"duplicate names: the first one with DNS servers wins, not the one holding the address",
                  "VPN|10.8.0.2|10.8.0.1;VPN|10.9.0.2|10.9.0.1", "VPN (10.9.0.2)", "112.0.0.139 (移动)", "10.8.0.1",
                  "ok"},
        ProbeCase{"an empty DNS list: the system resolver", "以太网|10.20.30.40|", "以太网 (10.20.30.40)",
                  "112.0.0.139 (移动)", "system", "ok"},
        ProbeCase{"the first DNS server is the empty text: the system resolver", "以太网|10.20.30.40|,223.5.5.5",
                  "以太网 (10.20.30.40)", "112.0.0.139 (移动)", "system", "ok"},
        ProbeCase{"no adapter holds the outbound address", "以太网|10.20.30.40|10.0.0.1", "未知 (10.20.30.41)",
                  "112.0.0.139 (移动)", "system", "ok"},
        ProbeCase{"no outbound address at all", "以太网|10.20.30.40|10.0.0.1", "", "112.0.0.139 (移动)", "system",
                  "ok"},
        ProbeCase{"an adapter without a description", "以太网|10.20.30.41|10.0.0.9;|10.20.30.40|10.0.0.1",
                  " (10.20.30.40)", "112.0.0.139 (移动)", "10.0.0.1", "ok"},
        ProbeCase{"\";\" and \"|\" inside adapter names",
                  "Lab|10.1.1.9|10.9.9.9;Lab; Wing|A|10.1.1.5|10.1.1.1", "Lab; Wing|A (10.1.1.5)",
                  "112.0.0.139 (移动)", "10.1.1.1", "ok"},
        ProbeCase{"IPv4-mapped adapter address and an IPv6 DNS server",
                  "Ethernet|::ffff:10.0.0.5,10.0.0.6|2001:db8::53,10.0.0.1", "Ethernet (10.0.0.6)",
                  "2001:db8::c612 (移动)", "2001:db8::53", "ok"},
        ProbeCase{"a time-out names the system's list entry, not the probe server",
                  "Intel(R) Ethernet Connection (7) I219-V|10.20.30.40|10.0.0.1",
                  "Intel(R) Ethernet Connection (7) I219-V (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 192.168.1.1:53: read udp 10.20.30.40:53211->10.0.0.1:53: i/o "
                  "timeout",
                  "10.0.0.1", "timeout"},
        ProbeCase{"no such host", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 192.168.1.1:53: no such host", "10.0.0.1", "nxdomain"},
        ProbeCase{"server misbehaving", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: server misbehaving", "10.0.0.1", "servfail"},
        ProbeCase{"lame referral", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: lame referral", "10.0.0.1", "other"},
        ProbeCase{"connection refused (Linux)", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: read udp 10.20.30.40:40000->10.0.0.1:53: "
                  "connection refused",
                  "10.0.0.1", "refused"},
        ProbeCase{"connection reset (Windows, English)", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: read udp 10.20.30.40:50000->10.0.0.1:53: An "
                  "existing connection was forcibly closed by the remote host",
                  "10.0.0.1", "refused"},
        ProbeCase{"connection reset (Windows, Chinese)", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: read udp 10.20.30.40:50000->10.0.0.1:53: "
                  "远程主机强迫关闭了一个现有的连接",
                  "10.0.0.1", "refused"},
        ProbeCase{"the system resolver's failure", "以太网|10.20.30.40|", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn: no such host", "system", "nxdomain"},
        ProbeCase{"a system resolver text overrides a summary that looks like it had a server",
                  "Wi-Fi|10.0.0.5|;Wi-Fi|10.0.0.6|10.0.0.1", "Wi-Fi (10.0.0.5)",
                  "解析失败: lookup c4.example.edu.cn: getaddrinfow: 这是在主机名解析时通常出现的暂时错误",
                  "system", "other"},
        ProbeCase{"a probe server of one blank: its dial fails", "Wi-Fi|10.0.0.5| ", "Wi-Fi (10.0.0.5)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: dial udp: address  :53: not an IP address", " ",
                  "other"},
        ProbeCase{"the summary hides the server; the failed dial names it", "Odd|10.0.0.5|;10.0.0.1",
                  "Odd (10.0.0.5)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: dial udp: address ;10.0.0.1:53: not an IP "
                  "address",
                  ";10.0.0.1", "other"},
        ProbeCase{"no summary; the time-out names the IPv6 probe server", "", "",
                  "解析失败: lookup c4.example.edu.cn on [fec0::1]:53: read udp [2001:db8::5]:5353->[2001:db8::53]:53: "
                  "i/o timeout",
                  "2001:db8::53", "timeout"},
        ProbeCase{"no summary and a failure that names no probe server", "", "",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: no such host", "unknown", "nxdomain"},
        ProbeCase{"the agent's resolver without a server list", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn: no DNS servers to ask", "10.0.0.1", "other"},
        ProbeCase{"the set-up limit ran out before the dial", "以太网|10.20.30.40|10.0.0.1", "以太网 (10.20.30.40)",
                  "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: dial udp 10.0.0.1:53: i/o timeout", "10.0.0.1",
                  "timeout"},
        ProbeCase{"an empty result (the system resolver found nothing)", "", "", "", "system", "other"}));

struct EgressCase {
  const char* c4Result;
  const char* publicCarrier;
  const char* match;
};

void PrintTo(const EgressCase& c, std::ostream* os) { *os << c.c4Result << " / " << c.publicCarrier; }

class EgressMatching : public testing::TestWithParam<EgressCase> {};

TEST_P(EgressMatching, AnyAnswerOnThePublicCarrier) {
  const EgressCase& c = GetParam();
  EXPECT_EQ(egressMatchName(egressMatch(parseProbeResult(c.c4Result), c.publicCarrier)), c.match);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EgressMatching,
    testing::Values(EgressCase{"112.0.0.139 (移动)", "移动", "yes"}, EgressCase{"218.0.0.189 (电信)", "移动", "no"},
                    EgressCase{"221.0.0.130 (联通), 112.0.0.139 (移动)", "移动", "yes"},
                    EgressCase{"221.0.0.130 (联通), 218.0.0.189 (电信)", "教育网", "no"},
                    EgressCase{"1.2.3.4 (未知)", "移动", "unknown"},
                    EgressCase{"1.2.3.4 (未知), 218.0.0.189 (电信)", "联通", "no"},
                    EgressCase{"2001:db8::c612 (移动)", "移动", "yes"},
                    EgressCase{"112.0.0.139 (移动)", "未知", "unknown"},
                    EgressCase{"112.0.0.139 (移动)", "", "unknown"},
                    EgressCase{"解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: no such host", "移动", "unknown"},
                    // A forged answer that names the carrier outside brackets is no label.
                    EgressCase{"移动", "移动", "unknown"}, EgressCase{"", "移动", "unknown"}));

TEST(DeriveFields, FromAReportAsTheAgentSendsIt) {
  netcheck::CarrierPrefixes prefixes;
  ASSERT_FALSE(prefixes.addList(0, "203.0.113.0/24\n", "cmcc.txt"));
  ASSERT_FALSE(prefixes.addList(1, "198.51.100.0/24\n", "ctcc.txt"));
  netcheck::ClientData data{"北京大学",
                            "10.20.30.40",
                            "203.0.113.7",
                            "10.0.0.1, 114.114.114.114",
                            std::string(kName) + "|10.20.30.40|10.0.0.1,114.114.114.114",
                            "route table",
                            std::string(kName) + " (10.20.30.40)",
                            "218.0.0.189 (电信), 112.0.0.139 (移动)"};
  auto parsed = parseReportBody(netcheck::toJson(data));
  ASSERT_TRUE(std::holds_alternative<ReportFields>(parsed));
  DerivedFields d = deriveFields(std::get<ReportFields>(parsed), prefixes);
  EXPECT_EQ(d.publicCarrier, "移动");
  EXPECT_EQ(d.probeServer, "10.0.0.1");
  EXPECT_EQ(outcomeName(d.probeOutcome), "ok");
  EXPECT_EQ(egressMatchName(d.egressMatch), "yes");

  data.PublicIP = "198.51.100.20";
  data.C4Result = "112.0.0.139 (移动)";
  parsed = parseReportBody(netcheck::toJson(data));
  d = deriveFields(std::get<ReportFields>(parsed), prefixes);
  EXPECT_EQ(d.publicCarrier, "电信");
  EXPECT_EQ(egressMatchName(d.egressMatch), "no");

  // Not an address, as a tampered report could say: 未知, and so no verdict.
  data.PublicIP = "203.0.113.7, 10.0.0.1";
  parsed = parseReportBody(netcheck::toJson(data));
  d = deriveFields(std::get<ReportFields>(parsed), prefixes);
  EXPECT_EQ(d.publicCarrier, "未知");
  EXPECT_EQ(egressMatchName(d.egressMatch), "unknown");
}

struct KeyCase {
  const char* typed;
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.typed; }

class SchoolKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SchoolKeys, FoldWhatStudentsTypeDifferently) { EXPECT_EQ(schoolKey(GetParam().typed), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(
    Table, SchoolKeys,
    testing::Values(KeyCase{"北京大学", "北京大学"}, KeyCase{"北京大学 ", "北京大学"},
                    KeyCase{"\u3000北京大学\u3000", "北京大学"},         // ideographic spaces
                    KeyCase{"\u00A0\t北京大学\u2003\r\n", "北京大学"},  // no-break, em space, controls
                    KeyCase{"\u2028北京大学\u1680", "北京大学"},          // line separator, ogham space
                    KeyCase{"ＰＫＵ", "pku"}, KeyCase{"pku", "pku"}, KeyCase{"PKU", "pku"},
                    KeyCase{"第１中学", "第1中学"},  // full-width digit
                    KeyCase{"北京 大学", "北京 大学"},  // a blank inside stays
                    KeyCase{"ÉCOLE", "École"},   // only ASCII letters are lowered
                    KeyCase{"Cafe\u0301", "café"},  // composed by NFKC
                    KeyCase{"\uFF76\uFF9E", "ガ"},  // half-width katakana and its voiced mark
                    KeyCase{"   ", ""}, KeyCase{"", ""},
                    KeyCase{"\xff\xfe PKU ", "\xff\xfe pku"}));  // not UTF-8: trimmed and lowered only

TEST(SchoolKeys, AreCutAtACharacterBoundary) {
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "学";  // 3 bytes each
  const std::string key = schoolKey(longName);
  EXPECT_LE(key.size(), kMaxSchoolKeyBytes);
  EXPECT_EQ(key.size() % 3, 0u);
  EXPECT_EQ(key, longName.substr(0, key.size()));
}

}  // namespace
}  // namespace collector
