// The collector on loopback against its real stores: what it accepts, what it
// refuses, and that what it acknowledged is what was sent.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <thread>

#include "ingest/api.h"
#include "ingest/pipeline.h"
#include "http_client.h"
#include "pg_cluster.h"
#include "server_fixture.h"
#include "temp_folder.h"
#include "report.h"
#include "http/server.h"

namespace collector {
namespace {

using test::Connection;
using test::HttpAnswer;

enum class Backend { sqlite, postgresql };

void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "sqlite" : "postgresql"); }

netcheck::ClientData sampleReport(const std::string& school) {
  return {school,
          "10.20.30.40",
          "203.0.113.7",
          "10.0.0.1, 114.114.114.114",
          "名称: 以太网\n  IPv4: 10.20.30.40\n  DNS: 10.0.0.1\n",
          std::string(4096, 'r'),
          "以太网 (10.20.30.40)",
          "221.0.0.130 (联通), 218.0.0.189 (电信)"};
}

class CollectorFixture : public test::ServerFixture {
 protected:
  CollectorFixture() : ServerFixture("collector-test") {}

  void SetUp() override {
    ServerFixture::SetUp();
    settings_.requestTimeout = std::chrono::milliseconds(5000);
  }

  std::vector<StoredReport> stored() { return store_->reportsAfter(0, 100000); }
};

// The same cases against SQLite and a real PostgreSQL.
class CollectorApi : public CollectorFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  static inline std::unique_ptr<test::PgCluster> cluster_;
  static inline int databases_ = 0;

  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    CollectorFixture::SetUp();
    if (GetParam() == Backend::postgresql) {
      if (!cluster_) cluster_ = std::make_unique<test::PgCluster>();
      database_ = cluster_->newDatabase("reports" + std::to_string(++databases_));
    }
    startServer();
  }
};

TEST_P(CollectorApi, StoresTheAgentsBytesVerbatim) {
  const auto data = sampleReport("测试大学'); DROP TABLE reports;-- <script>alert(1)</script> & \"quoted\"");
  const std::string payload = netcheck::toJson(data);
  const auto before = unixMillisNow();
  const HttpAnswer answer = test::post(port_, payload);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"id\":1"), std::string::npos) << answer.body;
  // 200 means durable: the row is readable at once.
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.rawBody, payload);
  EXPECT_EQ(row.values[0], data.School);
  EXPECT_EQ(row.values[5], data.Routes);
  EXPECT_EQ(row.values[7], data.C4Result);
  EXPECT_EQ(row.clientAddress, "127.0.0.1");
  EXPECT_GE(row.receivedAtMs, before);
  EXPECT_LE(row.receivedAtMs, unixMillisNow());
  EXPECT_FALSE(row.probeFailed);
  ASSERT_EQ(row.answers.size(), 2u);
  EXPECT_EQ(row.answers[0].address, "221.0.0.130");
  EXPECT_EQ(row.answers[0].carrier, "联通");

  auto failed = sampleReport("s");
  failed.C4Result = "解析失败: lookup probe.test on 10.0.0.1:53: i/o timeout";
  ASSERT_EQ(test::post(port_, netcheck::toJson(failed)).status, 200);
  const auto after = store_->reportsAfter(row.id, 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].probeFailed);
  EXPECT_TRUE(after[0].answers.empty());
}

// Prefix lists as the files would hold them, one text per carrier in the
// order of kCarrierLists.
std::shared_ptr<const netcheck::CarrierPrefixes> prefixLists(const std::array<const char*, 4>& texts) {
  auto prefixes = std::make_shared<netcheck::CarrierPrefixes>();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_FALSE(prefixes->addList(i, texts[i], netcheck::kCarrierLists[i].file));
  return prefixes;
}

std::vector<std::vector<std::string>> derivedRows(Store& store) {
  std::vector<std::vector<std::string>> out;
  store.query("SELECT school, public_carrier, probe_server, probe_outcome, egress_match, school_key FROM reports"
              " ORDER BY id",
              {}, [&](const SqlRow& row) { out.push_back(row); });
  return out;
}

