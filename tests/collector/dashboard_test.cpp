// The dashboard's server side: the login, the queries behind the pages (on
// real SQLite and a real PostgreSQL, since the SQL differs), the streamed
// export, /healthz and /metrics. The pages themselves are walked in Chromium
// by tests/dashboard/dashboard_test.mjs.
#include <gtest/gtest.h>

#include <cctype>
#include <libpq-fe.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <regex>
#include <thread>

#include "ingest/api.h"
#include "dashboard/auth.h"
#include "dashboard/routes.h"
#include "dashboard/export.h"
#include "http_client.h"
#include "pg_cluster.h"
#include "server_fixture.h"
#include "temp_folder.h"
#include "report.h"
#include "http/server.h"

namespace collector {
namespace {

// ---- pure pieces -------------------------------------------------------------

TEST(Export, CsvFieldsQuoteWhatNeedsItAndDisarmFormulas) {
  const std::pair<std::string, std::string> cases[] = {
      {"清华大学", "清华大学"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"line1\r\nline2", "\"line1\r\nline2\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"a=b", "a=b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csvField(in), out) << in;
}

TEST(Export, LinesCarryEveryColumn) {
  ReportRecord r;
  r.id = 42;
  r.receivedAtMs = 1767225600123;  // 2026-01-01T00:00:00.123Z
  r.clientAddress = "203.0.113.9";
  r.values = {"学校, 一", "10.0.0.2", "203.0.113.9", "10.0.0.1", "eth0", "0.0.0.0 10.0.0.1\n", "eth0 (10.0.0.2)",
              "221.0.0.130 (联通)"};
  r.answers = {{"221.0.0.130", "联通"}};
  r.publicCarrier = "电信";
  r.probeServer = "10.0.0.1";
  r.probeOutcome = "ok";
  r.egressMatch = "no";
  EXPECT_TRUE(csvHeader().starts_with("\xEF\xBB\xBFid,received_at,client_ip,school,"));
  EXPECT_TRUE(csvHeader().ends_with(",c4_result,probe_failed,public_carrier,probe_server,probe_outcome,egress_match\r\n"));
  EXPECT_EQ(csvLine(r),
            "42,2026-01-01T00:00:00.123Z,203.0.113.9,\"学校, 一\",10.0.0.2,203.0.113.9,10.0.0.1,eth0,"
            "\"0.0.0.0 10.0.0.1\n\",eth0 (10.0.0.2),221.0.0.130 (联通),0,电信,10.0.0.1,ok,no\r\n");
  EXPECT_EQ(jsonLine(r),
            "{\"id\":42,\"received_at\":\"2026-01-01T00:00:00.123Z\",\"client_ip\":\"203.0.113.9\","
            "\"school\":\"学校, 一\",\"local_ip\":\"10.0.0.2\",\"public_ip\":\"203.0.113.9\","
            "\"configured_dns\":\"10.0.0.1\",\"interfaces_info\":\"eth0\",\"routes\":\"0.0.0.0 10.0.0.1\\n\","
            "\"outbound_if\":\"eth0 (10.0.0.2)\",\"c4_result\":\"221.0.0.130 (联通)\",\"probe_failed\":false,"
            "\"public_carrier\":\"电信\",\"probe_server\":\"10.0.0.1\",\"probe_outcome\":\"ok\",\"egress_match\":\"no\","
            "\"answers\":[{\"address\":\"221.0.0.130\",\"carrier\":\"联通\"}]}\n");
}

TEST(Export, RedactionCutsAddressesToTheirNetworks) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.9", "203.0.113.0/24"},
      {"10.0.0.255", "10.0.0.0/24"},
      {"::ffff:198.51.100.7", "198.51.100.0/24"},  // mapped: cut as IPv4
      {"2001:db8:1234:5678::9", "2001:db8:1234::/48"},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::/48"},
      {"2001:DB8:0:1::1", "2001:db8::/48"},
      {"::1", "::/48"},
      // Nothing that cannot be cut is passed on.
      {"", ""},
      {"fe80::1%eth0", ""},
      {"203.0.113.7, 10.0.0.1", ""},
      {"203.0.113.7/32", ""},
      {" 203.0.113.7", ""},
      {"not an address 203.0.113.7", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactedAddress(in), out) << in;

  ReportRecord r;
  r.clientAddress = "2001:db8:aa:bb::1";
  r.values = {"学校", "10.1.2.3", "203.0.113.9", "10.0.0.1", "eth0|10.1.2.3|10.0.0.1", "", "eth0 (10.1.2.3)", ""};
  redact(r);
  EXPECT_EQ(r.clientAddress, "2001:db8:aa::/48");
  EXPECT_EQ(r.values[1], "10.1.2.0/24");
  EXPECT_EQ(r.values[2], "203.0.113.0/24");
  // The other members are cut wherever an address stands in them.
  EXPECT_EQ(r.values[3], "10.0.0.0/24");
  EXPECT_EQ(r.values[4], "eth0|10.1.2.0/24|10.0.0.0/24");
  EXPECT_EQ(r.values[6], "eth0 (10.1.2.0/24)");
}

TEST(Dashboard, QueryParametersAndFilters) {
  const auto q = queryParameters("/x?school=%E6%B8%85%E5%8D%8E+%E5%A4%A7&from=10&to=20&carrier=%E8%81%94%E9%80%9A"
                                 "&failed=1&bad=%zz&empty");
  EXPECT_EQ(q.at("school"), "清华 大");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(q.at("empty"), "");
  const auto f = filterOf(q);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->school, "清华 大");
  EXPECT_EQ(f->fromMs, 10);
  EXPECT_EQ(f->toMs, 20);
  EXPECT_EQ(f->carrier, "联通");
  EXPECT_EQ(f->probeFailed, true);
  for (const char* bad : {"/x?from=abc", "/x?to=1e3", "/x?failed=yes", "/x?from=99999999999999999999"})
    EXPECT_FALSE(filterOf(queryParameters(bad))) << bad;
}

TEST(Auth, TokenSessionsAndCookies) {
  const test::TempFolder dir("collector-auth");
  const std::string file = dir.file("reports.db");
  auto store = openStore({file, true, 1});
  Auth off(std::nullopt, std::chrono::hours(1), *store);
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.tokenMatches(""));
  Auth auth(std::string("s3cret-token"), std::chrono::hours(1), *store);
  EXPECT_TRUE(auth.tokenMatches("s3cret-token"));
  for (const char* wrong : {"", "s3cret-toke", "s3cret-tokenx", "S3cret-token"}) EXPECT_FALSE(auth.tokenMatches(wrong));
  const std::string session = auth.startSession();
  EXPECT_EQ(session.size(), 64u);
  const std::string other = auth.startSession();
  EXPECT_NE(session, other);
  EXPECT_TRUE(auth.sessionValid(session));
  EXPECT_FALSE(auth.sessionValid(session.substr(1)));
  EXPECT_FALSE(auth.sessionValid(""));
  // The table holds digests only: the cookie value itself is nowhere in it.
  int rows = 0;
  store->query("SELECT token_sha256 FROM dashboard_sessions", {}, [&](const SqlRow& row) {
    ++rows;
    EXPECT_EQ(row[0].size(), 64u);
    EXPECT_NE(row[0], session);
    EXPECT_NE(row[0], other);
  });
  EXPECT_EQ(rows, 2);
  auth.endSession(session);
  EXPECT_FALSE(auth.sessionValid(session));
  Auth expired(std::string("t"), std::chrono::seconds(0), *store);
  EXPECT_FALSE(expired.sessionValid(expired.startSession()));
  // A restart (a new store and Auth on the same file) keeps the other session.
  store->close();
  store.reset();
  store = openStore({file, true, 1});
  Auth restarted(std::string("s3cret-token"), std::chrono::hours(1), *store);
  EXPECT_TRUE(restarted.sessionValid(other));
  EXPECT_FALSE(restarted.sessionValid(session));
  store->close();
  store.reset();

