// Redacted exports (every address cut, every MAC masked, in every member)
// and the names the administrator may type for a school merge, as pure
// functions and through the real endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "dashboard/name_check.h"
#include "dashboard/redact.h"
#include "http_client.h"
#include "pg_cluster.h"
#include "report.h"
#include "server_fixture.h"

namespace collector {
namespace {

// ---- pure pieces -------------------------------------------------------------

TEST(Redact, EveryAddressAndMacShapeInFreeText) {
  const std::pair<std::string, std::string> cases[] = {
      // MAC addresses, in the shapes adapters and interface lists write them.
      {"aa-bb-cc-dd-ee-ff", "xx-xx-xx-xx-xx-xx"},
      {"物理地址 3C-7C-3F-1A-2B-4D。", "物理地址 xx-xx-xx-xx-xx-xx。"},
      {"mac=AA:BB:CC:DD:EE:0F;", "mac=xx:xx:xx:xx:xx:xx;"},
      {" 12...00 15 5d 01 02 03 ......Intel(R) Ethernet", " 12...xx xx xx xx xx xx ......Intel(R) Ethernet"},
      {" 13...00 00 00 00 00 00 00 e0 Microsoft ISATAP Adapter",
       " 13...xx xx xx xx xx xx xx xx Microsoft ISATAP Adapter"},
      {"aa-bb-cc-dd-ee", "aa-bb-cc-dd-ee"},  // five octets: not a MAC
      {"aa-bb:cc-dd:ee-ff", "aa-bb:cc-dd:ee-ff"},
      {"12:30:45", "12:30:45"},
      // IPv4, alone and inside the texts the agent writes.
      {"10.31.3.20", "10.31.3.0/24"},
      {"read udp 10.31.3.20:53011->10.0.0.1:53: i/o timeout",
       "read udp 10.31.3.0/24:53011->10.0.0.0/24:53: i/o timeout"},
      {"以太网|10.0.0.5|10.0.0.1, 114.114.114.114", "以太网|10.0.0.0/24|10.0.0.0/24, 114.114.114.0/24"},
      {"以太网 (192.168.31.77)", "以太网 (192.168.31.0/24)"},
      {"          0.0.0.0          0.0.0.0     10.20.0.1    10.20.3.44     25",
       "          0.0.0.0          0.0.0.0     10.20.0.0/24    10.20.3.0/24     25"},  // masks name nobody
      {"    10.20.0.0    255.255.0.0    10.20.3.44", "    10.20.0.0/24    255.255.0.0    10.20.3.0/24"},
      {"255.255.255.255", "255.255.255.255"},
      {"255.0.255.0", "255.0.255.0/24"},  // no mask: ones and zeros mixed
      {"221.0.0.130 (联通), 218.0.0.189 (电信)", "221.0.0.0/24 (联通), 218.0.0.0/24 (电信)"},
      {"via 10.1.2.3.", "via 10.1.2.0/24."},
      {"10.0.0.0/8", "10.0.0.0/8"},             // a network wider than /24 stays as it is
      {"192.168.1.77/32", "192.168.1.0/24"},    // a narrower one is cut
      {"10.1.2.3/33", "10.1.2.0/24/33"},        // not a prefix: the address is still cut
      {"version 10.0.19045.3803", "version 10.0.19045.3803"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"256.1.1.1", "256.1.1.1"},
      // IPv6.
      {"2001:db8:1234:5678::9", "2001:db8:1234::/48"},
      {"dial udp [2001:db8:1:2::53]:53: refused", "dial udp [2001:db8:1::/48]:53: refused"},
      {"2409:8a00:1:2::1 (移动)", "2409:8a00:1::/48 (移动)"},
      {"fe80::1c2d:3e4f:5a6b:7c8d%12", "fe80::/48%12"},
      {"fe80::aa:bb:cc:dd:ee:ff", "fe80:0:aa::/48"},  // an interface id that looks like a MAC
      {"::ffff:198.51.100.7", "198.51.100.0/24"},
      {"2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"at 2001:db8:5:6::1.", "at 2001:db8:5::/48."},
      {"std::string", "std::string"},
      // Bytes that are not UTF-8 around an address stay as they were.
      {"\xff" "10.1.2.3\xfe", "\xff" "10.1.2.0/24\xfe"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactText(in), out) << in;
}

TEST(NameCheck, RefusesInvisibleNulAndBrokenUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"北京大学", true},
      {"pku", true},
      {"", true},                      // its callers say "empty"
      {"北京大学\u200D", true},         // visible, with an invisible tail: the page shows the mark
      {"\u200B", false},
      {"\u200C\u200D", false},
      {"\u2060", false},
      {"\uFEFF", false},
      {"\u202E\u202C", false},
      {"\u2066\u2069\u061C", false},
      {" \u3000\t\u00A0", false},
      {"\x01\x02", false},
      {std::string("ab\0cd", 5), false},
      {"\xFF", false},
      {"北京\xFF", false},
      {"\xC0\x80", false},              // overlong NUL
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xE5\x8C", false},              // cut short
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(!nameRefusal(name).has_value(), allowed) << name;
}

// ---- the server on loopback ------------------------------------------------------

struct Answer {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};

// One request with "Connection: close", read to the end.
Answer fetch(std::uint16_t port, const std::string& method, const std::string& target, const std::string& headers) {
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                              "Content-Length: 0\r\n" + headers + "\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  Answer a;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.head = raw.substr(0, headEnd);
  const std::string rest = raw.substr(headEnd + 4);
  if (a.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    a.body = rest;
  } else {
    for (std::size_t pos = 0;;) {
      const auto lineEnd = rest.find("\r\n", pos);
      if (lineEnd == std::string::npos) return a;  // no last chunk: status stays 0
      const std::size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0) break;
      a.body += rest.substr(lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
    }
  }
  a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

enum class Backend { sqlite, postgresql };
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "sqlite" : "postgresql"); }

class RedactServer : public test::ServerFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  static inline std::unique_ptr<test::PgCluster> cluster_;
  static inline int databases_ = 0;
  static void TearDownTestSuite() { cluster_.reset(); }

