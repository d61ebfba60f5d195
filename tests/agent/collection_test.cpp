// The exchanges with the collection server: our URL, proxy and redirect
// rules, the public-address reader, and both exchanges against nginx and
// tinyproxy on loopback (tests/e2e/https_peers.sh).
#include "server/collection.h"

#include <gtest/gtest.h>

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

#include "server/http_client.h"
#include "server/proxy.h"
#include "server/public_address.h"
#include "server/url.h"
#include "support/fake_console.h"
#include "support/https_peers.h"
#include "support/slow_relay.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedOutput;
using testing_support::countOf;
using testing_support::httpsPeers;

// ---- URLs -------------------------------------------------------------

TEST(RequestUrl, DropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(requestUrl("https://c.example.edu/", "/api/ip"), "https://c.example.edu/api/ip");
  EXPECT_EQ(requestUrl("https://c.example.edu//", "/api/ip"), "https://c.example.edu/api/ip");
  EXPECT_EQ(requestUrl("https://c.example.edu:8443///", "/api/client_submit"),
            "https://c.example.edu:8443/api/client_submit");
  EXPECT_EQ(requestUrl("https://c.example.edu", "/api/ip"), "https://c.example.edu/api/ip");
}

TEST(ParseUrl, ReadsWhatRequestsNeed) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"https://Localhost:8443/api/ip", "localhost", 8443, "/api/ip"},
      {"https://c.example.edu", "c.example.edu", 443, "/"},
      {"http://c.example.edu?x=1#frag", "c.example.edu", 80, "/?x=1"},
      {"https://user:secret@c.example.edu/a b", "c.example.edu", 443, "/a%20b"},
      {"https://[2001:DB8::1]:444/x", "2001:db8::1", 444, "/x"},
      {"https://127.0.0.1:/x", "127.0.0.1", 443, "/x"},
  };
  for (const auto& c : cases) {
    const auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  for (const char* bad : {"", "localhost:3128", "https:/x", "https://", "https://host:99999/", "https://ho st/",
                          "https://[::1/", "https://[1.2.3.4]/"})
    EXPECT_FALSE(parseUrl(bad)) << bad;
  EXPECT_FALSE(parseUrl("ftp://proxy/")) << "a scheme without a usual port needs one";

  // User information, decoded, split at its first ":"; never written back.
  const auto login = parseUrl("http://us%65r:p%40ss:w@d@proxy.campus.edu:3128");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "user");
  EXPECT_EQ(login->password, "p@ss:w@d");
  EXPECT_EQ(login->host, "proxy.campus.edu");
  EXPECT_EQ(formatUrl(*login), "http://proxy.campus.edu:3128/");
  const auto userOnly = parseUrl("http://user@proxy:3128");
  ASSERT_TRUE(userOnly);
  EXPECT_EQ(userOnly->username, "user");
  EXPECT_EQ(userOnly->password, "");
  EXPECT_FALSE(parseUrl("http://proxy:3128")->username);
  for (const char* bad : {"http://a%zz@proxy:3128", "http://a:b%4@proxy:3128"}) EXPECT_FALSE(parseUrl(bad)) << bad;
  EXPECT_EQ(formatUrl(*parseUrl("https://[::1]:443/a")), "https://[::1]/a");
  EXPECT_EQ(formatUrl(*parseUrl("https://[::1]:8443/a")), "https://[::1]:8443/a");
}