  EXPECT_EQ(cookieValue("a=1; netcheck_session=abc; b=2", "netcheck_session"), "abc");
  EXPECT_EQ(cookieValue("xnetcheck_session=abc", "netcheck_session"), std::nullopt);
  EXPECT_EQ(sessionCookie("v", true, std::chrono::seconds(60)),
            "netcheck_session=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(sessionCookie("v", false, std::chrono::seconds(60)).find("Secure"), std::string::npos);
}

// ---- the server on loopback ------------------------------------------------------

using Answer = test::FetchAnswer;
using test::fetch;

std::string headerOf(const Answer& a, const std::string& name) {
  const auto at = a.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + 4 + name.size();
  return a.head.substr(start, a.head.find("\r\n", start) - start);
}

netcheck::ClientData reportOf(const std::string& school, const std::string& publicIp, const std::string& c4,
                              const std::string& dns = "10.0.0.1, 114.114.114.114") {
  return {school, "10.0.0.5", publicIp, dns, "以太网", "0.0.0.0 0.0.0.0 10.0.0.1", "以太网 (10.0.0.5)", c4};
}

enum class Backend { sqlite, postgresql };
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "sqlite" : "postgresql"); }

// Without carrier prefixes (unless a test sets prefixes_) every public
// address is 未知.
class DashboardServer : public test::ServerFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  static inline std::unique_ptr<test::PgCluster> cluster_;
  static inline int databases_ = 0;
  static void TearDownTestSuite() { cluster_.reset(); }

  DashboardServer() : ServerFixture("collector-dash") {}

  std::string cookie_;

  void SetUp() override {
    ServerFixture::SetUp();
    settings_.adminToken = "the-admin-token";
    if (GetParam() == Backend::postgresql) {
      if (!cluster_) cluster_ = std::make_unique<test::PgCluster>();
      database_ = cluster_->newDatabase("dash" + std::to_string(++databases_));
    }
  }

  void submit(const netcheck::ClientData& data) { ASSERT_EQ(test::post(port_, netcheck::toJson(data)).status, 200); }

  void login() {
    const Answer a = fetch(port_, "POST", "/dashboard/login", "Authorization: Bearer the-admin-token\r\n");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string setCookie = headerOf(a, "Set-Cookie");
    cookie_ = setCookie.substr(0, setCookie.find(';'));
  }

  Answer get(const std::string& target) { return fetch(port_, "GET", target, "Cookie: " + cookie_ + "\r\n"); }
  nlohmann::json getJson(const std::string& target) {
    const Answer a = get(target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return nlohmann::json::parse(a.body);
  }
};