  RedactServer() : ServerFixture("collector-redact") {}

  std::string session_;

  void SetUp() override {
    ServerFixture::SetUp();
    settings_.adminToken = "the-admin-token";
    if (GetParam() == Backend::postgresql) {
      if (!cluster_) cluster_ = std::make_unique<test::PgCluster>();
      database_ = cluster_->newDatabase("redact" + std::to_string(++databases_));
    }
  }

  void login() {
    const Answer a = fetch(port_, "POST", "/dashboard/login", "Authorization: Bearer the-admin-token\r\n");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto at = a.head.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos);
    session_ = "Cookie: " + a.head.substr(at + 12, a.head.find(';', at) - at - 12) + "\r\n";
  }
  Answer get(const std::string& target) { return fetch(port_, "GET", target, session_); }
};

// One report whose every member holds addresses and MACs in the shapes the
// agent and Windows write them.
netcheck::ClientData exposedReport() {
  return {"北京大学 (2001:db8:77:1::5)",
          "10.31.3.20",
          "203.0.113.45",
          "10.31.0.1, 2001:db8:aa:bb::53",
          "以太网|10.31.3.20|10.31.0.1|3C-7C-3F-1A-2B-4D; WLAN|192.168.31.77|192.168.31.1|aa:bb:cc:dd:ee:0f",
          "===\r\nInterface List\r\n 12...00 15 5d 01 02 03 ......Intel(R) Ethernet\r\n"
          "===\r\n          0.0.0.0          0.0.0.0      10.31.0.1     10.31.3.20     25\r\n",
          "以太网 (10.31.3.20)",
          "解析失败: read udp 10.31.3.20:53011->10.31.0.1:53: i/o timeout; "
          "dial udp [2001:db8:aa:bb::53]:53: \"refused\"\\"};
}

// What must not be left anywhere in a redacted file.
const char* const kExposed[] = {"10.31.3.20", "10.31.0.1",         "192.168.31.77", "192.168.31.1",
                                "203.0.113.45", "2001:db8:aa:bb::53", "2001:db8:77:1::5", "3C-7C-3F-1A-2B-4D",
                                "aa:bb:cc:dd:ee:0f", "00 15 5d 01 02 03", "127.0.0.1"};