TEST_P(CollectorApi, DerivedColumnsAreStoredAtIngestAndFollowARelabel) {
  stopServer();
  prefixes_ = prefixLists({"# mobile\n203.0.113.0/25\n", "203.0.113.0/24;\n", "", "2001:db8::/32\n"});
  startServer();
  constexpr const char* kAdapter = "Intel(R) Ethernet Connection (7) I219-V";
  auto data = sampleReport("　ＰＫＵ ");
  data.InterfacesInfo = std::string(kAdapter) + "|10.20.30.40|10.0.0.1,114.114.114.114";
  data.OutboundIF = std::string(kAdapter) + " (10.20.30.40)";
  data.PublicIP = "203.0.113.200";  // only in ctcc's /24
  data.C4Result = "221.0.0.130 (联通), 218.0.0.189 (电信)";
  ASSERT_EQ(test::post(port_, netcheck::toJson(data)).status, 200);
  data.School = "pku";
  data.PublicIP = "203.0.113.7";  // the longer cmcc /25 wins
  ASSERT_EQ(test::post(port_, netcheck::toJson(data)).status, 200);
  data.PublicIP = "2001:db8::7";
  data.C4Result = "解析失败: lookup probe.test on 127.0.0.53:53: read udp 127.0.0.1:40000->10.0.0.1:53: i/o timeout";
  ASSERT_EQ(test::post(port_, netcheck::toJson(data)).status, 200);
  data.PublicIP = "not an address";
  data.C4Result = "解析失败: lookup probe.test: no such host";
  ASSERT_EQ(test::post(port_, netcheck::toJson(data)).status, 200);
  using Row = std::vector<std::string>;
  EXPECT_EQ(derivedRows(*store_),
            (std::vector<Row>{Row{"　ＰＫＵ ", "电信", "10.0.0.1", "ok", "yes", "pku"},
                              Row{"pku", "移动", "10.0.0.1", "ok", "no", "pku"},
                              Row{"pku", "教育网", "10.0.0.1", "timeout", "unknown", "pku"},
                              Row{"pku", "未知", "system", "nxdomain", "unknown", "pku"}}));
  // New lists: a relabel gives every stored report its new carrier.
  stopServer();
  prefixes_ = prefixLists({"", "", "203.0.113.0/24\n", ""});
  store_ = openStore(StoreSettings{database_, true, 256});
  const RelabelSummary summary = ReportPipeline(prefixes_).relabel(*store_, false, 2);  // several batches
  EXPECT_EQ(summary.reports, 4);
  EXPECT_EQ(summary.changed, 3);  // the 未知 one stays as it was
  EXPECT_EQ(derivedRows(*store_),
            (std::vector<Row>{Row{"　ＰＫＵ ", "联通", "10.0.0.1", "ok", "yes", "pku"},
                              Row{"pku", "联通", "10.0.0.1", "ok", "yes", "pku"},
                              Row{"pku", "未知", "10.0.0.1", "timeout", "unknown", "pku"},
                              Row{"pku", "未知", "system", "nxdomain", "unknown", "pku"}}));
  // Reports stored before the columns existed (NULL) get them at the next open.
  ASSERT_EQ(store_->execute("UPDATE reports SET public_carrier = NULL, probe_server = NULL, probe_outcome = NULL,"
                            " egress_match = NULL, school_key = NULL",
                            {}),
            4);
  store_->close();
  store_ = openReportStore(StoreSettings{database_, true, 256}, ReportPipeline(prefixes_));
  EXPECT_EQ(derivedRows(*store_)[1], (Row{"pku", "联通", "10.0.0.1", "ok", "yes", "pku"}));
  EXPECT_EQ(ReportPipeline(prefixes_).relabel(*store_, true).reports, 0);  // none left without them
}

