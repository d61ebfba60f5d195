// Change detection and its messages against a webhook receiver on loopback
// and stores seeded with a history: real SQLite, and a real PostgreSQL for
// two collectors sharing one database.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "alerts/metrics.h"
#include "alerts/monitor.h"
#include "alerts/view.h"
#include "carrier_prefixes.h"
#include "ingest/pipeline.h"
#include "pg_cluster.h"
#include "report.h"
#include "store/store.h"

namespace collector {
namespace {

using json = nlohmann::json;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// 2026-12-10 09:20 UTC, in the middle of an hour and of a day.
constexpr std::int64_t kNow = 1796083200000 + 9 * kDay + 9 * kHour + 20 * 60'000;

// A webhook receiver: answers each POST with the next scripted answer (the
// last one repeats) and keeps what it was sent.
class Receiver {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  explicit Receiver(std::vector<Answer> script = {{200, "{}"}}) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/hook?key=SECRET-KEY") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  struct Request {
    std::string path;
    std::string body;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Answer> script_;
  std::vector<Request> requests_;

  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (true) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
        }
        if (in.size() >= need) break;
      }
      const auto end = in.find("\r\n\r\n");
      Answer answer{500, ""};
      {
        std::lock_guard lock(mutex_);
        const auto first = in.find(' ');
        requests_.push_back({in.substr(first + 1, in.find(' ', first + 1) - first - 1),
                             end == std::string::npos ? "" : in.substr(end + 4)});
        answer = script_[std::min(requests_.size() - 1, script_.size() - 1)];
      }
      const std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              answer.body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
};

// Public addresses: 203.0.113.0/29 is 教育网, 198.51.100.0/24 电信.
std::shared_ptr<const netcheck::CarrierPrefixes> prefixes() {
  static const auto lists = [] {
    auto p = std::make_shared<netcheck::CarrierPrefixes>();
    EXPECT_FALSE(p->addList(1, "198.51.100.0/24\n", "ctcc.txt"));
    EXPECT_FALSE(p->addList(3, "203.0.113.0/29\n", "cernet.txt"));
    return p;
  }();
  return lists;
}

// A run of reports from one school: `count` of them spread over [from, to),
// from a public address of `publicCarrier`, the probe answering `probe`.
struct Batch {
  std::string school;
  int count;
  std::int64_t from;
  std::int64_t to;
  std::string publicCarrier;  // "教育网" or "电信"
  std::string probe;          // "教育网", "电信" or "failed"
};

std::vector<ImportedReport> reportsOf(const std::vector<Batch>& batches, std::int64_t& nextId) {
  std::vector<ImportedReport> out;
  for (const Batch& b : batches) {
    for (int i = 0; i < b.count; ++i) {
      const std::string probe = b.probe == "教育网"  ? "166.111.0.61 (教育网)"
                                : b.probe == "电信" ? "218.0.0.189 (电信)"
                                                    : "解析失败: lookup x on 10.0.0.1:53: i/o timeout";
      const netcheck::ClientData data{b.school, "10.0.0.5", b.publicCarrier == "电信" ? "198.51.100.7" : "203.0.113.2",
                                      "10.0.0.1", "以太网", "0.0.0.0 10.0.0.1", "以太网 (10.0.0.5)", probe};
      const std::int64_t at = b.from + (b.to - b.from) * i / b.count;
      auto row = ReportPipeline(prefixes()).accept(netcheck::toJson(data), at, "127.0.0.1");
      out.push_back({nextId++, std::move(std::get<NewReport>(row))});
    }
  }
  return out;
}

MonitorSettings settingsFor(std::vector<std::string> hooks) {
  MonitorSettings m;
  m.detection = AlertSettings{300, 24, 7, 20, 20};
  for (const auto& h : hooks) m.webhooks.push_back(*parseWebhook(h).target);
  m.dashboardUrl = "https://netcheck.example.edu.cn/";
  m.attemptLimit = std::chrono::milliseconds(3000);
  m.firstBackoff = std::chrono::milliseconds(1000);
  return m;
}

// "KIND SCHOOL EVENT" of each plain JSON message, sorted.
std::multiset<std::string> messages(Receiver& r) {
  std::multiset<std::string> out;
  for (const auto& q : r.requests()) {
    const auto m = json::parse(q.body);
    out.insert(m["kind"].get<std::string>() + " " + m["school"].get<std::string>() + " " + m["event"].get<std::string>());
  }
  return out;
}