TEST_P(RedactServer, TheExportHidesEveryAddressAndMacInEveryMember) {
  startServer();
  ASSERT_EQ(test::post(port_, netcheck::toJson(exposedReport())).status, 200);
  ASSERT_EQ(test::post(port_, netcheck::toJson({"清华大学", "10.0.0.5", "198.51.100.7", "10.0.0.1", "以太网", "",
                                                "以太网 (10.0.0.5)", "2409:8a00:1:2::1 (移动), 221.0.0.130 (联通)"}))
                .status,
            200);
  login();
  // The fixture is in the store as sent: what the plain export shows.
  const Answer plain = get("/dashboard/export.jsonl");
  ASSERT_EQ(plain.status, 200);
  for (const char* exposed : kExposed) EXPECT_NE(plain.body.find(exposed), std::string::npos) << exposed;

  const Answer lines = get("/dashboard/export.jsonl?redact=1");
  const Answer csv = get("/dashboard/export.csv?redact=1");
  ASSERT_EQ(lines.status, 200);
  ASSERT_EQ(csv.status, 200);
  for (const Answer* file : {&lines, &csv})
    for (const char* exposed : kExposed) EXPECT_EQ(file->body.find(exposed), std::string::npos) << exposed;
  EXPECT_EQ(lines.body.find("raw_body"), std::string::npos);

  std::istringstream in(lines.body);
  std::vector<nlohmann::json> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));  // throws if broken
  ASSERT_EQ(rows.size(), 2u);
  const auto& r = rows[0];
  EXPECT_EQ(r["school"], "北京大学 (2001:db8:77::/48)");
  EXPECT_EQ(r["local_ip"], "10.31.3.0/24");
  EXPECT_EQ(r["public_ip"], "203.0.113.0/24");
  EXPECT_EQ(r["client_ip"], "127.0.0.0/24");
  EXPECT_EQ(r["configured_dns"], "10.31.0.0/24, 2001:db8:aa::/48");
  EXPECT_EQ(r["interfaces_info"],
            "以太网|10.31.3.0/24|10.31.0.0/24|xx-xx-xx-xx-xx-xx; WLAN|192.168.31.0/24|192.168.31.0/24|xx:xx:xx:xx:xx:xx");
  EXPECT_NE(r["routes"].get<std::string>().find(" 12...xx xx xx xx xx xx ......Intel(R) Ethernet\r\n"),
            std::string::npos);
  EXPECT_EQ(r["outbound_if"], "以太网 (10.31.3.0/24)");
  EXPECT_EQ(r["c4_result"],
            "解析失败: read udp 10.31.3.0/24:53011->10.31.0.0/24:53: i/o timeout; "
            "dial udp [2001:db8:aa::/48]:53: \"refused\"\\");
  EXPECT_EQ(r["probe_server"], "10.31.0.0/24|xx-xx-xx-xx-xx-xx");  // as read from the summary, cut
  const auto& second = rows[1];
  EXPECT_EQ(second["c4_result"], "2409:8a00:1::/48 (移动), 221.0.0.0/24 (联通)");
  EXPECT_EQ(second["answers"], (nlohmann::json{{{"address", "2409:8a00:1::/48"}, {"carrier", "移动"}},
                                               {{"address", "221.0.0.0/24"}, {"carrier", "联通"}}}));
  EXPECT_EQ(csv.body.find("2409:8a00:1:2::1"), std::string::npos);
  EXPECT_EQ(csv.body.find("221.0.0.130"), std::string::npos);
}

TEST_P(RedactServer, AliasNamesNobodyCanSeeOrReadAreRefusedBeforeTheStore) {
  startServer();
  login();
  const std::string json = "Content-Type: application/json\r\n";
  const auto merge = [&](const std::string& alias, const std::string& school) {
    return fetch(port_, "POST", "/dashboard/api/aliases?alias=" + alias + "&school=" + school, session_ + json);
  };
  // Percent-encoded as a browser would send them.
  const std::string pku = "%E5%8C%97%E5%A4%A7";            // 北大
  const std::string peking = "%E5%8C%97%E4%BA%AC%E5%A4%A7%E5%AD%A6";  // 北京大学
  const std::string refused[] = {
      "%E2%80%8B",                    // U+200B
      "%E2%80%8C%E2%80%8D",           // U+200C U+200D
      "%E2%81%A0",                    // U+2060
      "%EF%BB%BF",                    // U+FEFF
      "%E2%80%AE%E2%80%AC",           // U+202E U+202C
      "%E2%81%A6%E2%81%A9",           // U+2066 U+2069
      "%20%E3%80%80%09",              // blank, ideographic space, tab
      "ab%00cd",                      // NUL
      "%00",
      "%FF",
      "%E5%8C%97%FF",                 // 北 and a stray byte
      "%C0%80",                       // overlong NUL
      "%ED%A0%80",                    // a surrogate
  };
  for (const auto& name : refused) {
    const Answer asAlias = merge(name, peking);
    EXPECT_EQ(asAlias.status, 400) << name << ": " << asAlias.body;
    EXPECT_NE(asAlias.body.find("\"error\""), std::string::npos) << name;
    EXPECT_EQ(merge(pku, name).status, 400) << name;
    EXPECT_EQ(fetch(port_, "POST", "/dashboard/api/aliases/remove?alias=" + name, session_ + json).status, 400) << name;
  }
  const Answer list = get("/dashboard/api/aliases");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(nlohmann::json::parse(list.body)["aliases"].size(), 0u);
  // Visible names still merge, an invisible mark inside one included.
  EXPECT_EQ(merge(pku, peking).status, 200);
  const Answer marked = merge(pku + "%E2%80%8D", peking);  // 北大 U+200D
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(nlohmann::json::parse(marked.body)["alias"], "北大\u200D");
  EXPECT_EQ(nlohmann::json::parse(get("/dashboard/api/aliases").body)["aliases"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RedactServer, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) { return info.param == Backend::sqlite ? "sqlite" : "postgresql"; });

}  // namespace
}  // namespace collector