// Under group commit a batch is answered only once the WAL holding it is
// flushed. A flush that cannot be made (here: the WAL file is gone from
// its folder, so nothing of ours can reach it) refuses the report rather
// than confirming it.
TEST(GroupCommit, AReportIsRefusedWhenItsWalCannotBeFlushed) {
  const test::TempFolder dir("collector-flush");
  const std::string file = dir.file("reports.db");
  auto store = openStore({file, true, 16});
  const auto add = [&] {
    auto report = ReportPipeline().accept(R"({"school":"x","local_ip":"","public_ip":"","configured_dns":"",)"
                                          R"("interfaces_info":"","routes":"","outbound_if":"","c4_result":""})",
                                          1, "127.0.0.1");
    std::promise<std::optional<std::int64_t>> answered;
    store->add(std::move(std::get<NewReport>(report)), [&](std::optional<std::int64_t> id) { answered.set_value(id); });
    return answered.get_future().get();
  };
  EXPECT_TRUE(add().has_value());
  ASSERT_TRUE(std::filesystem::remove(file + "-wal"));
  EXPECT_FALSE(add().has_value());
  store->close();
}

// A file made by the collector before the derived columns existed: its
// reports get them at the first start of this one.
TEST(DerivedColumns, AreFilledForReportsStoredBeforeTheyExisted) {
  const test::TempFolder dir("collector-upgrade");
  const std::string file = dir.file("reports.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const auto steps = migrations(Dialect::sqlite);
    ASSERT_GT(steps.size(), 2u);
    std::string old = "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);" +
                      steps[0] + steps[1] + "INSERT INTO schema_migrations VALUES (1, 0), (2, 0);";
    // Two reports as the old insert wrote them, 1500 more so the fill takes
    // more than one batch.
    old += "INSERT INTO reports (received_at, client_ip, school, local_ip, public_ip, configured_dns, interfaces_info,"
           " routes, outbound_if, c4_result, probe_failed, answer_count, raw_body) VALUES"
           " (1, '127.0.0.1', '　ＰＫＵ', '10.0.0.5', '203.0.113.7', '', 'eth0|10.0.0.5|10.0.0.1', '', 'eth0 (10.0.0.5)',"
           " '218.0.0.189 (电信)', 0, 1, CAST('{\"interfaces_info\":\"eth0|10.0.0.5|10.0.0.1\"}' AS BLOB)),"
           " (2, '127.0.0.1', '清华', '', '198.51.100.1', '', '', '', '', '解析失败: lookup x: i/o timeout', 1, 0, x'7b7d');"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
           " INSERT INTO reports (received_at, client_ip, school, local_ip, public_ip, configured_dns, interfaces_info,"
           " routes, outbound_if, c4_result, probe_failed, answer_count, raw_body)"
           " SELECT 3, '127.0.0.1', 'x', '', '203.0.113.9', '', '', '', '', '', 0, 0, x'7b7d' FROM n;";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_close(db);
  }
  auto store = openReportStore({file, true, 16}, ReportPipeline(prefixLists({"", "203.0.113.0/24\n", "", ""})));
  const auto rows = derivedRows(*store);
  ASSERT_EQ(rows.size(), 1502u);
  using Row = std::vector<std::string>;
  EXPECT_EQ(rows[0], (Row{"　ＰＫＵ", "电信", "10.0.0.1", "ok", "yes", "pku"}));
  EXPECT_EQ(rows[1], (Row{"清华", "未知", "system", "timeout", "unknown", "清华"}));
  EXPECT_EQ(rows[1501], (Row{"x", "电信", "system", "other", "unknown", "x"}));
  std::int64_t missing = -1;
  store->query("SELECT COUNT(*) FROM reports WHERE school_key IS NULL OR public_carrier IS NULL", {},
               [&](const SqlRow& row) { missing = std::stoll(row[0]); });
  EXPECT_EQ(missing, 0);
  store->close();
}