TEST(ResolveReference, FollowsTheUsualRules) {
  const Url base = *parseUrl("https://c.example.edu:8443/api/v1/ip?x=1");
  const std::pair<const char*, const char*> cases[] = {
      {"/other", "https://c.example.edu:8443/other"},
      {"next", "https://c.example.edu:8443/api/v1/next"},
      {"../up?y=2", "https://c.example.edu:8443/api/up?y=2"},
      {"../../../../top", "https://c.example.edu:8443/top"},
      {"./same/./x/../y", "https://c.example.edu:8443/api/v1/same/y"},
      {"?q=3", "https://c.example.edu:8443/api/v1/ip?q=3"},
      {"#frag", "https://c.example.edu:8443/api/v1/ip?x=1"},
      {"//mirror.example.edu/p", "https://mirror.example.edu/p"},
      {"http://plain.example.edu:8080/p", "http://plain.example.edu:8080/p"},
      {"HTTPS://Upper.Example.EDU", "https://upper.example.edu/"},
  };
  for (const auto& [reference, expected] : cases) {
    const auto url = resolveReference(base, reference);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(formatUrl(*url), expected) << reference;
  }
  EXPECT_FALSE(resolveReference(base, "https://[bad/"));
}

// ---- proxy choice -----------------------------------------------------

TEST(ProxyFor, ReadsTheSettingAndKeepsLoopbackDirect) {
  const auto target = *parseUrl("https://c.example.edu/api/ip");
  const auto proxy = proxyFor(target, {.httpsProxy = "http://proxy.campus.edu:3128", .noProxy = ""});
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.campus.edu");
  EXPECT_EQ(proxy->port, 3128);

  const auto bare = proxyFor(target, {.httpsProxy = "proxy.campus.edu:8080", .noProxy = ""});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "http");
  EXPECT_EQ(bare->port, 8080);

  EXPECT_FALSE(proxyFor(target, {.httpsProxy = "", .noProxy = ""}));
  EXPECT_FALSE(proxyFor(target, {.httpsProxy = "http://[::1", .noProxy = ""})) << "not a URL: ignored";
  EXPECT_FALSE(proxyFor(target, {.httpsProxy = "::not a url::", .noProxy = ""}));
  for (const char* local : {"https://localhost:8443/", "https://127.0.0.1/", "https://127.8.9.10/", "https://[::1]/",
                            "https://[::ffff:127.0.0.1]/", "https://app.localhost/"})
    EXPECT_FALSE(proxyFor(*parseUrl(local), {.httpsProxy = "http://proxy:3128", .noProxy = ""})) << local;
  // Plain-HTTP hops (after a redirect) are not for the HTTPS proxy.
  EXPECT_FALSE(proxyFor(*parseUrl("http://c.example.edu/"), {.httpsProxy = "http://proxy:3128", .noProxy = ""}));
}