TEST_P(DashboardServer, LoginGuardsTheDataAndTheExport) {
  startServer();
  for (const char* target : {"/dashboard/api/overview", "/dashboard/api/reports", "/dashboard/export.csv"}) {
    EXPECT_EQ(fetch(port_, "GET", target).status, 401) << target;
    EXPECT_EQ(fetch(port_, "GET", target, "Cookie: netcheck_session=forged\r\n").status, 401) << target;
  }
  for (const char* wrong : {"", "Authorization: Bearer the-admin-tokeN\r\n", "Authorization: Basic dGhlLWFkbWluLXRva2Vu\r\n"}) {
    const Answer a = fetch(port_, "POST", "/dashboard/login", wrong);
    EXPECT_EQ(a.status, 401) << wrong;
    EXPECT_EQ(headerOf(a, "Set-Cookie"), "");
  }
  EXPECT_EQ(fetch(port_, "GET", "/dashboard/login").status, 405);
  login();
  EXPECT_EQ(get("/dashboard/api/overview").status, 200);
  // Behind the TLS-ending proxy the browser is on HTTPS: the cookie says Secure.
  const Answer again = fetch(port_, "POST", "/dashboard/login", "Authorization: Bearer the-admin-token\r\n");
  EXPECT_NE(headerOf(again, "Set-Cookie").find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos);
  EXPECT_EQ(fetch(port_, "POST", "/dashboard/logout", "Cookie: " + cookie_ + "\r\n").status, 200);
  EXPECT_EQ(get("/dashboard/api/overview").status, 401);
  // The page itself is public (it holds no data) and forbids inline script.
  const Answer page = fetch(port_, "GET", "/dashboard/");
  EXPECT_NE(headerOf(page, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  // The agent's endpoints need no login.
  EXPECT_EQ(fetch(port_, "GET", "/api/ip").status, 200);
}

TEST_P(DashboardServer, WithoutATokenTheDashboardSaysItIsOff) {
  settings_.adminToken.clear();
  startServer();
  for (const char* target : {"/dashboard/", "/dashboard/api/overview", "/dashboard/export.csv"}) {
    const Answer a = fetch(port_, "GET", target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_NE(a.body.find("NETCHECK_COLLECTOR_ADMIN_TOKEN"), std::string::npos);
  }
  EXPECT_EQ(fetch(port_, "POST", "/dashboard/login", "Authorization: Bearer \r\n").status, 503);
  EXPECT_EQ(fetch(port_, "GET", "/healthz").status, 200);
}

TEST_P(DashboardServer, PagesCountWhatWasStoredUnderEachFilter) {
  startServer();
  submit(reportOf("清华大学", "203.0.113.1", "166.111.0.61 (教育网), 221.0.0.130 (联通)"));
  submit(reportOf("清华大学", "203.0.113.2", "166.111.0.61 (教育网)", "10.0.0.1"));
  submit(reportOf("清华大学", "203.0.113.2", "解析失败: lookup x on 10.0.0.1:53: no such host"));
  submit(reportOf("北京大学'; DROP TABLE reports;--", "198.51.100.1", "112.0.0.139 (移动)"));
  login();

  const auto o = getJson("/dashboard/api/overview?tz=480");
  EXPECT_EQ(o["reports"], 4);
  EXPECT_EQ(o["failed_probes"], 1);
  EXPECT_EQ(o["carriers"], (nlohmann::json{{"教育网", 2}, {"联通", 1}, {"移动", 1}}));
  EXPECT_EQ(o["carriers_by_school"]["清华大学"], (nlohmann::json{{"教育网", 2}, {"联通", 1}}));
  ASSERT_EQ(o["per_day"].size(), 1u);
  EXPECT_EQ(o["per_day"][0]["reports"], 4);
  EXPECT_EQ(o["per_day"][0]["day"], (unixMillisNow() + 480 * 60000) / 86400000);

  const auto s = getJson("/dashboard/api/schools");
  ASSERT_EQ(s["schools"].size(), 2u);
  const auto& tsinghua = s["schools"][0];
  EXPECT_EQ(tsinghua["school"], "清华大学");
  EXPECT_EQ(tsinghua["reports"], 3);
  EXPECT_EQ(tsinghua["public_addresses"], 2);
  EXPECT_EQ(tsinghua["failed_probes"], 1);
  EXPECT_EQ(tsinghua["dns_servers"], (nlohmann::json{{{"server", "10.0.0.1"}, {"reports", 3}},
                                                     {{"server", "114.114.114.114"}, {"reports", 2}}}));
  EXPECT_EQ(s["schools"][1]["school"], "北京大学'; DROP TABLE reports;--");

  struct Case {
    std::string query;
    std::vector<int> ids;  // newest first
  };
  const std::int64_t now = unixMillisNow();
  const Case cases[] = {
      {"", {4, 3, 2, 1}},
      {"school=%E6%B8%85%E5%8D%8E", {3, 2, 1}},                          // 清华
      {"school=%27%3B%20DROP", {4}},                                     // '; DROP
      {"carrier=%E6%95%99%E8%82%B2%E7%BD%91", {2, 1}},                   // 教育网
      {"failed=1", {3}},
      {"failed=0&carrier=%E7%A7%BB%E5%8A%A8", {4}},                      // 移动
      {"from=" + std::to_string(now + 60000), {}},
      {"from=" + std::to_string(now - 600000) + "&to=" + std::to_string(now + 60000), {4, 3, 2, 1}},
      {"size=2&before=3", {2, 1}},
      {"size=2&after=2", {4, 3}},
      {"size=2&before=4&carrier=%E6%95%99%E8%82%B2%E7%BD%91", {2, 1}},  // 教育网
      {"size=1&after=1&school=%E6%B8%85%E5%8D%8E", {2}},                // 清华
  };
  for (const auto& c : cases) {
    const auto page = getJson("/dashboard/api/reports?" + c.query);
    std::vector<int> ids;
    for (const auto& r : page["reports"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    if (c.query.find("size") == std::string::npos) {
      EXPECT_EQ(page["total"], c.ids.size()) << c.query;
    }
  }
  EXPECT_EQ(get("/dashboard/api/reports?from=soon").status, 400);
  EXPECT_EQ(get("/dashboard/api/reports?size=100000").status, 400);
  EXPECT_EQ(get("/dashboard/api/reports?before=3&after=1").status, 400);
  EXPECT_EQ(get("/dashboard/api/reports?before=x").status, 400);

  const auto detail = getJson("/dashboard/api/report?id=1");
  EXPECT_EQ(detail["school"], "清华大学");
  EXPECT_EQ(detail["routes"], "0.0.0.0 0.0.0.0 10.0.0.1");
  EXPECT_EQ(detail["answers"].size(), 2u);
  // What the collector worked out, without prefix lists: every address 未知.
  EXPECT_EQ(detail["public_carrier"], "未知");
  EXPECT_EQ(detail["probe_server"], "system");
  EXPECT_EQ(detail["probe_outcome"], "ok");
  EXPECT_EQ(detail["egress_match"], "unknown");
  EXPECT_EQ(get("/dashboard/api/report?id=99").status, 404);
}

// Percent-encoded, every byte but ASCII letters and digits.
std::string encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

TEST_P(DashboardServer, SchoolsGroupByTheirKeyAndMergesAreUndone) {
  startServer();
  for (const char* school : {"北京大学", "北京大学", "北京大学 ", "\u3000北京大学", "ＰＫＵ", "pku", "北大", "清华大学"})
    submit(reportOf(school, "203.0.113.1", "221.0.0.130 (联通)"));
  login();
  using Names = std::vector<std::pair<std::string, int>>;
  // key -> (shown name, reports, names as typed)
  const auto schoolTable = [&] {
    std::map<std::string, std::tuple<std::string, int, Names>> out;
    const auto page = getJson("/dashboard/api/schools");
    for (const auto& row : page["schools"]) {
      Names names;
      for (const auto& n : row["names"]) names.emplace_back(n["name"], n["reports"]);
      out[row["school_key"]] = {row["school"], row["reports"], names};
    }
    return out;
  };
  const auto total = [&](const std::string& query) { return getJson("/dashboard/api/reports?" + query)["total"]; };
  using Table = std::map<std::string, std::tuple<std::string, int, Names>>;
  EXPECT_EQ(schoolTable(), (Table{{"北京大学", {"北京大学", 4, {{"北京大学", 2}, {"\u3000北京大学", 1}, {"北京大学 ", 1}}}},
                                  {"pku", {"pku", 2, {{"pku", 1}, {"ＰＫＵ", 1}}}},
                                  {"北大", {"北大", 1, {{"北大", 1}}}},
                                  {"清华大学", {"清华大学", 1, {{"清华大学", 1}}}}}));
  EXPECT_EQ(total("school_key=" + encoded("北京大学")), 4);
  EXPECT_EQ(total("school=" + encoded("ＰＫ")), 2);  // the typed text is folded too

  const auto post = [&](const std::string& target, const std::string& headers) {
    return fetch(port_, "POST", target, headers);
  };
  const std::string session = "Cookie: " + cookie_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string merge = "/dashboard/api/aliases?alias=" + encoded("北大") + "&school=" + encoded("北京大学");
  EXPECT_EQ(post(merge, json).status, 401);     // no session
  EXPECT_EQ(post(merge, session).status, 415);  // what a form on another site could send
  EXPECT_EQ(post(merge, session + "Content-Type: text/plain\r\n").status, 415);
  EXPECT_EQ(get("/dashboard/api/aliases/remove?alias=x").status, 405);
  const Answer merged = post(merge, session + json);
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(nlohmann::json::parse(merged.body)["school"], "北京大学");
  // Typed as seen, full-width: its key is merged, so both spellings follow.
  ASSERT_EQ(post("/dashboard/api/aliases?alias=" + encoded(" ＰＫＵ") + "&school=" + encoded("北京大学"),
                 session + "Content-Type: Application/JSON; charset=utf-8\r\n")
                .status,
            200);
  EXPECT_EQ(schoolTable(),
            (Table{{"北京大学", {"北京大学", 7, {{"北京大学", 2}, {"pku", 1}, {"\u3000北京大学", 1}, {"北京大学 ", 1},
                                               {"北大", 1}, {"ＰＫＵ", 1}}}},
                   {"清华大学", {"清华大学", 1, {{"清华大学", 1}}}}}));
  EXPECT_EQ(total("school_key=" + encoded("北京大学")), 7);
  EXPECT_EQ(total("school=" + encoded("北京")), 7);  // merged names are found under the school's name
  EXPECT_EQ(total("school=" + encoded("北大")), 1);  // and by their own
  const auto overview = getJson("/dashboard/api/overview");
  EXPECT_EQ(overview["carriers_by_school"]["北京大学"]["联通"], 7);

  struct Refused {
    std::string alias, school;
    int status;
  };
  for (const auto& c : {Refused{"北京大学", "北京大学 ", 400},  // into itself
                        Refused{"北大 ", "北大", 400},         // also into itself, though 北大 is merged
                        Refused{"北京大学", "清华大学", 409},  // it has names merged into it
                        Refused{"\u3000", "清华大学", 400}, Refused{"清华大学", "", 400},
                        Refused{std::string(1100, 'x'), "清华大学", 400}}) {
    const Answer a = post("/dashboard/api/aliases?alias=" + encoded(c.alias) + "&school=" + encoded(c.school), session + json);
    EXPECT_EQ(a.status, c.status) << c.alias << " -> " << c.school << ": " << a.body;
  }
  // Into a merged name: to the school that one is merged into.
  const Answer chained = post("/dashboard/api/aliases?alias=" + encoded("'; DROP TABLE school_aliases;--") + "&school=" +
                                  encoded("北大"),
                              session + json);
  ASSERT_EQ(chained.status, 200) << chained.body;
  EXPECT_EQ(nlohmann::json::parse(chained.body)["school"], "北京大学");
  const auto list = getJson("/dashboard/api/aliases")["aliases"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["alias"], "'; drop table school_aliases;--");
  EXPECT_EQ(list[1]["alias"], "pku");
  EXPECT_EQ(list[2]["alias"], "北大");

  // Undone: the reports are where they were, as typed.
  const std::string remove = "/dashboard/api/aliases/remove?alias=" + encoded("北大");
  EXPECT_EQ(post(remove, session).status, 415);
  EXPECT_EQ(post(remove, session + json).status, 200);
  EXPECT_EQ(post(remove, session + json).status, 404);
  EXPECT_EQ(post("/dashboard/api/aliases/remove?alias=pku", session + json).status, 200);
  EXPECT_EQ(getJson("/dashboard/api/aliases")["aliases"].size(), 1u);
  EXPECT_EQ(schoolTable(), (Table{{"北京大学", {"北京大学", 4, {{"北京大学", 2}, {"\u3000北京大学", 1}, {"北京大学 ", 1}}}},
                                  {"pku", {"pku", 2, {{"pku", 1}, {"ＰＫＵ", 1}}}},
                                  {"北大", {"北大", 1, {{"北大", 1}}}},
                                  {"清华大学", {"清华大学", 1, {{"清华大学", 1}}}}}));
  EXPECT_EQ(getJson("/dashboard/api/report?id=7")["school"], "北大");
}

TEST_P(DashboardServer, TheExportIsStreamedInPagesAndHonoursTheFilter) {
  startServer();
  // More rows than one page of the export, so the walk crosses pages.
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i)
        test::post(port_, netcheck::toJson(reportOf(t == 0 ? "甲校" : "乙校", "203.0.113." + std::to_string(t),
                                                     i % 2 ? "221.0.0.130 (联通)" : "218.0.0.189 (电信)")));
    });
  for (auto& c : clients) c.join();
  login();
  const Answer csv = get("/dashboard/export.csv?school=%E4%B9%99");  // 乙
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(headerOf(csv, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(headerOf(csv, "Content-Type"), "text/csv; charset=utf-8");
  ASSERT_TRUE(csv.body.starts_with(csvHeader()));
  std::size_t lines = 0, previous = 0;
  std::istringstream in(csv.body.substr(csvHeader().size()));
  for (std::string line; std::getline(in, line);) {
    ++lines;
    const std::size_t id = std::stoul(line.substr(0, line.find(',')));
    EXPECT_GT(id, previous);  // oldest first, none twice
    previous = id;
    EXPECT_NE(line.find(",乙校,"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 900u);

  const Answer jsonl = get("/dashboard/export.jsonl?carrier=%E8%81%94%E9%80%9A&school=%E7%94%B2");  // 联通, 甲
  ASSERT_EQ(jsonl.status, 200);
  std::istringstream jin(jsonl.body);
  std::size_t rows = 0;
  for (std::string line; std::getline(jin, line); ++rows) {
    const auto row = nlohmann::json::parse(line);
    EXPECT_EQ(row["school"], "甲校");
    EXPECT_EQ(row["answers"][0]["carrier"], "联通");
  }
  EXPECT_EQ(rows, 150u);

  // Redacted: the addresses cut, no raw body, in both formats.
  const Answer plain = get("/dashboard/export.jsonl?school=%E7%94%B2");
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("\"raw_body\":"), std::string::npos);
  const Answer redactedLines = get("/dashboard/export.jsonl?redact=1&school=%E7%94%B2");
  ASSERT_EQ(redactedLines.status, 200);
  EXPECT_NE(headerOf(redactedLines, "Content-Disposition").find("netcheck-reports-redacted.jsonl"), std::string::npos);
  EXPECT_EQ(redactedLines.body.find("raw_body"), std::string::npos);
  EXPECT_EQ(redactedLines.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(redactedLines.body.find("203.0.113.0\""), std::string::npos);
  std::istringstream rin(redactedLines.body);
  rows = 0;
  for (std::string line; std::getline(rin, line); ++rows) {
    const auto row = nlohmann::json::parse(line);
    EXPECT_EQ(row["client_ip"], "127.0.0.0/24");
    EXPECT_EQ(row["local_ip"], "10.0.0.0/24");
    EXPECT_EQ(row["public_ip"], "203.0.113.0/24");
    EXPECT_EQ(row["probe_outcome"], "ok");
  }
  EXPECT_EQ(rows, 300u);
  const Answer redactedCsv = get("/dashboard/export.csv?redact=1&school=%E7%94%B2");
  ASSERT_EQ(redactedCsv.status, 200);
  EXPECT_NE(redactedCsv.body.find(",127.0.0.0/24,甲校,10.0.0.0/24,203.0.113.0/24,"), std::string::npos);
  EXPECT_EQ(redactedCsv.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(get("/dashboard/export.csv?redact=yes").status, 400);
}

// interfaces_info and routes are kept whole in the raw body; the detail page
// and the export decode them from there. Their columns are overwritten here
// so that a read of them would show.
TEST_P(DashboardServer, TheDetailAndTheExportReadTheLargeMembersFromTheRawBody) {
  startServer();
  const std::string body =
      R"j({"school":"原文学校","local_ip":"10.0.0.5","public_ip":"203.0.113.1","configured_dns":"10.0.0.1",)j"
      R"j("interfaces_info":"以太网\n  IPv4: 10.0.0.5 \"主\"\u0000","routes":"0.0.0.0/0 via 10.0.0.1\n\u4e2d\t::/0",)j"
      R"j("outbound_if":"以太网 (10.0.0.5)","c4_result":"221.0.0.130 (联通)"})j";
  ASSERT_EQ(test::post(port_, body).status, 200);
  // U+0000 reads as U+FFFD, as ingest decodes it.
  const std::string interfaces = "以太网\n  IPv4: 10.0.0.5 \"主\"\xEF\xBF\xBD";
  const std::string routes = "0.0.0.0/0 via 10.0.0.1\n中\t::/0";
  // Neither store keeps the two as columns: only the raw body holds them.
  std::int64_t columns = -1;
  store_->query(GetParam() == Backend::postgresql
                    ? "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'reports'"
                      " AND column_name IN ('interfaces_info', 'routes')"
                    : "SELECT COUNT(*) FROM pragma_table_xinfo('reports') WHERE name IN ('interfaces_info', 'routes')",
                {}, [&](const SqlRow& row) { columns = std::stoll(row[0]); });
  EXPECT_EQ(columns, 0);
  login();

  const auto detail = getJson("/dashboard/api/report?id=1");
  EXPECT_EQ(detail["interfaces_info"], interfaces);
  EXPECT_EQ(detail["routes"], routes);
  EXPECT_EQ(detail["school"], "原文学校");
  EXPECT_EQ(detail["outbound_if"], "以太网 (10.0.0.5)");
  EXPECT_EQ(detail["answers"], (nlohmann::json::array({{{"address", "221.0.0.130"}, {"carrier", "联通"}}})));
  EXPECT_FALSE(detail.contains("raw_body"));

  const Answer lines = get("/dashboard/export.jsonl");
  ASSERT_EQ(lines.status, 200);
  const auto line = nlohmann::json::parse(lines.body);
  EXPECT_EQ(line["interfaces_info"], interfaces);
  EXPECT_EQ(line["routes"], routes);
  EXPECT_EQ(line["raw_body"], body);
  const Answer redacted = get("/dashboard/export.jsonl?redact=1");
  ASSERT_EQ(redacted.status, 200);
  EXPECT_EQ(nlohmann::json::parse(redacted.body)["routes"], "0.0.0.0/0 via 10.0.0.0/24\n中\t::/0");

  const Answer csv = get("/dashboard/export.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(csv.body.find("," + csvField(interfaces) + "," + csvField(routes) + ","), std::string::npos) << csv.body;
  EXPECT_EQ(csv.body.find("stale"), std::string::npos);
}

// One dispatcher serves /dashboard/api/*: the filter is checked first, then
// the path, then the zone of the views that take one.
TEST_P(DashboardServer, TheApiDispatcherChecksFilterPathAndZone) {
  startServer();
  submit(reportOf("清华大学", "203.0.113.1", "221.0.0.130 (联通)"));
  login();
  const std::pair<const char*, int> cases[] = {
      {"/dashboard/api/overview?tz=840", 200},     {"/dashboard/api/overview?tz=841", 400},
      {"/dashboard/api/failures?tz=-840", 200},    {"/dashboard/api/failures?tz=-841", 400},
      {"/dashboard/api/trend?tz=900", 400},        {"/dashboard/api/schools?tz=900", 200},
      {"/dashboard/api/reports?tz=900", 200},      {"/dashboard/api/report?id=1&tz=900", 200},
      {"/dashboard/api/egress", 200},              {"/dashboard/api/resolvers", 200},
      {"/dashboard/api/report?id=x", 400},         {"/dashboard/api/nothing", 404},
      {"/dashboard/api/nothing?failed=maybe", 400}, {"/dashboard/api/overview?failed=maybe", 400},
  };
  for (const auto& [target, status] : cases) EXPECT_EQ(get(target).status, status) << target;
}

// Database sessions that can be dropped under the collector are a
// PostgreSQL matter: these run on it alone.
class DashboardServerOnPostgres : public DashboardServer {};

TEST_P(DashboardServerOnPostgres, ReadsGoOnAfterTheDatabaseDroppedTheSession) {
  startServer();
  submit(reportOf("甲校", "203.0.113.1", "221.0.0.130 (联通)"));
  login();
  EXPECT_EQ(getJson("/dashboard/api/reports")["total"], 1);
  // What a database restart does to the collector's sessions: they end.
  PGconn* admin = PQconnectdb(database_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PQclear(PQexec(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                        " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  PQfinish(admin);
  // The dashboard's statements are prepared again on the new session.
  EXPECT_EQ(getJson("/dashboard/api/reports")["total"], 1);
  EXPECT_EQ(getJson("/dashboard/api/schools")["schools"].size(), 1u);
}

// A report as the agent writes it, with one adapter whose first DNS server
// is the probe server ("" for none: the system resolver).
netcheck::ClientData surveyReport(const std::string& school, const std::string& publicIp, const std::string& server,
                                  const std::string& c4) {
  return {school, "10.0.0.5", publicIp, server, "以太网|10.0.0.5|" + server, "0.0.0.0 0.0.0.0 10.0.0.1",
          "以太网 (10.0.0.5)", c4};
}

std::shared_ptr<const netcheck::CarrierPrefixes> viewPrefixes() {
  auto prefixes = std::make_shared<netcheck::CarrierPrefixes>();
  EXPECT_FALSE(prefixes->addList(1, "203.0.113.128/25\n", "ctcc.txt"));
  EXPECT_FALSE(prefixes->addList(2, "203.0.113.0/24\n", "cucc.txt"));
  EXPECT_FALSE(prefixes->addList(3, "198.51.100.0/24\n", "cernet.txt"));
  return prefixes;
}

TEST_P(DashboardServer, SurveyViewsTallyEgressResolversFailuresAndTrend) {
  prefixes_ = viewPrefixes();
  startServer();
  const std::string timeout =
      "解析失败: lookup c4.example.edu.cn on 10.0.0.1:53: read udp 10.0.0.5:50000->10.0.0.1:53: i/o timeout";
  // Public addresses: 198.51.100.x 教育网, 203.0.113.0-127 联通, 203.0.113.128+ 电信 (the longer prefix),
  // 192.0.2.x in no list.
  submit(surveyReport("北京大学", "198.51.100.1", "10.0.0.1", "166.111.0.61 (教育网)"));                    // 1 match
  submit(surveyReport("北京大学 ", "203.0.113.1", "10.0.0.1", "166.111.0.61 (教育网)"));                    // 2 mismatch
  submit(surveyReport("ＰＫＵ", "203.0.113.2", "10.0.0.1", "166.111.0.61 (教育网), 221.0.0.130 (联通)"));  // 3 match
  submit(surveyReport("pku", "192.0.2.1", "114.114.114.114", "218.0.0.189 (电信)"));                        // 4 unknown
  submit(surveyReport("北京大学", "198.51.100.2", "10.0.0.1", timeout));                                    // 5 unknown
  submit(surveyReport("清华大学", "203.0.113.200", "10.0.0.2", "218.0.0.189 (电信)"));                      // 6 match
  submit(surveyReport("清华大学", "203.0.113.201", "", "解析失败: lookup c4.example.edu.cn: no such host"));  // 7 unknown
  login();
  const std::string pkuKey = "%E5%8C%97%E4%BA%AC%E5%A4%A7%E5%AD%A6";  // 北京大学
  using nlohmann::json;

  // 出口一致性, overall and for one school.
  struct EgressCase {
    std::string query;
    json counts;  // match, mismatch, unknown, mismatch_share
    json matrix;  // [answer carrier, public carrier, reports]
  };
  const EgressCase egressCases[] = {
      {"", {3, 1, 3, 0.25},
       {{"教育网", "教育网", 1}, {"教育网", "联通", 2}, {"电信", "未知", 1}, {"电信", "电信", 1}, {"联通", "联通", 1}}},
      {"school_key=" + pkuKey, {1, 1, 1, 0.5}, {{"教育网", "教育网", 1}, {"教育网", "联通", 1}}},
      {"school_key=pku", {1, 0, 1, 0.0}, {{"教育网", "联通", 1}, {"电信", "未知", 1}, {"联通", "联通", 1}}},
      // Bound, not spliced: a key that looks like SQL matches nothing.
      {"school_key=%27%20OR%201%3D1--", {0, 0, 0, nullptr}, json::array()},
  };
  for (const auto& c : egressCases) {
    const json e = getJson("/dashboard/api/egress?" + c.query);
    EXPECT_EQ((json{e["match"], e["mismatch"], e["unknown"], e["mismatch_share"]}), c.counts) << c.query;
    json matrix = json::array();
    for (const auto& m : e["matrix"]) matrix.push_back({m["answer_carrier"], m["public_carrier"], m["reports"]});
    std::sort(matrix.begin(), matrix.end());
    json expected = c.matrix;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(matrix, expected) << c.query;
    // The school list beside it is never narrowed by the school.
    ASSERT_EQ(e["schools"].size(), 3u) << c.query;
    EXPECT_EQ(e["schools"][0], (json{{"school_key", "北京大学"}, {"school", "北京大学"}, {"reports", 3}, {"match", 1},
                                     {"mismatch", 1}, {"unknown", 1}, {"mismatch_share", 0.5}}));
  }

  // 解析服务器: one row per school and probe server.
  const json resolvers = getJson("/dashboard/api/resolvers");
  std::map<std::string, json> byRow;
  for (const auto& r : resolvers["rows"]) byRow[r["school_key"].get<std::string>() + " " + r["server"].get<std::string>()] = r;
  ASSERT_EQ(byRow.size(), 5u) << resolvers.dump();
  EXPECT_EQ(resolvers["rows"][0]["school_key"], "北京大学");  // most reports first
  const auto& campus = byRow["北京大学 10.0.0.1"];
  EXPECT_EQ(campus["school"], "北京大学");
  EXPECT_EQ(campus["reports"], 3);
  EXPECT_EQ(campus["carriers"], (json{{"教育网", 2}}));
  EXPECT_EQ(campus["outcomes"], (json{{"ok", 2}, {"timeout", 1}}));
  EXPECT_EQ(byRow["pku 10.0.0.1"]["carriers"], (json{{"教育网", 1}, {"联通", 1}}));
  EXPECT_EQ(byRow["pku 10.0.0.1"]["school"], "pku");  // ＰＫＵ and pku once each: the smaller text
  EXPECT_EQ(byRow["清华大学 system"]["outcomes"], (json{{"nxdomain", 1}}));
  EXPECT_EQ(byRow["清华大学 10.0.0.2"]["carriers"], (json{{"电信", 1}}));
  EXPECT_EQ(getJson("/dashboard/api/resolvers?school_key=pku")["rows"].size(), 2u);

  // 失败原因: per day and per school.
  const json failures = getJson("/dashboard/api/failures?tz=480");
  ASSERT_EQ(failures["per_day"].size(), 1u);
  EXPECT_EQ(failures["per_day"][0]["day"], (unixMillisNow() + 480 * 60000) / 86400000);
  EXPECT_EQ(failures["per_day"][0]["outcomes"], (json{{"ok", 5}, {"timeout", 1}, {"nxdomain", 1}}));
  std::map<std::string, json> failuresBySchool;
  for (const auto& s : failures["schools"]) failuresBySchool[s["school_key"]] = s["outcomes"];
  EXPECT_EQ(failuresBySchool["清华大学"], (json{{"ok", 1}, {"nxdomain", 1}}));
  EXPECT_EQ(failuresBySchool["北京大学"], (json{{"ok", 2}, {"timeout", 1}}));

  // 趋势: one school's day.
  const json trend = getJson("/dashboard/api/trend?tz=-300&school_key=%E6%B8%85%E5%8D%8E%E5%A4%A7%E5%AD%A6");  // 清华大学
  ASSERT_EQ(trend["days"].size(), 1u);
  EXPECT_EQ(trend["days"][0]["day"], (unixMillisNow() - 300 * 60000) / 86400000);
  EXPECT_EQ(trend["days"][0]["reports"], 2);
  EXPECT_EQ(trend["days"][0]["carriers"], (json{{"电信", 1}}));
  EXPECT_EQ(trend["days"][0]["match"], 1);
  EXPECT_EQ(trend["days"][0]["unknown"], 1);

  // The report list by probe server, outcome and school group.
  struct ListCase {
    std::string query;
    std::vector<int> ids;  // newest first
  };
  const ListCase listCases[] = {
      {"server=10.0.0.1", {5, 3, 2, 1}},
      {"server=10.0.0.1&school_key=" + pkuKey, {5, 2, 1}},
      {"server=system", {7}},
      {"outcome=timeout", {5}},
      {"school_key=pku", {4, 3}},
      {"server=%27%20OR%20%27%27%3D%27", {}},
  };
  for (const auto& c : listCases) {
    std::vector<int> ids;
    const json page = getJson("/dashboard/api/reports?" + c.query);
    for (const auto& r : page["reports"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  for (const std::string& bad : std::vector<std::string>{"/dashboard/api/reports?outcome=bogus", "/dashboard/api/reports?server=" + std::string(257, 'a'),
                                "/dashboard/api/egress?school_key=" + std::string(257, 'a'), "/dashboard/api/trend?tz=100000",
                                "/dashboard/api/failures?from=yesterday"})
    EXPECT_EQ(get(bad).status, 400) << bad;
  EXPECT_EQ(fetch(port_, "GET", "/dashboard/api/egress").status, 401);

  // The schools table carries the mismatch share of each school.
  const auto shareOf = [&](const std::string& key) {
    const json table = getJson("/dashboard/api/schools");
    for (const auto& s : table["schools"])
      if (s["school_key"] == key) return json{s["reports"], s["mismatch"], s["mismatch_share"]};
    return json();
  };
  EXPECT_EQ(shareOf("北京大学"), (json{3, 1, 0.5}));
  EXPECT_EQ(shareOf("清华大学"), (json{2, 0, 0.0}));

  // Merging pku into 北京大学 moves its reports into every view; undoing it
  // moves them back.
  const auto post = [&](const std::string& target) {
    return fetch(port_, "POST", target, "Cookie: " + cookie_ + "\r\nContent-Type: application/json\r\n").status;
  };
  ASSERT_EQ(post("/dashboard/api/aliases?alias=pku&school=" + pkuKey), 200);
  EXPECT_EQ(shareOf("北京大学"), (json{5, 1, 1.0 / 3}));
  EXPECT_EQ(shareOf("pku"), json());
  const json merged = getJson("/dashboard/api/egress?school_key=" + pkuKey);
  EXPECT_EQ((json{merged["match"], merged["mismatch"], merged["unknown"]}), (json{2, 1, 2}));
  EXPECT_EQ(merged["schools"].size(), 2u);
  const json mergedResolvers = getJson("/dashboard/api/resolvers?school_key=" + pkuKey);
  ASSERT_EQ(mergedResolvers["rows"].size(), 2u);
  EXPECT_EQ(mergedResolvers["rows"][0]["server"], "10.0.0.1");
  EXPECT_EQ(mergedResolvers["rows"][0]["school"], "北京大学");
  EXPECT_EQ(mergedResolvers["rows"][0]["reports"], 4);
  EXPECT_EQ(mergedResolvers["rows"][0]["carriers"], (json{{"教育网", 3}, {"联通", 1}}));
  std::vector<int> ids;
  const json list = getJson("/dashboard/api/reports?server=10.0.0.1&school_key=" + pkuKey);
  for (const auto& r : list["reports"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<int>{5, 3, 2, 1}));
  ASSERT_EQ(post("/dashboard/api/aliases/remove?alias=pku"), 200);
  EXPECT_EQ(shareOf("北京大学"), (json{3, 1, 0.5}));
  EXPECT_EQ(getJson("/dashboard/api/egress?school_key=pku")["match"], 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, DashboardServer, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) { return info.param == Backend::sqlite ? "sqlite" : "postgresql"; });
INSTANTIATE_TEST_SUITE_P(Stores, DashboardServerOnPostgres, ::testing::Values(Backend::postgresql),
                         [](const auto&) { return "postgresql"; });

// ---- /metrics ---------------------------------------------------------------------

// The sample lines of a Prometheus text page by series (name and labels), after
// checking that every line is a comment, a blank or "series value" in the
// format's grammar.
std::map<std::string, double> parsePrometheus(const std::string& text) {
  static const std::regex sample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})?) (-?[0-9.eE+-]+|\+Inf|NaN))re");
  static const std::regex typeLine(R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram|summary|untyped))");
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(std::regex_match(line, typeLine)) << line;
      continue;
    }
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    if (!m.empty()) out[m[1].str()] = std::stod(m[5].str());
  }
  return out;
}

TEST_P(DashboardServer, MetricsParseAndMoveWithTheRequests) {
  startServer();
  const auto before = parsePrometheus(fetch(port_, "GET", "/metrics").body);
  EXPECT_EQ(before.at("netcheck_reports_accepted_total"), 0);
  submit(reportOf("s", "203.0.113.1", "1.2.3.4 (未知)"));
  submit(reportOf("s", "203.0.113.1", "1.2.3.4 (未知)"));
  EXPECT_EQ(test::post(port_, "{\"school\":1}").status, 400);
  EXPECT_EQ(test::exchange(port_, test::postRequest("{}", "text/plain")).status, 415);
  const Answer page = fetch(port_, "GET", "/metrics");
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto after = parsePrometheus(page.body);
  EXPECT_EQ(after.at("netcheck_reports_accepted_total"), 2);
  EXPECT_EQ(after.at("netcheck_reports_refused_total{reason=\"invalid_body\"}"), 1);
  EXPECT_EQ(after.at("netcheck_reports_refused_total{reason=\"wrong_content_type\"}"), 1);
  EXPECT_EQ(after.at("netcheck_http_request_duration_seconds_count{handler=\"submit\"}"), 4);
  EXPECT_EQ(after.at("netcheck_http_request_duration_seconds_bucket{handler=\"submit\",le=\"+Inf\"}"), 4);
  EXPECT_GE(after.at("netcheck_store_commit_duration_seconds_count"), 1);
  EXPECT_GE(after.at("netcheck_store_commits_total{result=\"committed\"}"), 1);
  EXPECT_GT(after.at("netcheck_store_commit_duration_seconds_sum"), 0);
  // This very request's connection is open while the page is made.
  EXPECT_GE(after.at("netcheck_open_connections"), 1);
  // Buckets are cumulative.
  double last = 0;
  for (const double bound : Histogram::kBounds) {
    char key[128];
    std::snprintf(key, sizeof key, "netcheck_http_request_duration_seconds_bucket{handler=\"submit\",le=\"%.17g\"}",
                  bound);
    EXPECT_GE(after.at(key), last);
    last = after.at(key);
  }
  EXPECT_EQ(fetch(port_, "GET", "/healthz").body, "{\"status\":\"ok\"}");
}

}  // namespace
}  // namespace collector