// A name typed (or pasted) at length must not fail the insert: PostgreSQL
// refuses a B-tree entry over about 2.7 kB, and text that does not compress
// stays that long.
// Texts a client chooses end up in indexes and rollup keys; PostgreSQL
// refuses an index entry over about 2.7 kB, which would fail the insert of
// every report in the same batch. Each long text must be stored whole.
TEST_P(CollectorApi, LongTextsAreStored) {
  std::string text;
  std::uint32_t state = 12345;
  for (int i = 0; i < 4000; ++i) {  // 12,000 bytes of varied CJK characters: nothing to compress
    state = state * 1103515245 + 12345;
    const std::uint32_t c = 0x4E00 + (state >> 8) % 0x5000;
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  struct Case {
    const char* what;
    netcheck::ClientData data;
    const char* column;  // of the newest report
    std::string stored;
  };
  netcheck::ClientData school = sampleReport(text);
  netcheck::ClientData server = sampleReport("s");
  server.InterfacesInfo = "以太网|10.20.30.40|" + text;
  netcheck::ClientData address = sampleReport("s");
  address.C4Result = text + " (联通)";
  const Case cases[] = {
      {"school", school, "r.school", text},
      // Cut to whole characters within 256 bytes, as the school key is.
      {"the probe's DNS server", server, "r.probe_server", text.substr(0, 255)},
      {"an answer's address", address, "(SELECT MIN(a.address) FROM probe_answers a WHERE a.report_id = r.id)", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer answer = test::post(port_, netcheck::toJson(c.data));
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> stored;
    store_->query(std::string("SELECT ") + c.column + ", r.school_key FROM reports r ORDER BY r.id DESC LIMIT 1", {},
                  [&](const SqlRow& row) { stored = row; });
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0] == c.stored) << "stored " << stored[0].size() << " of " << c.stored.size() << " bytes";
  }
  const auto rows = derivedRows(*store_);
  EXPECT_EQ(rows.front()[5], text.substr(0, 255));  // the key: whole characters, at most 256 bytes
  // An answer label is indexed whole; no agent writes a long one, so such a
  // report is refused (on PostgreSQL it used to fail its whole batch: 503s
  // for the other reports written with it).
  netcheck::ClientData label = sampleReport("s");
  label.C4Result = "221.0.0.130 (" + text + ")";
  const HttpAnswer refused = test::post(port_, netcheck::toJson(label));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("answer label longer than"), std::string::npos) << refused.body;
  EXPECT_EQ(derivedRows(*store_).size(), rows.size());
}