class Alerts : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  std::int64_t nextId_ = 1;

  void SetUp() override {
    char templ[] = "/tmp/collector-alerts-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Store> open(const std::string& database = {}) {
    return openReportStore(StoreSettings{database.empty() ? (dir_ / "reports.db").string() : database, true, 64},
                           ReportPipeline(prefixes()));
  }
  void seed(Store& store, const std::vector<Batch>& batches) { store.importReports(reportsOf(batches, nextId_)); }
};

// The baseline: the seven days before the recent window.
Batch baseline(const std::string& school, const std::string& publicCarrier, const std::string& probe, int count = 40) {
  return {school, count, kNow - 8 * kDay, kNow - kDay - kHour, publicCarrier, probe};
}
Batch recent(const std::string& school, const std::string& publicCarrier, const std::string& probe, int count = 25) {
  return {school, count, kNow - 20 * kHour, kNow - 1, publicCarrier, probe};
}

TEST_F(Alerts, HistoryAndNewReportsGiveTheExpectedMessagesOnceAcrossChecksAndRestarts) {
  struct Case {
    const char* name;
    std::vector<Batch> history;
    std::multiset<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"steady school",
       {baseline("甲中学", "教育网", "教育网"), recent("甲中学", "教育网", "教育网")},
       {}},
      {"traffic moves to 电信, DNS stays: the mismatch share jumps",
       {baseline("乙大学", "教育网", "教育网"), recent("乙大学", "电信", "教育网")},
       {"mismatch 乙大学 raised"}},
      {"DNS answers move to 电信, traffic stays 教育网: mismatch and the leading carrier",
       {baseline("丙学院", "教育网", "教育网"), recent("丙学院", "教育网", "电信")},
       {"carrier 丙学院 raised", "mismatch 丙学院 raised"}},
      {"probes start failing",
       {baseline("丁大学", "教育网", "教育网"), recent("丁大学", "教育网", "failed")},
       {"failure 丁大学 raised"}},
      {"too few recent reports to tell",
       {baseline("戊中学", "教育网", "教育网"), recent("戊中学", "电信", "教育网", 10)},
       {}},
      {"a move below the threshold",
       {baseline("己中学", "教育网", "教育网"), recent("己中学", "教育网", "教育网", 21), recent("己中学", "电信", "教育网", 4)},
       {}},
      {"no baseline: a new school is not a change",
       {recent("庚大学", "电信", "教育网")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Receiver receiver;
    {
      auto store = open();
      seed(*store, c.history);
      AlertMonitor monitor(*store, settingsFor({receiver.url()}), {}, "a");
      EXPECT_EQ(monitor.check(kNow).raised, int(c.expected.size()));
      monitor.deliverDue(kNow);
      EXPECT_EQ(messages(receiver), c.expected);
      // Later checks send nothing more.
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(monitor.check(kNow + i * 60'000).raised, 0);
        monitor.deliverDue(kNow + i * 60'000);
      }
      store->close();
    }
    // Nor does a restart: a new store and monitor (another name for itself)
    // once the old one's lease ran out.
    auto store = open();
    AlertMonitor restarted(*store, settingsFor({receiver.url()}), {}, "b");
    const auto later = kNow + 10 * 60'000;
    EXPECT_TRUE(restarted.check(later).leader);
    restarted.deliverDue(later);
    EXPECT_EQ(messages(receiver), c.expected);
    store->close();
  }
}

TEST_F(Alerts, RecoveryIsSentOnceWhenTheFigureReturns) {
  Receiver receiver;
  auto store = open();
  seed(*store, {baseline("乙大学", "教育网", "教育网"), recent("乙大学", "电信", "教育网")});
  AlertMonitor monitor(*store, settingsFor({receiver.url()}), {}, "a");
  EXPECT_EQ(monitor.check(kNow).raised, 1);
  monitor.deliverDue(kNow);
  // A day and a half later the school's traffic is back on 教育网.
  const std::int64_t later = kNow + 36 * kHour;
  seed(*store, {{"乙大学", 30, later - 20 * kHour, later - 1, "教育网", "教育网"}});
  for (int i = 0; i < 3; ++i) {
    const auto outcome = monitor.check(later + i * 60'000);
    EXPECT_EQ(outcome.recovered, i == 0 ? 1 : 0);
    EXPECT_EQ(outcome.raised, 0);
    monitor.deliverDue(later + i * 60'000);
  }
  EXPECT_EQ(messages(receiver), (std::multiset<std::string>{"mismatch 乙大学 raised", "mismatch 乙大学 recovered"}));
  const auto last = json::parse(receiver.requests().back().body);
  EXPECT_EQ(last["event"], "recovered");
  EXPECT_EQ(last["recovered"], 0.0);
  EXPECT_EQ(last["before"], 0.0);
  EXPECT_EQ(last["after"], 1.0);
  // Once the changed days have left the baseline too, still nothing.
  const std::int64_t muchLater = later + 9 * kDay;
  seed(*store, {{"乙大学", 30, muchLater - 20 * kHour, muchLater - 1, "教育网", "教育网"}});
  EXPECT_EQ(monitor.check(muchLater).raised, 0);
  // The view lists it once, recovered, with both messages sent.
  const auto view = json::parse(alertsJson(*store, 50));
  ASSERT_EQ(view["changes"].size(), 1u);
  EXPECT_EQ(view["changes"][0]["recovered_at"], later);
  EXPECT_EQ(view["changes"][0]["deliveries"].size(), 2u);
  for (const auto& d : view["changes"][0]["deliveries"]) EXPECT_EQ(d["state"], "sent");
  store->close();
}

TEST_F(Alerts, AReceiverFailingTwiceGetsTheMessageOnTheThirdTryAndTheURLIsNeverLogged) {
  Receiver receiver({{500, "busy"}, {503, ""}, {200, "{}"}});
  auto store = open();
  seed(*store, {baseline("乙大学", "教育网", "教育网"), recent("乙大学", "电信", "教育网")});
  std::vector<std::string> log;
  AlertMonitor monitor(*store, settingsFor({receiver.url()}), [&](const std::string& l) { log.push_back(l); }, "a");
  const auto retriedBefore = alertCounters().retried.load();
  monitor.check(kNow);
  EXPECT_EQ(monitor.deliverDue(kNow), 0);
  EXPECT_EQ(monitor.deliverDue(kNow + 500), 0);  // not due yet: the first backoff is a second
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(monitor.deliverDue(kNow + 1000), 0);
  EXPECT_EQ(monitor.deliverDue(kNow + 2500), 0);  // the second waits two seconds
  EXPECT_EQ(monitor.deliverDue(kNow + 3000), 1);
  EXPECT_EQ(monitor.deliverDue(kNow + 60'000), 0);
  ASSERT_EQ(receiver.requests().size(), 3u);
  EXPECT_EQ(receiver.requests()[0].body, receiver.requests()[2].body);
  EXPECT_EQ(receiver.requests()[2].path, "/hook?key=SECRET-KEY");
  EXPECT_EQ(alertCounters().retried.load() - retriedBefore, 2u);
  EXPECT_NE(alertMetricsText().find("netcheck_alert_deliveries_total{result=\"retry\"}"), std::string::npos);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("/hook"), std::string::npos) << line;
    EXPECT_NE(line.find("json http://127.0.0.1/…"), std::string::npos) << line;
  }
  EXPECT_NE(log[0].find("HTTP 500"), std::string::npos);
  store->close();
}

TEST_F(Alerts, ARefusalBeyondTheAttemptsIsFailedForGoodAndCounted) {
  Receiver receiver({{200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"}});
  auto store = open();
  seed(*store, {baseline("乙大学", "教育网", "教育网"), recent("乙大学", "电信", "教育网")});
  auto settings = settingsFor({"wecom=" + receiver.url()});
  settings.maxAttempts = 2;
  AlertMonitor monitor(*store, settings, {}, "a");
  const auto failedBefore = alertCounters().failed.load();
  monitor.check(kNow);
  for (std::int64_t t = 0; t < 10; ++t) monitor.deliverDue(kNow + t * 10'000);
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_EQ(alertCounters().failed.load() - failedBefore, 1u);
  const auto view = json::parse(alertsJson(*store, 50));
  const auto& d = view["changes"][0]["deliveries"][0];
  EXPECT_EQ(d["state"], "failed");
  EXPECT_EQ(d["attempts"], 2);
  EXPECT_EQ(d["target"], "wecom http://127.0.0.1/…");
  EXPECT_NE(d["last_error"].get<std::string>().find("93000"), std::string::npos);
  store->close();
}

// Each robot's documented message: WeCom and DingTalk markdown, Feishu text,
// in Chinese, naming the school, the figures and the link to 趋势.
TEST_F(Alerts, EachRobotGetsItsDocumentedMessageShape) {
  Receiver receiver({{200, R"({"errcode":0,"errmsg":"ok","code":0,"msg":"success"})"}});
  auto store = open();
  seed(*store, {baseline("丙学院", "教育网", "教育网"), recent("丙学院", "教育网", "电信")});
  AlertMonitor monitor(*store,
                       settingsFor({"wecom=" + receiver.url("/wecom?key=K1"), "dingtalk=" + receiver.url("/ding?access_token=K2"),
                                    "feishu=" + receiver.url("/feishu/K3"), receiver.url("/plain")}),
                       {}, "a");
  monitor.check(kNow);
  EXPECT_EQ(monitor.deliverDue(kNow), 8);  // two changes, four receivers
  std::map<std::string, json> carrierMessage;
  for (const auto& q : receiver.requests()) {
    const auto body = json::parse(q.body);
    const std::string path = q.path.substr(0, q.path.find_first_of("?/", 1));
    if (q.body.find("主要运营商") != std::string::npos || (body.contains("kind") && body["kind"] == "carrier"))
      carrierMessage[path] = body;
  }
  ASSERT_EQ(carrierMessage.size(), 4u);
  const auto keys = [](const json& o) {
    std::set<std::string> out;
    for (const auto& [k, v] : o.items()) out.insert(k);
    return out;
  };
  const json& wecom = carrierMessage["/wecom"];
  EXPECT_EQ(keys(wecom), (std::set<std::string>{"msgtype", "markdown"}));
  EXPECT_EQ(wecom["msgtype"], "markdown");
  EXPECT_EQ(keys(wecom["markdown"]), std::set<std::string>{"content"});
  const json& ding = carrierMessage["/ding"];
  EXPECT_EQ(keys(ding), (std::set<std::string>{"msgtype", "markdown"}));
  EXPECT_EQ(ding["msgtype"], "markdown");
  EXPECT_EQ(keys(ding["markdown"]), (std::set<std::string>{"title", "text"}));
  EXPECT_NE(ding["markdown"]["title"].get<std::string>().find("netcheck"), std::string::npos);
  const json& feishu = carrierMessage["/feishu"];
  EXPECT_EQ(keys(feishu), (std::set<std::string>{"msg_type", "content"}));
  EXPECT_EQ(feishu["msg_type"], "text");
  EXPECT_EQ(keys(feishu["content"]), std::set<std::string>{"text"});
  const std::string link = "https://netcheck.example.edu.cn/dashboard/#/trend?school_key=%E4%B8%99%E5%AD%A6%E9%99%A2"
                           "&from=2026-12-02&to=2026-12-10";
  for (const std::string& text : {wecom["markdown"]["content"].get<std::string>(), ding["markdown"]["text"].get<std::string>(),
                                 feishu["content"]["text"].get<std::string>()}) {
    EXPECT_NE(text.find("丙学院"), std::string::npos) << text;
    EXPECT_NE(text.find("解析结果的主要运营商 教育网（100%） → 电信（100%）"), std::string::npos) << text;
    EXPECT_NE(text.find(link), std::string::npos) << text;
    EXPECT_NE(text.find("25 份报告"), std::string::npos) << text;
  }
  const json& plain = carrierMessage["/plain"];
  EXPECT_EQ(plain["before"], (json{{"carrier", "教育网"}, {"share", 1.0}}));
  EXPECT_EQ(plain["after"], (json{{"carrier", "电信"}, {"share", 1.0}}));
  EXPECT_EQ(plain["probe_server"], nullptr);
  EXPECT_EQ(plain["after_reports"], 25);
  EXPECT_EQ(plain["link"], link);
  store->close();
}

TEST(AlertMessages, RobotsAnswersAreReadByTheirErrorCodes) {
  struct Case {
    WebhookFormat format;
    unsigned status;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {WebhookFormat::json, 204, "", true},
      {WebhookFormat::json, 500, "{}", false},
      {WebhookFormat::wecom, 200, R"({"errcode":0,"errmsg":"ok"})", true},
      {WebhookFormat::wecom, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", false},
      {WebhookFormat::wecom, 200, "not json", false},
      {WebhookFormat::dingtalk, 200, R"({"errcode":0,"errmsg":"ok"})", true},
      {WebhookFormat::dingtalk, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})", false},
      {WebhookFormat::feishu, 200, R"({"StatusCode":0,"StatusMessage":"success","code":0,"msg":"success"})", true},
      {WebhookFormat::feishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})", true},
      {WebhookFormat::feishu, 200, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})", false},
      {WebhookFormat::feishu, 502, R"({"code":0})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.format, c.status, c.body), c.accepted) << c.body;
}

TEST(AlertMessages, WebhookSpecsParseAndNeverRepeatTheKey) {
  const auto wecom = parseWebhook("wecom=https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=SECRET");
  ASSERT_TRUE(wecom.target);
  EXPECT_EQ(wecom.target->format, WebhookFormat::wecom);
  EXPECT_TRUE(wecom.target->tls);
  EXPECT_EQ(wecom.target->host, "qyapi.weixin.qq.com");
  EXPECT_EQ(wecom.target->port, "443");
  EXPECT_EQ(wecom.target->target, "/cgi-bin/webhook/send?key=SECRET");
  EXPECT_EQ(wecom.target->label, "wecom https://qyapi.weixin.qq.com/…");
  EXPECT_EQ(wecom.target->id.find("SECRET"), std::string::npos);
  const auto local = parseWebhook("http://[::1]:8080?x=1");
  ASSERT_TRUE(local.target);
  EXPECT_EQ(local.target->format, WebhookFormat::json);
  EXPECT_EQ(local.target->host, "::1");
  EXPECT_EQ(local.target->port, "8080");
  EXPECT_EQ(local.target->target, "/?x=1");
  for (const char* bad : {"slack=https://hooks.example/SECRET", "ftp://host/SECRET", "https://user:SECRET@host/",
                          "https://host:99999/SECRET", "https:///SECRET", "http://host/SE CRET"}) {
    const auto parsed = parseWebhook(bad);
    EXPECT_FALSE(parsed.target) << bad;
    EXPECT_EQ(parsed.error.find("SECRET"), std::string::npos) << parsed.error;
  }
}

// Two collectors on one PostgreSQL, checking and sending at the same moments:
// one message. The second, once it holds the lease, finds the change raised
// and sent, and sends nothing.
TEST_F(Alerts, TwoCollectorsOnOnePostgreSQLSendOnce) {
  test::PgCluster cluster;
  const std::string database = cluster.newDatabase("alerts");
  Receiver receiver;
  auto first = open(database);
  auto second = open(database);
  seed(*first, {baseline("乙大学", "教育网", "教育网"), recent("乙大学", "电信", "教育网"),
                baseline("甲中学", "教育网", "教育网"), recent("甲中学", "教育网", "教育网")});
  AlertMonitor a(*first, settingsFor({receiver.url()}), {}, "a");
  AlertMonitor b(*second, settingsFor({receiver.url()}), {}, "b");
  std::atomic<int> leaders{0};
  for (int round = 0; round < 5; ++round) {
    const std::int64_t at = kNow + round * 1000;
    const auto run = [&](AlertMonitor& m) {
      leaders += m.check(at).leader;
      m.deliverDue(at);
    };
    std::thread one([&] { run(a); });
    std::thread two([&] { run(b); });
    one.join();
    two.join();
  }
  EXPECT_EQ(leaders.load(), 5);  // one of the two each round
  const std::int64_t later = kNow + 10 * 60'000;  // a's lease has run out
  EXPECT_TRUE(b.check(later).leader);
  EXPECT_EQ(b.deliverDue(later), 0);
  EXPECT_EQ(messages(receiver), std::multiset<std::string>{"mismatch 乙大学 raised"});
  first->close();
  second->close();
}

}  // namespace
}  // namespace collector