TEST(BypassesProxy, MatchesTheNoProxyList) {
  struct Case {
    const char* url;
    const char* noProxy;
    bool direct;
  } cases[] = {
      {"https://c.campus.edu/", "campus.edu", true},
      {"https://campus.edu/", "campus.edu", true},
      {"https://c.campus.edu/", ".campus.edu", true},
      {"https://campus.edu/", ".campus.edu", false},
      {"https://c.campus.edu/", "*.campus.edu", true},
      {"https://notcampus.edu/", "campus.edu", false},
      {"https://C.Campus.EDU/", " other.org , CAMPUS.edu ", true},
      {"https://c.campus.edu:8443/", "c.campus.edu:8443", true},
      {"https://c.campus.edu/", "c.campus.edu:8443", false},
      {"https://10.1.2.3/", "10.1.2.3", true},
      {"https://10.1.2.3:8443/", "10.1.2.3:8443", true},
      {"https://10.1.2.3/", "10.1.2.3:8443", false},
      {"https://10.1.2.3/", "10.0.0.0/8", true},
      {"https://11.1.2.3/", "10.0.0.0/8", false},
      {"https://[2001:db8::5]/", "2001:db8::/32", true},
      {"https://[2001:db8::5]:8443/", "[2001:db8::5]:8443", true},
      {"https://c.campus.edu/", "10.0.0.0/8", false},
      {"https://anything.org/", "*", true},
      {"https://anything.org/", ",,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypassesProxy(*parseUrl(c.url), c.noProxy), c.direct) << c.url << " / " << c.noProxy;
}

// ---- the public-address reader ---------------------------------------

TEST(ReadPublicAddress, TakesTheIpMemberOfTheFirstObject) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ip":"203.0.113.7"})", "203.0.113.7"},
      {" \t\r\n{\"ip\":\"203.0.113.7\"}", "203.0.113.7"},
      {R"({"IP":"2001:db8::1"})", "2001:db8::1"},
      {R"({"ip":"a","iP":"b","x":{"ip":1,"y":[1,{"ip":[]}]},"Ip":"c"})", "c"},
      {R"({"ip":"a","ip":null})", "a"},
      {R"({"ip":null})", ""},
      {R"({"ip":"203.0.113.7"} not json after it)", "203.0.113.7"},
      {R"({"ip":" \u0032\u00e9 "})", " 2\xc3\xa9 "},
      {R"({"other":"203.0.113.7"})", ""},
      {R"({"ip":17})", ""},
      {R"({"ip":true})", ""},
      {R"({"ip":["203.0.113.7"]})", ""},
      {R"({"ip":{"v":"203.0.113.7"}})", ""},
      {R"({"ip":"a","ip":0})", ""},
      {R"(["ip","203.0.113.7"])", ""},
      {R"("203.0.113.7")", ""},
      {"", ""},
      {"   ", ""},
      {"ip=203.0.113.7", ""},
      {R"({"ip":"203.0.113.7")", ""},
      {R"({"ip":"203.0.113.7",})", ""},
      {"\xef\xbb\xbf{\"ip\":\"203.0.113.7\"}", ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(readPublicAddress(body), expected) << body;
}

TEST(ReadPublicAddress, OtherMembersNeedOnlyBeJson) {
  const std::string ip = R"("ip":"203.0.113.7")";
  const std::pair<std::string, std::string> cases[] = {
      // Text no decoder would take, and numbers no machine type holds, in
      // members that are skipped: the address is still read.
      {"{\"x\":\"\xff\xfe\",\"y\":\"\xc0\xaf\xed\xa0\x80\"," + ip + "}", "203.0.113.7"},
      {R"({"x":"\ud800",)" + ip + "}", "203.0.113.7"},
      {R"({"x":"\udc00\ud800x\ud800\u0041",)" + ip + "}", "203.0.113.7"},
      {R"({"n":1e400,"m":-1e-400,"k":123456789012345678901234567890123,)" + ip + "}", "203.0.113.7"},
      {"{\"\xff\":1,\"\\udfff\":2," + ip + "}", "203.0.113.7"},
      {"{\"x\":{\"y\":[\"\xff\",1E+999,{\"z\":\"\\udfff\"},[],{}]}," + ip + ",\"w\":-0.5e-3}", "203.0.113.7"},
      {"{" + ip + ",\"after\":\"\xff\",\"n\":9e99999}", "203.0.113.7"},
      {std::string("{\"deep\":") + std::string(5000, '[') + std::string(5000, ']') + "," + ip + "}", "203.0.113.7"},
      // Escapes are resolved in member names too.
      {R"({"\u0069P":"203.0.113.8"})", "203.0.113.8"},
      {R"({"ip":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      // The address as decoded: a stray byte, and a surrogate escape that is
      // not half of a pair, each read as U+FFFD.
      {"{\"ip\":\"198.51.100.1\xff\"}", "198.51.100.1\xEF\xBF\xBD"},
      {"{\"ip\":\"\xe4\xb8 \xed\xa0\x80 \xc0\xaf \xe7\xbd\x91\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xe7\xbd\x91"},
      {R"({"ip":"198.51.100.1\ud800"})", "198.51.100.1\xEF\xBF\xBD"},
      {R"({"ip":"a\udc00"})", "a\xEF\xBF\xBD"},
      {R"({"ip":"\ud800\u0041\ud800x\ud800\ud800\ude00"})", "\xEF\xBF\xBD" "A\xEF\xBF\xBDx\xEF\xBF\xBD\xf0\x90\x88\x80"},
      {R"({"ip":"\udc00\ud800\n"})", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      // An escape's output never completes a stray byte before it.
      {"{\"ip\":\"\xc3\\u00a9\"}", "\xEF\xBF\xBD\xc2\xa9"},
      // Syntax is still required of every member.
      {R"({"x":01,)" + ip + "}", ""},
      {R"({"x":1.,)" + ip + "}", ""},
      {R"({"x":-,)" + ip + "}", ""},
      {R"({"x":1e,)" + ip + "}", ""},
      {R"({"x":"\q",)" + ip + "}", ""},
      {R"({"x":"\u12g4",)" + ip + "}", ""},
      {"{\"x\":\"tab\there\"," + ip + "}", ""},
      {R"({"x":[1,],)" + ip + "}", ""},
      {R"({"x":{"a":1,},)" + ip + "}", ""},
      {R"({"x":{"a"},)" + ip + "}", ""},
      {R"({"x":tru,)" + ip + "}", ""},
      {R"({"x":[1 2],)" + ip + "}", ""},
      {R"({"x":NaN,)" + ip + "}", ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(readPublicAddress(body), expected) << body;
}

TEST(ReadPublicAddress, StopsAtTheClosingBrace) {
  // One byte per read, and a source that fails the test if asked for
  // anything past the object: the reader must not wait for more.
  const std::string object = R"({"ip":"198.51.100.1","n":{"a":[1,2]}})";
  std::size_t pos = 0;
  const std::string ip = readPublicAddress([&](char* buffer, std::size_t) -> std::ptrdiff_t {
    if (pos >= object.size()) {
      ADD_FAILURE() << "read past the object";
      return 0;
    }
    buffer[0] = object[pos++];
    return 1;
  });
  EXPECT_EQ(ip, "198.51.100.1");
  EXPECT_EQ(pos, object.size());
}

TEST(ReadPublicAddress, GivesUpOnAnEndlessAnswer) {
  std::size_t served = 0;
  const std::string ip = readPublicAddress([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
    if (served == 0) {
      buffer[0] = '{', buffer[1] = '"';
      served = 2;
      return 2;
    }
    std::fill(buffer, buffer + size, 'a');
    served += size;
    return static_cast<std::ptrdiff_t>(size);
  });
  EXPECT_EQ(ip, "");
  EXPECT_LE(served, kMaxAddressAnswer);
}

// ---- against the peers -----------------------------------------------

TEST(ProxyFor, TakesSocksProxies) {
  const auto target = *parseUrl("https://c.example.edu/api/ip");
  for (const char* setting : {"socks5://127.0.0.1:1081", "socks5h://127.0.0.1:1081", "SOCKS5H://127.0.0.1:1081"}) {
    const auto proxy = proxyFor(target, {.httpsProxy = setting, .noProxy = ""});
    ASSERT_TRUE(proxy) << setting;
    EXPECT_EQ(proxy->port, 1081) << setting;
  }
  const auto usual = proxyFor(target, {.httpsProxy = "socks5h://socks.campus.edu", .noProxy = ""});
  ASSERT_TRUE(usual);
  EXPECT_EQ(usual->scheme, "socks5h");
  EXPECT_EQ(usual->port, 1080) << "the usual SOCKS port when none is given";
}

// Wine's WinHTTP stands in for Windows' own in these tests, and falls short of
// it in one place (the proxy's login).
bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Every exchange runs against both nginx ports: the one offering HTTP/2
// (the Windows client still speaks HTTP/1.1 there) and the HTTP/1.1 one.
class Exchange : public ::testing::TestWithParam<bool> {
 protected:
  int port() const { return GetParam() ? httpsPeers().httpsPort : httpsPeers().http1Port; }
  std::string base(const std::string& prefix = "") const { return httpsPeers().base(port(), prefix); }
  static ProxySettings direct() { return {}; }

  std::string submit(const std::string& baseUrl, const ClientData& data, const ProxySettings& proxy = {},
                     std::chrono::milliseconds limit = kReportLimit) {
    CapturedOutput out;
    submitReport(data, baseUrl, limit, proxy, out);
    return out.text();
  }
};

INSTANTIATE_TEST_SUITE_P(Ports, Exchange, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "http2_offered" : "http1_only"; });

const std::string kUpload = "正在上报至服务器...\n";
const std::string kSuccess = "上报成功！感谢您的配合。\n";
const std::string kTransportFailure = "上报失败: 连接服务器错误 (";

ClientData sampleReport() {
  return ClientData{.School = "测试大学 \"<&>\"",
                    .LocalIP = "10.0.0.5",
                    .PublicIP = "203.0.113.7",
                    .ConfiguredDNS = "10.0.0.1, 10.0.0.2",
                    .InterfacesInfo = "以太网: 10.0.0.5\n",
                    .Routes = "0.0.0.0/0 via 10.0.0.1\r\n",
                    .OutboundIF = "以太网 (10.0.0.5)",
                    .C4Result = "112.0.0.139 (移动)"};
}

TEST_P(Exchange, PublicAddressAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1"},
      {"gz", "198.51.100.20"},
      {"plain", "198.51.100.21"},
      {"upper", "198.51.100.22"},
      {"trailing", "198.51.100.23"},
      {"several", "198.51.100.24"},
      {"escaped", "198.51.100.25 "},
      {"redirected", "198.51.100.21"},
      {"stray", "198.51.100.1\xEF\xBF\xBD"},     // a byte outside UTF-8, read as U+FFFD
      {"lonehalf", "198.51.100.1\xEF\xBF\xBD"},  // so is a lone surrogate escape
      {"multigz", "198.51.100.50"},              // two gzip members, one body
      {"hop9", "198.51.100.40"},
      {"slow", "198.51.100.31"},  // the body stays open after the brace
      {"missing", ""},
      {"null", ""},
      {"number", ""},
      {"list", ""},
      {"empty", ""},
      {"notjson", ""},
      {"bom", ""},
      {"status201", ""},
      {"emptylocation", ""},
      {"nolocation", ""},
      {"hop10", ""},
  };
  for (const auto& [prefix, expected] : cases)
    EXPECT_EQ(getPublicIP(base(prefix), 4s, direct()), expected) << "/" << prefix << "/api/ip";
}

TEST_P(Exchange, GzipAnswersAreDecoded) {
  const std::size_t before = countOf(httpsPeers().log("gzip.log"), "gzip=");
  EXPECT_EQ(getPublicIP(base("gz"), 4s, direct()), "198.51.100.20");
  const std::string log =
      httpsPeers().logOnce("gzip.log", [&](const std::string& text) { return countOf(text, "gzip=") > before; });
  EXPECT_GT(countOf(log, "gzip="), before);
  EXPECT_EQ(countOf(log, "gzip=-"), 0u) << "the answer went out uncompressed:\n" << log;
}

TEST_P(Exchange, ReportOutcomes) {
  const std::string big = "first line of a long answer\n" + std::string(kShownFailureBody - 28, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"", kSuccess},
      {"s200", kSuccess},
      {"s201", "上报失败, 服务端返回异常状态码: 201, 信息: created\n"},
      {"s204", "上报失败, 服务端返回异常状态码: 204, 信息: \n"},
      {"refused", "上报失败, 服务端返回异常状态码: 500, 信息: line one\nline two\n"},
      {"big", "上报失败, 服务端返回异常状态码: 503, 信息: " + big + "\n"},
      {"r302", kSuccess},
      {"r307", kSuccess},
      // The limit's error names the last redirect as the server wrote it.
      {"loop", kTransportFailure + "Post \"/loop\": stopped after 10 redirects)\n"},
  };
  for (const auto& [prefix, outcome] : cases) EXPECT_EQ(submit(base(prefix), sampleReport()), kUpload + outcome) << prefix;
}

// What nginx writes for a body under log_format escape=json.
std::string loggedForm(const std::string& text) {
  std::string logged;
  for (const char c : text) {
    if (c == '"' || c == '\\') logged += '\\';
    logged += c;
  }
  return logged;
}

TEST_P(Exchange, ReportBodyArrivesAsTheJsonForm) {
  const std::string json = toJson(sampleReport());
  ASSERT_EQ(submit(base(), sampleReport()), kUpload + kSuccess);
  const std::string expected =
      " POST /api/client_submit|application/json|" + std::to_string(json.size()) + "|||" + loggedForm(json) + "\n";
  const std::string log = httpsPeers().logWith("received.log", expected);
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_P(Exchange, RedirectedReports) {
  const std::string json = toJson(sampleReport());
  const std::string length = std::to_string(json.size());
  const std::string from = base();
  // method, path | type | length | referer | transfer coding | body
  const std::pair<const char*, std::string> cases[] = {
      {"r302", " GET /rec/302|||" + from + "r302/api/client_submit||\n"},
      {"r303", " GET /rec/303|||" + from + "r303/api/client_submit||\n"},
      {"r307", " POST /rec/307|application/json|" + length + "|" + from + "r307/api/client_submit||" + loggedForm(json) + "\n"},
      {"r308", " POST /rec/308|application/json|" + length + "|" + from + "r308/api/client_submit||" + loggedForm(json) + "\n"},
      // Once a hop has dropped the body, no later one carries it or its type.
      {"r302r307", " GET /rec/302307|||" + from + "r302r307/next||\n"},
  };
  for (const auto& [prefix, logged] : cases) {
    ASSERT_EQ(submit(base(prefix), sampleReport()), kUpload + kSuccess) << prefix;
    const std::string log = httpsPeers().logWith("received.log", logged);
    EXPECT_NE(log.find(logged), std::string::npos) << prefix << ":\n" << log;
  }
}

TEST_P(Exchange, NoRefererWhenLeavingHttps) {
  ASSERT_EQ(submit(base("tohttp"), sampleReport()), kUpload + kSuccess);
  const std::string log = httpsPeers().logWith("plain.log", "POST /rec/plain|application/json|");
  EXPECT_NE(log.find("POST /rec/plain|application/json|"), std::string::npos) << log;
  EXPECT_EQ(log.find("tohttp/api/client_submit"), std::string::npos) << "Referer leaked:\n" << log;
}

TEST_P(Exchange, TenthRedirectFailsTheExchange) {
  // /hop10/api/ip redirects ten times, /hop9/api/ip nine.
  HttpRequest get;
  get.method = "GET";
  get.url = base() + "hop10/api/ip";
  const HttpOutcome outcome = httpExchange(get);
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(outcome.error, "Get \"" + base() + "hop0/api/ip\": stopped after 10 redirects");
  get.url = base() + "hop9/api/ip";
  const HttpOutcome nine = httpExchange(get);
  ASSERT_TRUE(nine.response) << nine.error;
  EXPECT_EQ(nine.response->status, 200);
  EXPECT_EQ(nine.response->url, base() + "hop0/api/ip");
}

TEST_P(Exchange, UntrustedCertificateFails) {
  const std::string rogue = httpsPeers().base(httpsPeers().roguePort);
  EXPECT_EQ(getPublicIP(rogue, 4s, direct()), "");
  const std::string out = submit(rogue, sampleReport());
  const std::string prefix = kUpload + kTransportFailure + "Post \"" + rogue + "api/client_submit\": ";
  ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;
}

TEST_P(Exchange, SilentServerRunsIntoTheLimit) {
  testing_support::SilentServer silent;
  const std::string url = "https://localhost:" + std::to_string(silent.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getPublicIP(url, 1500ms, direct()), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // Ended by our limit, well before the client's own 10 s TLS bound.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);

  const std::string out = submit(url, sampleReport(), {}, 1500ms);
  const std::string prefix = kUpload + kTransportFailure + "Post \"" + url + "api/client_submit\": ";
  ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
  EXPECT_NE(out.find("time limit of 1500 ms"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(")\n")) << out;
}

TEST_P(Exchange, AHandshakeThatDripsInRunsIntoTheClientsBounds) {
  // Each piece of the server's side comes well within the 2 s a step may
  // wait, but the handshake as a whole takes several seconds: more than the
  // connection and handshake bounds together (3 s). The server's side of the
  // handshake is 850 to 1000 bytes; in 100-byte pieces that is over 4 s,
  // clear of the bound whatever the certificates' exact sizes (200-byte
  // pieces could end it right at 3 s).
  testing_support::SlowRelay relay(port(), 100, 450ms);
  HttpRequest get;
  get.method = "GET";
  get.url = "https://localhost:" + std::to_string(relay.port()) + "/api/ip";
  get.connectTimeout = 1s;
  get.tlsTimeout = 2s;
  const HttpOutcome outcome = httpExchange(get);
  EXPECT_FALSE(outcome.response) << "a handshake longer than its bound was let through";
  const std::string prefix = "Get \"" + get.url + "\": ";
  EXPECT_EQ(outcome.error.substr(0, prefix.size()), prefix) << outcome.error;
#ifdef _WIN32
  EXPECT_NE(outcome.error.find("TLS handshake"), std::string::npos) << outcome.error;
#endif

  // The same relay with room enough: the exchange goes through.
  get.connectTimeout = 30s;
  get.tlsTimeout = 30s;
  const HttpOutcome roomy = httpExchange(get);
  ASSERT_TRUE(roomy.response) << roomy.error;
  EXPECT_EQ(roomy.response->status, 200);
}

TEST_P(Exchange, ThroughTheProxy) {
  const auto& peers = httpsPeers();
  const std::string target = "https://" + peers.proxiedHost + ":" + std::to_string(port()) + "/";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(peers.proxyPort);
  const std::string connect = "CONNECT " + peers.proxiedHost + ":" + std::to_string(port());

  std::size_t tunnels = countOf(peers.log("tinyproxy.log"), connect);
  EXPECT_EQ(getPublicIP(target, 4s, {.httpsProxy = proxy, .noProxy = ""}), "127.0.0.1");
  EXPECT_EQ(countOf(peers.log("tinyproxy.log"), connect), tunnels + 1) << "the proxy carried no tunnel";
  // The report may travel on the same tunnel.
  EXPECT_EQ(submit(target, sampleReport(), {.httpsProxy = proxy, .noProxy = "example.org"}), kUpload + kSuccess);
  EXPECT_NE(peers.logWith("received.log", " POST /api/client_submit|").find(" POST /api/client_submit|"),
            std::string::npos);

  tunnels = countOf(peers.log("tinyproxy.log"), connect);
  EXPECT_EQ(getPublicIP(target, 4s, {.httpsProxy = proxy, .noProxy = "example.org, " + peers.proxiedHost}), "127.0.0.1");
  EXPECT_EQ(getPublicIP(target, 4s, {.httpsProxy = "not a url at all", .noProxy = ""}), "127.0.0.1");
  EXPECT_EQ(countOf(peers.log("tinyproxy.log"), connect), tunnels) << "NO_PROXY or an invalid setting was not honoured";

  // Nothing listens on port 1.
  const ProxySettings unreachable{.httpsProxy = "http://127.0.0.1:1", .noProxy = ""};
  EXPECT_EQ(getPublicIP(target, 4s, unreachable), "");
  const std::string out = submit(target, sampleReport(), unreachable);
  EXPECT_EQ(out.substr(0, (kUpload + kTransportFailure + "Post \"" + target).size()),
            kUpload + kTransportFailure + "Post \"" + target)
      << out;
  EXPECT_NE(out.find("proxy"), std::string::npos) << out;
}

TEST_P(Exchange, ThroughAProxyThatAsksForALogin) {
  const auto& peers = httpsPeers();
  const std::string target = "https://" + peers.proxiedHost + ":" + std::to_string(port()) + "/";
  const std::string at = "@127.0.0.1:" + std::to_string(peers.authProxyPort);
  const std::string connect = "CONNECT " + peers.proxiedHost + ":" + std::to_string(port());
  // The login goes with the CONNECT; "%63" is a "c" written as an escape.
  const std::size_t before = countOf(peers.log("tinyproxy-auth.log"), connect);
  for (const std::string login : {"netcheck:s3cret-pw", "net%63heck:s3cret-pw"}) {
    const ProxySettings proxy{.httpsProxy = "http://" + login + at, .noProxy = ""};
    const std::string ip = getPublicIP(target, 4s, proxy);
    const std::string out = submit(target, sampleReport(), proxy);
    if (underWine()) {
      // Wine's WinHTTP sends no login with a CONNECT, and when the proxy
      // asks for one it goes on to the handshake instead of answering: the
      // exchange fails there, and its text must still keep the password.
      EXPECT_EQ(ip, "");
      EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(ip, "127.0.0.1") << login;
    EXPECT_EQ(out, kUpload + kSuccess) << login;
  }
  EXPECT_GT(countOf(peers.log("tinyproxy-auth.log"), connect), before);

  // Refused without the login or with a wrong one, and whatever the text
  // says, it never shows the password.
  for (const std::string login : {"", "netcheck:wrong-pw@", "netcheck@"}) {
    SCOPED_TRACE(login);
    const ProxySettings proxy{.httpsProxy = "http://" + login + at.substr(1), .noProxy = ""};
    EXPECT_EQ(getPublicIP(target, 4s, proxy), "");
    const std::string out = submit(target, sampleReport(), proxy);
    const std::string prefix = kUpload + kTransportFailure + "Post \"" + target + "api/client_submit\": ";
    EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
    EXPECT_EQ(out.find("wrong-pw"), std::string::npos) << out;
  }
  const ProxySettings unreachable{.httpsProxy = "http://netcheck:s3cret-pw@127.0.0.1:1", .noProxy = ""};
  const std::string out = submit(target, sampleReport(), unreachable);
  EXPECT_NE(out.find("proxy"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
}

TEST_P(Exchange, ThroughASocksProxy) {
  const auto& peers = httpsPeers();
  const std::string target = "https://" + peers.proxiedHost + ":" + std::to_string(port()) + "/";
  const std::string connected = "connected to " + peers.proxiedHost + ":" + std::to_string(port());
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    const ProxySettings socks{.httpsProxy = scheme + "://127.0.0.1:" + std::to_string(peers.socksPort), .noProxy = ""};
    const std::size_t before = countOf(peers.log("microsocks.log"), connected);
    const std::string ip = getPublicIP(target, 4s, socks);
    const std::string out = submit(target, sampleReport(), socks);
#ifdef _WIN32
    // WinHTTP has no SOCKS client: the exchange fails and says why.
    EXPECT_EQ(ip, "");
    const std::string prefix = kUpload + kTransportFailure + "Post \"" + target + "api/client_submit\": ";
    ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
    EXPECT_NE(out.find("cannot use a \"" + scheme + "\" proxy"), std::string::npos) << out;
    EXPECT_EQ(countOf(peers.log("microsocks.log"), connected), before);
#else
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(out, kUpload + kSuccess);
    EXPECT_GT(countOf(peers.log("microsocks.log"), connected), before) << "the SOCKS proxy carried nothing";
#endif
  }
}

}  // namespace
}  // namespace netcheck