TEST_P(CollectorApi, RefusedRequestsStoreNothingAndTheServerGoesOn) {
  const std::string good = netcheck::toJson(sampleReport("s"));
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"malformed JSON", test::postRequest("{\"school\":"), 400, "malformed JSON"},
      {"wrong type", test::postRequest("{\"school\":[]}"), 400, "member \\\"school\\\" must be a string"},
      {"missing member", test::postRequest("{\"school\":\"x\"}"), 400, "member \\\"local_ip\\\" is missing"},
      {"not an object", test::postRequest("[1,2]"), 400, "must be a JSON object"},
      {"text/plain", test::postRequest(good, "text/plain"), 415, "application/json"},
      {"no content type",
       "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good,
       415, "application/json"},
      {"100 MB declared", "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 104857600\r\n\r\n{\"school\":",
       413, "larger than 1048576 bytes"},
      {"GET on submit", "GET /api/client_submit HTTP/1.1\r\nHost: x\r\n\r\n", 405, "use POST"},
      {"POST on ip", test::postRequest(good).replace(5, 18, "/api/ip"), 405, "use GET"},
      {"unknown path", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 404, "no such endpoint"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "malformed HTTP request"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = test::exchange(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.name << ": " << answer.body;
  }
  // A chunked body that grows past the limit is cut off with 413 too.
  {
    Connection c(port_);
    c.send("POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 17 && c.send("10000\r\n" + chunk + "\r\n"); ++i) {
    }
    EXPECT_EQ(c.read().status, 413);
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(test::post(port_, good).status, 200);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_P(CollectorApi, ConcurrentReportsOnKeepAliveConnectionsAreAllStored) {
  constexpr int kClients = 16, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Connection c(port_);
      for (int i = 0; i < kEach; ++i) {
        c.send(test::postRequest(netcheck::toJson(sampleReport("school-" + std::to_string(t) + "-" + std::to_string(i)))));
        if (c.read().status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  std::set<std::string> schools;
  for (const auto& r : stored()) schools.insert(r.values[0]);
  EXPECT_EQ(schools.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_TRUE(schools.count("school-15-19"));
}

TEST_P(CollectorApi, ReopeningKeepsEveryReportAndTheSchema) {
  ASSERT_EQ(test::post(port_, netcheck::toJson(sampleReport("before restart"))).status, 200);
  stopServer();
  startServer();  // migrations see an up-to-date schema and do nothing
  ASSERT_EQ(test::post(port_, netcheck::toJson(sampleReport("after restart"))).status, 200);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values[0], "before restart");
  EXPECT_EQ(rows[1].values[0], "after restart");
  EXPECT_LT(rows[0].id, rows[1].id);
}

// Only PostgreSQL lives apart from the collector and can go away under it.
using CollectorPostgres = CollectorApi;

TEST_P(CollectorPostgres, ADatabaseOutageRefusesReportsAndTheCollectorRecovers) {
  ASSERT_EQ(test::post(port_, netcheck::toJson(sampleReport("before"))).status, 200);
  cluster_->stop();
  const HttpAnswer during = test::post(port_, netcheck::toJson(sampleReport("during")));
  EXPECT_EQ(during.status, 503);
  EXPECT_NE(during.body.find("could not be stored"), std::string::npos) << during.body;
  cluster_->start();
  // The first report after the outage renews the session and is taken.
  EXPECT_EQ(test::post(port_, netcheck::toJson(sampleReport("after"))).status, 200);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values[0], "before");
  EXPECT_EQ(rows[1].values[0], "after");
}

// Sessions that end under load (an administrator's pg_terminate_backend, a
// pooler in between restarting) take the batches in flight on them along:
// up to two on each lane, one being worked out and one sent behind it.
// Each such batch is written again on a new session, so every report is
// answered 200 and stored, and none of them twice.
TEST_P(CollectorPostgres, ReportsInFlightOnSessionsThatEndAreWrittenOnNewOnes) {
  constexpr int kClients = 8, kEnds = 3;
  PGconn* admin = PQconnectdb(database_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::mutex mutex;
  std::vector<std::string> answered;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Connection c(port_);
      for (int i = 0; !stop; ++i) {
        const std::string school = "ended-" + std::to_string(t) + "-" + std::to_string(i);
        c.send(test::postRequest(netcheck::toJson(sampleReport(school))));
        if (c.read().status != 200) {
          ++refused;
          continue;
        }
        std::lock_guard lock(mutex);
        answered.push_back(school);
      }
    });
  }
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return answered.size();
  };
  // Up to 10 s for 500 more reports answered; the count it began from.
  const auto await500More = [&] {
    const std::size_t from = count();
    for (int i = 0; i < 1000 && count() < from + 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return from;
  };
  for (int round = 0; round < kEnds; ++round) {
    await500More();
    PQclear(PQexec(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                          " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  }
  const std::size_t ended = await500More();
  stop = true;
  for (auto& t : clients) t.join();
  PQfinish(admin);
  EXPECT_EQ(refused, 0);
  ASSERT_GE(count(), ended + 500) << "the collector took no reports after its sessions ended";
  std::map<std::string, int> kept;
  for (const auto& r : stored()) ++kept[r.values[0]];
  std::size_t lost = 0, twice = 0;
  for (const auto& school : answered) {
    lost += kept[school] == 0;
    twice += kept[school] > 1;
  }
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered 200";
  EXPECT_EQ(twice, 0u) << "of " << answered.size() << " answered 200";
}

// The batches commit before PostgreSQL's WAL reaches the disk and are
// answered once a flush has covered them: a crash of the database server,
// which loses the WAL it had not written out yet, keeps every report
// answered 200. The server's own WAL writer waits 10 s here between rounds;
// even so only the last part of a page of WAL is lost at each crash, a few
// reports, so the crash comes three times.
TEST_P(CollectorPostgres, EveryReportAnsweredBeforeTheDatabaseCrashesIsKept) {
  cluster_->configure("wal_writer_delay = 10s");
  constexpr int kClients = 8, kEach = 2000, kRounds = 3;
  std::mutex mutex;
  std::vector<std::string> answered;
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return answered.size();
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = count();
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Connection c(port_);
        for (int i = 0; i < kEach; ++i) {
          const std::string school = "crash-" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
          c.send(test::postRequest(netcheck::toJson(sampleReport(school))));
          if (c.read().status != 200) return;  // the database is gone
          std::lock_guard lock(mutex);
          answered.push_back(school);
        }
      });
    }
    for (int i = 0; i < 1000 && count() < before + 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cluster_->crash();
    for (auto& t : clients) t.join();
    cluster_->start();
    ASSERT_GE(count(), before + 300) << "round " << round;
  }
  cluster_->configure("wal_writer_delay = 200ms");
  std::set<std::string> kept;
  for (const auto& r : stored()) kept.insert(r.values[0]);
  std::size_t lost = 0;
  for (const auto& school : answered) lost += kept.count(school) == 0;
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered 200, " << kept.size() << " kept";
  // And the collector takes reports again.
  EXPECT_EQ(test::post(port_, netcheck::toJson(sampleReport("after the crashes"))).status, 200);
}

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

INSTANTIATE_TEST_SUITE_P(Stores, CollectorApi, ::testing::Values(Backend::sqlite, Backend::postgresql), backendName);
INSTANTIATE_TEST_SUITE_P(Stores, CollectorPostgres, ::testing::Values(Backend::postgresql), backendName);

using CollectorServer = CollectorFixture;

TEST_F(CollectorServer, ForwardedForCountsOnlyFromTrustedProxies) {
  const std::string ask = "GET /api/ip HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n";
  startServer();
  EXPECT_EQ(test::exchange(port_, ask).body, "{\"ip\":\"127.0.0.1\"}");
  stopServer();
  settings_.trustedProxies = {parseNetwork("127.0.0.0/8").value()};
  startServer();
  EXPECT_EQ(test::exchange(port_, ask).body, "{\"ip\":\"203.0.113.9\"}");
  ASSERT_EQ(test::post(port_, netcheck::toJson(sampleReport("s")), "X-Forwarded-For: 6.6.6.6, 198.51.100.20\r\n").status, 200);
  EXPECT_EQ(stored().back().clientAddress, "198.51.100.20");
}

TEST_F(CollectorServer, AFloodFromOneAddressIsRefusedWhileOthersAreServed) {
  settings_.trustedProxies = {parseNetwork("127.0.0.1").value()};
  settings_.ratePerSecond = 1;
  settings_.rateBurst = 5;
  startServer();
  const auto from = [](const char* address) { return std::string("X-Forwarded-For: ") + address + "\r\n"; };
  const std::string good = netcheck::toJson(sampleReport("s"));
  int accepted = 0, limited = 0;
  for (int i = 0; i < 20; ++i) {
    const auto status = test::post(port_, good, from("203.0.113.1")).status;
    accepted += status == 200;
    limited += status == 429;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(limited, 15);
  EXPECT_EQ(test::post(port_, good, from("203.0.113.2")).status, 200);
  EXPECT_EQ(stored().size(), 6u);
}

TEST_F(CollectorServer, LogsOneJsonLinePerRequestAndNoReportContents) {
  startServer();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(test::post(port_, netcheck::toJson(sampleReport("secret-school-name"))).status, 200);
  EXPECT_EQ(test::exchange(port_, "GET /x\\y\xff?token=hunter2 HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
  stopServer();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("secret-school-name"), std::string::npos);
  EXPECT_EQ(log.find("10.20.30.40"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  std::vector<nlohmann::json> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["path"], "/api/client_submit");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["client"], "127.0.0.1");
  EXPECT_EQ(lines[0]["report_id"], 1);
  EXPECT_TRUE(lines[0]["duration_ms"].is_number());
  EXPECT_EQ(lines[1]["path"], "/x\\y\u00ff");
  EXPECT_EQ(lines[1]["status"], 404);
}

TEST_F(CollectorServer, ABodyCutOffMidwayIsNotStored) {
  startServer();
  {
    Connection c(port_);
    const std::string request = test::postRequest(netcheck::toJson(sampleReport("cut")));
    c.send(request.substr(0, request.size() - 100));
  }  // closed before the end
  EXPECT_EQ(test::post(port_, netcheck::toJson(sampleReport("whole"))).status, 200);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values[0], "whole");
}

TEST_F(CollectorServer, SlowAndIdleClientsAreDroppedWithoutHoldingUpOthers) {
  settings_.requestTimeout = std::chrono::milliseconds(4000);
  settings_.maxPerAddress = 0;  // every client here shares one address
  startServer();
  // A client that dribbles its header one byte at a time (about 5 s in all)
  // never finishes within the limit.
  Connection slow(port_);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<Connection>(port_));
  const std::string header = "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  std::atomic<bool> slowCut{false};
  std::thread dribble([&] {
    for (char ch : header) {
      if (!slow.send(std::string(1, ch))) {
        slowCut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
  });
  // Served while the slow client and the idle ones still hold their connections.
  EXPECT_EQ(test::post(port_, netcheck::toJson(sampleReport("s"))).status, 200);
  EXPECT_FALSE(slowCut.load());
  EXPECT_TRUE(slow.closedByPeer(10000));
  EXPECT_TRUE(idle.front()->closedByPeer(10000));
  EXPECT_TRUE(idle.back()->closedByPeer(10000));
  dribble.join();
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(CollectorServer, AtTheCapTheConnectionThatHasDoneLeastMakesRoom) {
  settings_.maxConnections = 20;
  settings_.maxPerAddress = 0;  // every client here shares one address
  startServer();
  const std::string request =
      test::postRequest(netcheck::toJson(sampleReport("busy")), "application/json", "Expect: 100-continue\r\n");
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  const std::string body = request.substr(head.size());
  // Its header is read and the server waits for the body.
  const auto openBusy = [&]() -> std::unique_ptr<Connection> {
    auto c = std::make_unique<Connection>(port_);
    if (!c->send(head) || c->read(3000, false).status != 100) return nullptr;
    return c;
  };
  std::vector<std::unique_ptr<Connection>> busy;
  for (int i = 0; i < 18; ++i) {
    busy.push_back(openBusy());
    ASSERT_TRUE(busy.back());
  }
  Connection idle(port_);
  ASSERT_TRUE(idle.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.read().status, 200);  // now waiting for its next request
  // The newest connection, but it has sent only part of a header.
  Connection partial(port_);
  ASSERT_TRUE(partial.send("GET /api/ip HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // At the cap the half-sent header gives way first, then the oldest of
  // the bodies being waited for; the idle one, having done a whole
  // request, stays.
  auto first = openBusy();
  ASSERT_TRUE(first);
  EXPECT_TRUE(partial.closedByPeer(3000));
  auto second = openBusy();
  ASSERT_TRUE(second);
  EXPECT_TRUE(busy.front()->closedByPeer(3000));
  ASSERT_TRUE(idle.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.read().status, 200);

  // The others were never cut off: each finishes and is stored.
  busy.erase(busy.begin());
  busy.push_back(std::move(first));
  busy.push_back(std::move(second));
  for (auto& c : busy) {
    c->send(body);
    EXPECT_EQ(c->read().status, 200);
  }
  EXPECT_EQ(stored().size(), 19u);
}

TEST_F(CollectorServer, StoppingFinishesTheRequestInFlightAndClosesIdleOnes) {
  startServer();
  Connection idle(port_);
  Connection busy(port_);
  const std::string request = test::postRequest(netcheck::toJson(sampleReport("in flight")));
  busy.send(request.substr(0, request.size() - 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->stop();
  EXPECT_TRUE(idle.closedByPeer(3000));
  busy.send(request.substr(request.size() - 10));
  const HttpAnswer answer = busy.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
  thread_.join();  // run() returns once the last request is answered
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values[0], "in flight");
}

TEST_F(CollectorServer, CommittingEachReportAloneStoresThemAllToo) {
  settings_.groupCommit = false;
  startServer();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ok += test::post(port_, netcheck::toJson(sampleReport(std::to_string(t)))).status == 200;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(stored().size(), 40u);
}

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl, trusting only the CA file the collector wrote.
std::pair<long, std::string> curlRequest(const std::string& url, const std::string& caFile, const std::string* body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect: 100-continue");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return {status, answer};
}

TEST_F(CollectorServer, ServesHttpsWithTheCertificateItMadeForLocalhost) {
  settings_.plainHttp = false;
  const TlsFiles tls = ensureSelfSignedPair(dir_.string());
  EXPECT_TRUE(tls.generated);
  struct stat key{};
  ASSERT_EQ(::stat(tls.keyFile.c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_FALSE(ensureSelfSignedPair(dir_.string()).generated);  // made once, then reused
  startServer(tls);
  const std::string base = "https://localhost:" + std::to_string(port_);
  const auto ip = curlRequest(base + "/api/ip", tls.caFile, nullptr);
  EXPECT_EQ(ip.first, 200);
  EXPECT_EQ(ip.second, "{\"ip\":\"127.0.0.1\"}");
  const std::string payload = netcheck::toJson(sampleReport("https"));
  EXPECT_EQ(curlRequest(base + "/api/client_submit", tls.caFile, &payload).first, 200);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].rawBody, payload);
  // Another CA does not vouch for it.
  const auto otherDir = dir_ / "other";
  const TlsFiles other = ensureSelfSignedPair(otherDir.string());
  EXPECT_EQ(curlRequest(base + "/api/ip", other.caFile, nullptr).first, 0);
}

// The lengths of r and s in the ECDSA signature of each certificate of a PEM file.
std::vector<std::pair<int, int>> signatureSizes(const std::string& pemFile) {
  std::vector<std::pair<int, int>> out;
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) return out;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature))) {
      const BIGNUM* r = nullptr;
      const BIGNUM* s = nullptr;
      ECDSA_SIG_get0(sig, &r, &s);
      out.emplace_back(BN_num_bytes(r), BN_num_bytes(s));
      ECDSA_SIG_free(sig);
    }
    X509_free(cert);
  }
  std::fclose(f);
  return out;
}

TEST_F(CollectorServer, MadeCertificatesCarryFullLengthSignatures) {
  // Wine's verifier (and others) refuse an ECDSA signature whose r or s is
  // short, as one in about 128 is: of 150 pairs (300 signatures) made
  // without care, most runs would hold at least one.
  for (int i = 0; i < 150; ++i) {
    const auto dir = dir_ / ("pair" + std::to_string(i));
    const TlsFiles files = ensureSelfSignedPair(dir.string());
    const auto sizes = signatureSizes(files.certFile);  // the server's, then the CA's
    ASSERT_EQ(sizes.size(), 2u);
    for (const auto& [r, s] : sizes) {
      EXPECT_EQ(r, 32) << "pair " << i;
      EXPECT_EQ(s, 32) << "pair " << i;
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace collector
