// The rollups behind the dashboard's tallies and the list's paging by key, on
// real SQLite and a real PostgreSQL: whatever was stored or deleted, a view
// read from the rollups equals the same view counted over the reports.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <algorithm>
#include <sstream>

#include "dashboard/aliases.h"
#include "dashboard/queries.h"
#include "ingest/pipeline.h"
#include "ingest/school_name.h"
#include "pg_cluster.h"
#include "report.h"
#include "temp_folder.h"
#include "store/retention.h"
#include "store/rollups.h"
#include "store/schema.h"
#include "store/store.h"

namespace collector {
namespace {

constexpr std::int64_t kDay = 86'400'000;
// 2026-12-01 13:20 UTC: not on a day boundary, so days are cut in the middle.
constexpr std::int64_t kStart = 1796083200000 + 13 * 3'600'000 + 20 * 60'000;

std::string text(const Overview& o) {
  std::ostringstream out;
  out << o.reports << " failed " << o.failedProbes << "\n";
  for (const auto& [day, n] : o.perDay) out << "day " << day << ": " << n << "\n";
  for (const auto& [school, counts] : o.carriersBySchool)
    for (const auto& [carrier, n] : counts) out << school << "/" << carrier << ": " << n << "\n";
  for (const auto& [carrier, n] : o.carriers) out << carrier << ": " << n << "\n";
  return out.str();
}

std::string text(const std::vector<SchoolRow>& rows) {
  std::ostringstream out;
  for (const auto& r : rows) {
    out << r.school << " [" << r.schoolKey << "]: " << r.reports << " public " << r.publicAddresses << " failed " << r.failedProbes
        << " last " << r.lastReceivedMs << "\n";
    for (const auto& [carrier, n] : r.carriers) out << "  " << carrier << ": " << n << "\n";
    for (const auto& [server, n] : r.dnsServers) out << "  dns " << server << ": " << n << "\n";
    for (const auto& [name, n] : r.names) out << "  typed " << name << ": " << n << "\n";
  }
  return out.str();
}

std::string text(const EgressCounts& c) {
  return std::to_string(c.match) + "/" + std::to_string(c.mismatch) + "/" + std::to_string(c.unknown);
}

std::string text(const EgressView& v) {
  std::ostringstream out;
  out << text(v.counts) << "\n";
  for (const auto& [cell, n] : v.matrix) out << cell.first << " x " << cell.second << ": " << n << "\n";
  for (const auto& [carrier, n] : v.publicCarriers) out << "public " << carrier << ": " << n << "\n";
  return out.str();
}

std::string text(const std::map<std::string, EgressCounts>& bySchool) {
  std::ostringstream out;
  for (const auto& [key, c] : bySchool) out << key << ": " << text(c) << "\n";
  return out.str();
}

std::string text(const std::vector<SchoolEgress>& rows) {
  std::ostringstream out;
  for (const auto& r : rows) out << r.school << " [" << r.schoolKey << "]: " << r.reports << " " << text(r.counts) << "\n";
  return out.str();
}

std::string text(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) out += " " + name + "=" + std::to_string(n);
  return out;
}

std::string text(const std::vector<ResolverRow>& rows) {
  std::ostringstream out;
  for (const auto& r : rows)
    out << r.school << " [" << r.schoolKey << "] " << r.probeServer << ": " << r.reports << text(r.carriers) << " |"
        << text(r.outcomes) << "\n";
  return out.str();
}

std::string text(const FailureView& v) {
  std::ostringstream out;
  for (const auto& [day, outcomes] : v.perDay) out << "day " << day << ":" << text(outcomes) << "\n";
  out << text(v.schools);
  for (const auto& [key, outcomes] : v.bySchool) out << key << ":" << text(outcomes) << "\n";
  return out.str();
}

std::string text(const std::vector<TrendDay>& days) {
  std::ostringstream out;
  for (const auto& d : days) out << "day " << d.day << ": " << d.reports << " " << text(d.counts) << text(d.carriers) << "\n";
  return out.str();
}

// Public addresses 203.0.113.0-6 as the reports below use them: three
// carriers, and .6 in no list.
std::shared_ptr<const netcheck::CarrierPrefixes> prefixLists(const char* mobile, const char* unicom,
                                                             const char* cernet) {
  auto prefixes = std::make_shared<netcheck::CarrierPrefixes>();
  EXPECT_FALSE(prefixes->addList(0, mobile, "cmcc.txt"));
  EXPECT_FALSE(prefixes->addList(2, unicom, "cucc.txt"));
  EXPECT_FALSE(prefixes->addList(3, cernet, "cernet.txt"));
  return prefixes;
}

// A made-up report, the same for the same i: several schools (one name inside
// another), repeated labels in one answer, failures, two DNS setups.
NewReport reportNumber(int i, std::int64_t receivedAt) {
  // One school typed three ways (one key), and one typed two ways; one name
  // with what PostgreSQL's array literals quote or read as NULL.
  static const char* const schools[] = {"清华大学",  "华东师范大学", "北京大学", "清华大学附属中学",
                                        R"(某"学院\{a,b} NULL)", "北京大学 ",   "ＰＫＵ",   "pku"};
  static const char* const probes[] = {
      "166.111.0.61 (教育网), 221.0.0.130 (联通)",
      "166.111.0.61 (教育网), 166.111.0.62 (教育网)",
      "解析失败: lookup x on 10.0.0.1:53: i/o timeout",
      "112.0.0.139 (移动)",
      "218.0.0.189 (电信), 221.0.0.130 (联通), 112.0.0.139 (移动)",
      "10.9.9.9",
  };
  const netcheck::ClientData data{schools[i % 8], "10.0.0.5", "203.0.113." + std::to_string(i % 7),
                                  i % 3 ? "10.0.0.1, 114.114.114.114" : "223.5.5.5", "以太网", "0.0.0.0 10.0.0.1",
                                  "以太网 (10.0.0.5)", probes[(i * 7) % 6]};
  std::string body = netcheck::toJson(data);
  auto fields = std::get<ReportFields>(parseReportBody(body));
  return {receivedAt, "127.0.0.1", std::move(body), std::move(fields), {}, {}};
}

enum class Backend { sqlite, postgresql };

class Rollups : public ::testing::TestWithParam<Backend> {
 protected:
  static inline std::unique_ptr<test::PgCluster> cluster_;
  static inline int databases_ = 0;
  static void TearDownTestSuite() { cluster_.reset(); }

  std::filesystem::path dir_;
  std::string database_;
  std::unique_ptr<Store> store_;
  ReportPipeline pipeline_{kPrefixes()};

  // Report i as ingest would hand it to the store.
  NewReport derived(int i, std::int64_t receivedAt) {
    NewReport r = reportNumber(i, receivedAt);
    r.derived = pipeline_.derive(r.fields);
    return r;
  }

  void SetUp() override {
    char templ[] = "/tmp/collector-rollups-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    std::string database = (dir_ / "reports.db").string();
    if (GetParam() == Backend::postgresql) {
      if (!cluster_) cluster_ = std::make_unique<test::PgCluster>();
      database = cluster_->newDatabase("rollups" + std::to_string(++databases_));
    }
    // Small batches, so one test crosses many transactions.
    database_ = database;
    store_ = openStore(StoreSettings{database, true, 16});
  }

  static std::shared_ptr<const netcheck::CarrierPrefixes> kPrefixes() {
    static const auto prefixes = prefixLists("203.0.113.0/30\n", "203.0.113.4/31\n", "");
    return prefixes;
  }

  void TearDown() override {
    if (store_) store_->close();
    std::filesystem::remove_all(dir_);
  }

  // Reports first..last-1, received every `step` ms from `at`; waits for all.
  void store(int first, int last, std::int64_t at, std::int64_t step) {
    std::promise<void> done;
    std::atomic<int> left = last - first;
    std::atomic<int> failed = 0;
    for (int i = first; i < last; ++i)
      store_->add(derived(i, at + (i - first) * step), [&](std::optional<std::int64_t> id) {
        if (!id) ++failed;
        if (--left == 0) done.set_value();
      });
    done.get_future().wait();
    ASSERT_EQ(failed, 0);
  }

  std::int64_t scalar(const std::string& sql) {
    std::int64_t out = -1;
    store_->query(sql, {}, [&](const SqlRow& row) { out = std::stoll(row[0]); });
    return out;
  }

  // Every view the rollups serve, under filters that they answer and filters
  // that they answer only in part, against the same view over the reports.
  void expectRollupsExact(const std::string& when) {
    std::vector<ReportFilter> filters(15);
    filters[1].school = "清华";
    filters[2].probeFailed = true;
    filters[3].probeFailed = false;
    filters[4].fromMs = (kStart / kDay + 2) * kDay;  // whole days
    filters[4].toMs = (kStart / kDay + 5) * kDay;
    filters[5].fromMs = kStart + 3 * kDay + 1234;  // part days at both ends
    filters[5].toMs = kStart + 6 * kDay - 4321;
    filters[6].carrier = "教育网";
    filters[7].carrier = "联通";
    filters[7].school = "大学";
    filters[7].fromMs = kStart + kDay / 2;
    filters[8].school = "没有这所学校";
    filters[9].fromMs = kStart + 2 * kDay + 60'000;  // within one day
    filters[9].toMs = kStart + 2 * kDay + 3'600'000;
    filters[10].school = "PKU";  // matched through the key
    filters[11].schoolKey = "北京大学";  // a school's row, merged names included
    filters[11].fromMs = (kStart / kDay + 1) * kDay;
    filters[12].schoolKey = "北京大学";
    filters[12].probeFailed = true;
    filters[13].probeOutcome = "timeout";  // no rollup has these: the reports answer
    filters[14].probeServer = "10.0.0.1";
    filters[14].school = "大学";
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const auto& f = filters[i];
      SCOPED_TRACE(when + ", filter " + std::to_string(i));
      EXPECT_EQ(countReports(*store_, f), countReports(*store_, f, ReadPath::reports));
      for (const std::int64_t tz : {0, 480, -210, 345, 7})
        EXPECT_EQ(text(overview(*store_, f, tz)), text(overview(*store_, f, tz, ReadPath::reports))) << tz;
      EXPECT_EQ(text(schools(*store_, f)), text(schools(*store_, f, ReadPath::reports)));
      EXPECT_EQ(text(egressCountsBySchool(*store_, f)), text(egressCountsBySchool(*store_, f, ReadPath::reports)));
      // The survey views take a school by its key and a time range.
      const ViewFilter view{f.schoolKey, f.fromMs, f.toMs};
      EXPECT_EQ(text(egressView(*store_, view)), text(egressView(*store_, view, ReadPath::reports)));
      EXPECT_EQ(text(egressBySchool(*store_, view)), text(egressBySchool(*store_, view, ReadPath::reports)));
      EXPECT_EQ(text(resolverRows(*store_, view)), text(resolverRows(*store_, view, ReadPath::reports)));
      for (const std::int64_t tz : {0, 480, -210, 345, 7}) {
        EXPECT_EQ(text(failureView(*store_, view, tz)), text(failureView(*store_, view, tz, ReadPath::reports))) << tz;
        EXPECT_EQ(text(trendView(*store_, view, tz)), text(trendView(*store_, view, tz, ReadPath::reports))) << tz;
      }
    }
    for (const auto& table : rollupTables())
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table + " WHERE reports <= 0"), 0) << table;
  }

  // Every row of every rollup table, sorted, as text.
  std::string rollupRows() {
    std::vector<std::string> lines;
    for (const auto& table : rollupTables()) {
      store_->query("SELECT * FROM " + table, {}, [&](const SqlRow& row) {
        std::string line = table;
        for (const auto& v : row) line += " | " + v;
        lines.push_back(line);
      });
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::vector<ImportedReport> imported(int first, int last, std::int64_t firstId, std::int64_t at, std::int64_t step) {
    std::vector<ImportedReport> out;
    for (int i = first; i < last; ++i) out.push_back({firstId + (i - first), derived(i, at + (i - first) * step)});
    return out;
  }
};


TEST_P(Rollups, StayExactThroughIngestAndRetention) {
  store(0, 400, kStart, 37 * 60'000);  // about ten days
  ASSERT_EQ(countReports(*store_, {}, ReadPath::reports), 400);
  expectRollupsExact("after ingest");

  // Retention in batches of 7, cutting the fourth day in the middle.
  const std::int64_t cutoff = kStart + 3 * kDay + 5 * 3'600'000;
  const std::int64_t older = scalar("SELECT COUNT(*) FROM reports WHERE received_at < " + std::to_string(cutoff));
  ASSERT_GT(older, 7 * 3);
  Retention retention(*store_, RetentionSettings{0, 7, std::chrono::milliseconds(0), std::chrono::hours(1)},
                      [&] { return cutoff; }, [](const std::string&) {});
  // The background sweep may be under way; sweeping again is the same.
  retention.sweep();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports"), 400 - older);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports WHERE received_at < " + std::to_string(cutoff)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM probe_answers WHERE report_id NOT IN (SELECT id FROM reports)"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rollup_schools WHERE day < " + std::to_string(cutoff / kDay)), 0);
  EXPECT_EQ(store_->deleteReportsBefore(cutoff, 7), 0u);
  expectRollupsExact("after retention");

  // New reports into days that retention emptied and into days it cut.
  store(400, 520, kStart + kDay, 41 * 60'000);
  expectRollupsExact("after more ingest");

  // Names merged into one school are added up the same way on both paths,
  // and so is the undoing of the merge.
  ASSERT_TRUE(std::holds_alternative<SchoolAlias>(addAlias(*store_, "ＰＫＵ", "北京大学", kStart)));
  const auto merged = schools(*store_, {});
  const auto pku = std::find_if(merged.begin(), merged.end(), [](const SchoolRow& r) { return r.schoolKey == "北京大学"; });
  ASSERT_NE(pku, merged.end());
  EXPECT_EQ(schoolKey(pku->school), "北京大学") << "a merged name is shown: " << pku->school;
  EXPECT_EQ(pku->names.size(), 4u) << text(merged);
  expectRollupsExact("after a merge");
  const auto undone = removeAlias(*store_, "pku");
  ASSERT_TRUE(std::holds_alternative<bool>(undone) && std::get<bool>(undone));
  expectRollupsExact("after the merge is undone");

  // New lists: the egress tallies follow the relabelled reports.
  const auto before = text(egressView(*store_, {}));
  pipeline_ = ReportPipeline(prefixLists("203.0.113.6/32\n", "203.0.113.0/30\n", "203.0.113.4/30\n"));
  EXPECT_GT(pipeline_.relabel(*store_, false, 13).changed, 0);  // several batches
  EXPECT_NE(text(egressView(*store_, {})), before);
  expectRollupsExact("after a relabel");
}

TEST_P(Rollups, ImportCountsWhatItWritesOnce) {
  store(0, 120, kStart, 53 * 60'000);
  // Ids from 100 on: the first twenty are stored already (with other
  // reports than these), so only the rest may count.
  const auto batch = imported(1000, 1200, 100, kStart - 4 * kDay, 17 * 60'000);
  EXPECT_EQ(store_->importReports(batch), 179u);  // ids 100 to 120 were there
  EXPECT_EQ(countReports(*store_, {}, ReadPath::reports), 299);
  expectRollupsExact("after an import");
  // The same file again: nothing new, nothing counted twice.
  EXPECT_EQ(store_->importReports(batch), 0u);
  expectRollupsExact("after the same import again");
  // Reports stored after the import get ids past the imported ones.
  store(2000, 2010, kStart + 9 * kDay, 60'000);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM reports WHERE received_at >= " + std::to_string(kStart + 9 * kDay)), 300);
  expectRollupsExact("after ingest past the import");
}

// Tallies held back in bytes this version cannot read (another version's,
// say) are neither lost nor guessed at: the rollups are counted again from
// the reports.
TEST_P(Rollups, HeldTalliesThatCannotBeReadAreCountedAgainFromTheReports) {
  store(0, 60, kStart, 29 * 60'000);
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM rollup_pending"), 0);  // a read adds what was held
  // The rollups lack what the unreadable row stands for.
  store_->execute("DELETE FROM rollup_school_totals", {});
  store_->execute(GetParam() == Backend::sqlite ? "INSERT INTO rollup_pending (tallies) VALUES (?)"
                                                : "INSERT INTO rollup_pending (tallies) VALUES ($1::bytea)",
                  {std::string("T1 of another layout")});
  expectRollupsExact("after unreadable held tallies");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rollup_pending"), 0);
}

TEST_P(Rollups, OpeningAMigratedStoreAgainPrintsNothing) {
  store(0, 3, kStart, 60'000);
  store_->close();
  store_.reset();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  store_ = openStore(StoreSettings{database_, true, 16});
  store(3, 6, kStart, 60'000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(countReports(*store_, {}), 6);
}

TEST_P(Rollups, IdsOfDeletedReportsAreNotHandedOutAgain) {
  store(0, 30, kStart, 60'000);  // ids 1 to 30
  Retention retention(*store_, RetentionSettings{0, 50, std::chrono::milliseconds(0), std::chrono::hours(1)},
                      [&] { return kStart + kDay; }, [](const std::string&) {});
  retention.sweep();
  ASSERT_EQ(countReports(*store_, {}, ReadPath::reports), 0);
  // An old backup brings ids 1 to 5 back; the next report is still 31.
  ASSERT_EQ(store_->importReports(imported(0, 5, 1, kStart - kDay, 60'000)), 5u);
  store(40, 41, kStart + 2 * kDay, 1);
  EXPECT_EQ(scalar("SELECT MAX(id) FROM reports"), 31);
}

TEST_P(Rollups, ReportsDeletedByHandTakeTheirAnswersAlong) {
  store(0, 12, kStart, 60'000);  // ids 1 to 12
  const auto answers = [&](const std::string& where) {
    return scalar("SELECT COUNT(*) FROM probe_answers WHERE " + where);
  };
  ASSERT_GT(answers("report_id <= 4"), 0);
  ASSERT_GT(answers("report_id > 4"), 0);
  const std::int64_t kept = answers("report_id > 4");
  // As an operator would type it, outside retention.
  EXPECT_EQ(store_->execute("DELETE FROM reports WHERE id <= 4", {}), 4);
  EXPECT_EQ(answers("report_id <= 4"), 0);
  EXPECT_EQ(answers("report_id > 4"), kept);
  if (GetParam() == Backend::postgresql) {
    // With the foreign key gone, truncating the reports must not leave their
    // answers behind (the key made it refuse before).
    store_->execute("TRUNCATE reports", {});
    EXPECT_EQ(answers("TRUE"), 0);
  }
}

TEST_P(Rollups, RebuildGivesWhatIngestAndRetentionKept) {
  store(0, 300, kStart, 43 * 60'000);
  store_->importReports(imported(500, 560, 1000, kStart - 2 * kDay, 29 * 60'000));
  Retention retention(*store_, RetentionSettings{0, 11, std::chrono::milliseconds(0), std::chrono::hours(1)},
                      [&] { return kStart + kDay; }, [](const std::string&) {});
  retention.sweep();
  const std::string kept = rollupRows();
  ASSERT_NE(kept.find("清华大学附属中学"), std::string::npos);
  // Rows lost or wrong, as a changed counting rule would leave them.
  store_->execute("DELETE FROM rollup_school_totals", {});
  store_->execute("UPDATE rollup_carriers SET answers = answers + 5", {});
  ASSERT_NE(rollupRows(), kept);
  store_->rebuildRollups();
  EXPECT_EQ(rollupRows(), kept);
  expectRollupsExact("after a rebuild");
}

TEST_P(Rollups, PagesByKeyReachEveryReportOnce) {
  store(0, 230, kStart, 11 * 60'000);
  // Older reports with newer ids, as an import of an old backup leaves them:
  // a time filter must still find them wherever their ids are.
  ASSERT_EQ(store_->importReports(imported(300, 340, 5000, kStart - kDay / 2, 13 * 60'000)), 40u);
  std::vector<ReportFilter> filters(7);
  filters[1].school = "清华";
  filters[2].carrier = "教育网";
  filters[3].probeFailed = true;
  filters[3].school = "大学";
  filters[4].carrier = "移动";
  filters[4].fromMs = kStart + 3600'000;
  filters[4].toMs = kStart + kDay;
  filters[5].fromMs = kStart - kDay / 4;  // the imported ones and the oldest stored
  filters[5].toMs = kStart + kDay / 3;
  filters[6].toMs = kStart + 2 * 3'600'000;
  filters[6].school = "清华";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE("filter " + std::to_string(i));
    std::vector<std::int64_t> all;  // newest first, as the list shows them
    for (const auto& r : reportsForExport(*store_, filters[i], 0, 1000)) all.insert(all.begin(), r.id);
    ASSERT_GT(all.size(), 10u);
    EXPECT_EQ(countReports(*store_, filters[i]), static_cast<std::int64_t>(all.size()));
    // Forwards, as the list asks (page and total at once), each page from
    // the last id of the one before.
    std::vector<std::int64_t> seen;
    PageKey key;
    for (int pages = 0; pages < 100; ++pages) {
      const auto list = listReports(*store_, filters[i], key, 7);
      EXPECT_EQ(list.total, static_cast<std::int64_t>(all.size()));
      if (list.page.empty()) break;
      for (const auto& r : list.page) seen.push_back(r.id);
      key = {list.page.back().id, std::nullopt};
    }
    EXPECT_EQ(seen, all);
    // Backwards from the oldest, each page newest first within itself.
    std::vector<std::int64_t> back;
    key = {std::nullopt, all.back() - 1};
    for (int pages = 0; pages < 100; ++pages) {
      const auto page = reportPage(*store_, filters[i], key, 7);
      if (page.empty()) break;
      for (auto it = page.rbegin(); it != page.rend(); ++it) back.insert(back.begin(), it->id);
      key = {std::nullopt, page.front().id};
    }
    EXPECT_EQ(back, all);
  }
}

// Two merges at once in opposite directions (A into B, B into A), from two
// stores on one database (two collectors on PostgreSQL; one file and two
// connections on SQLite): one wins, the other is refused, and no name is
// ever both merged and a target. Before the merge became one exclusive step
// most rounds ended in a cycle.
TEST_P(Rollups, MergesAtTheSameMomentNeverChainOrCycle) {
  auto other = openStore(StoreSettings{database_, true, 16});
  const std::string names[][2] = {{"甲大学", "乙大学"}, {"清华大学", "北京大学"}, {"丙学院", "丁学院"}};
  for (int round = 0; round < 40; ++round) {
    const auto& pair = names[round % 3];
    store_->execute("DELETE FROM school_aliases", {});
    std::promise<void> go;
    auto ready = go.get_future().share();
    auto merge = [&](Store& store, const std::string& from, const std::string& to) {
      return std::async(std::launch::async, [&store, from, to, ready] {
        ready.wait();
        return addAlias(store, from, to, 1);
      });
    };
    auto first = merge(*store_, pair[0], pair[1]);
    auto second = merge(*other, pair[1], pair[0]);
    go.set_value();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(std::holds_alternative<SchoolAlias>(a) + std::holds_alternative<SchoolAlias>(b), 1) << "round " << round;
    for (const auto& refused : {a, b}) {
      if (const auto* r = std::get_if<AliasRefusal>(&refused)) {  // 400 when it saw the other's merge done
        EXPECT_TRUE(r->status == 409 || r->status == 400) << r->status << " " << r->message;
      }
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM school_aliases a JOIN school_aliases b ON a.school_key = b.alias_key"), 0)
        << "round " << round;
  }
  other->close();
}

// The rows of one table as a batch's statements carry them: each row's
// values, in the order the statements write them.
std::vector<std::vector<SqlValue>> rowsOf(const std::vector<SqlChange>& changes, const std::string& table,
                                          std::size_t width, std::size_t* statements = nullptr) {
  std::vector<std::vector<SqlValue>> rows;
  if (statements) *statements = 0;
  for (const auto& c : changes) {
    if (!c.sql.starts_with("INSERT INTO " + table + " (")) continue;
    if (statements) ++*statements;
    if (c.sql.find("unnest(") != std::string::npos) {
      // PostgreSQL's form: one array literal per column, read back here.
      EXPECT_TRUE(c.sameText);
      EXPECT_EQ(c.params.size(), width);
      const std::size_t first = rows.size();
      for (std::size_t column = 0; column < c.params.size(); ++column) {
        const std::string& literal = std::get<std::string>(c.params[column]);
        std::size_t row = first;
        for (std::size_t at = 1; at < literal.size() && literal[at] != '}'; ++row) {
          if (rows.size() <= row) rows.emplace_back(width);
          if (literal[at] == '"') {
            std::string text;
            for (++at; literal[at] != '"'; ++at) text += literal[at] == '\\' ? literal[++at] : literal[at];
            rows[row][column] = text;
            ++at;
          } else {
            const std::size_t end = literal.find_first_of(",}", at);
            rows[row][column] = std::stoll(literal.substr(at, end - at));
            at = end;
          }
          if (literal[at] == ',') ++at;
        }
      }
      continue;
    }
    for (std::size_t at = 0; at < c.params.size(); at += width)
      rows.emplace_back(c.params.begin() + static_cast<std::ptrdiff_t>(at),
                        c.params.begin() + static_cast<std::ptrdiff_t>(at + width));
  }
  return rows;
}

// Tallies summed apart (as the network threads and the import's checkers
// do) and merged come out as one sum would, with texts whole (a NUL and all)
// and rows in the order of their values, which is the order two collectors
// on one PostgreSQL lock them in.
TEST(RollupDelta, MergedSumsKeepTextsWholeAndRowsInValueOrder) {
  const std::vector<std::string> outcomes = {"b", std::string("a\0z", 3), "a", std::string("a\x01", 2), "",
                                             std::string("a\0", 2)};
  RollupDelta one, apart;
  std::vector<RollupDelta> parts(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    RollupSource s;
    s.receivedAtMs = 3 * kRollupQuarterMs + static_cast<std::int64_t>(i);
    s.outcome = outcomes[i];
    for (int twice = 0; twice < 2; ++twice) {
      one.add(s, +1);
      parts[i].add(s, +1);
    }
    s.receivedAtMs = kRollupQuarterMs;  // an earlier quarter: its row comes first
    one.add(s, +1);
    parts[outcomes.size() - 1 - i].add(s, +1);
  }
  for (auto& part : parts) apart.merge(std::move(part));
  EXPECT_TRUE(parts[0].empty());

  std::vector<std::vector<SqlValue>> expected;
  for (const std::int64_t quarter : {1, 3}) {
    auto sorted = outcomes;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& o : sorted) expected.push_back({quarter, o, std::int64_t{quarter == 3 ? 2 : 1}});
  }
  // PostgreSQL's text stops at a NUL, as it does for every text sent there.
  auto cut = expected;
  for (auto& row : cut) {
    auto& text = std::get<std::string>(row[1]);
    text = text.substr(0, text.find('\0'));
  }
  for (const Dialect d : {Dialect::sqlite, Dialect::postgresql}) {
    for (const RollupDelta* delta : {&one, &apart}) {
      std::size_t statements = 0;
      EXPECT_EQ(rowsOf(delta->statements(d, 8), "rollup_quarters", 3, &statements),
                d == Dialect::sqlite ? expected : cut);
      // SQLite: 8 + 2 + 2 rows in texts prepared once; PostgreSQL: one
      // text per table, the rows as arrays.
      EXPECT_EQ(statements, d == Dialect::sqlite ? 3u : 1u);
    }
  }
}

// An import block's tallies (thousands of rows, summed from its checkers'
// parts and spelt out table by table on several threads) come out as a
// small batch's do: the tables in their lock order, each table's rows in key
// order, every row once.
TEST(RollupDelta, ManyRowsKeepTableAndKeyOrder) {
  RollupDelta delta;
  constexpr int kReports = 1500;
  std::vector<RollupDelta> parts(8);
  for (int i = 0; i < kReports; ++i) {
    RollupSource s;
    // Quarters out of order, each one twice over the run.
    s.receivedAtMs = static_cast<std::int64_t>((i * 7919) % (kReports / 2)) * kRollupQuarterMs;
    s.school = "school " + std::to_string(i % 97);
    s.outcome = i % 5 ? "ok" : "failed";
    s.carriers = {"电信", "联通"};
    s.publicCarrier = "未知";
    delta.add(s, +1);
    parts[static_cast<std::size_t>(i) % parts.size()].add(s, +1);
  }
  const auto changes = delta.statements(Dialect::sqlite, 64);
  const auto summed = RollupDelta::sum(std::move(parts)).statements(Dialect::sqlite, 64);
  ASSERT_EQ(summed.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(summed[i].sql, changes[i].sql) << "statement " << i;
    EXPECT_EQ(summed[i].params, changes[i].params) << "statement " << i;
  }
  const auto tables = rollupTables();
  std::size_t at = 0;
  for (const auto& c : changes) {
    const auto name = c.sql.substr(12, c.sql.find(' ', 12) - 12);  // INSERT INTO name (
    const auto it = std::find(tables.begin(), tables.end(), name);
    ASSERT_NE(it, tables.end()) << c.sql.substr(0, 60);
    EXPECT_GE(static_cast<std::size_t>(it - tables.begin()), at) << name << " after a later table";
    at = static_cast<std::size_t>(it - tables.begin());
  }
  const auto quarters = rowsOf(changes, "rollup_quarters", 3);
  std::int64_t reports = 0;
  for (std::size_t i = 0; i < quarters.size(); ++i) {
    reports += std::get<std::int64_t>(quarters[i][2]);
    if (i == 0) continue;
    const auto before = std::make_pair(std::get<std::int64_t>(quarters[i - 1][0]), std::get<std::string>(quarters[i - 1][1]));
    const auto now = std::make_pair(std::get<std::int64_t>(quarters[i][0]), std::get<std::string>(quarters[i][1]));
    EXPECT_LT(before, now) << "row " << i;
  }
  // 7919 and 750 share no factor: each quarter is hit twice, by reports of one outcome.
  EXPECT_EQ(reports, kReports);
  EXPECT_EQ(quarters.size(), std::size_t{kReports / 2});
}

// Every statement and value, as text, for comparing two deltas.
std::string spelt(const std::vector<SqlChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    out += c.sql + "\n";
    for (const auto& v : c.params)
      out += (std::holds_alternative<std::int64_t>(v) ? std::to_string(std::get<std::int64_t>(v)) : std::get<std::string>(v)) + "|";
    out += "\n";
  }
  return out;
}

// Tallies held back as bytes come back from them as they went in (twice
// held, twice counted); bytes cut short, run on or of another layout are
// refused whole, leaving the tallies they were to join as they were.
TEST(RollupDelta, HeldBytesComeBackWholeAndAnythingElseIsRefused) {
  RollupDelta delta, twice;
  for (int i = 0; i < 40; ++i) {
    RollupSource s;
    s.receivedAtMs = (i % 7) * kRollupQuarterMs + i;
    s.school = i % 3 ? "清华大学" : std::string("a\0b", 3);
    s.outcome = i % 4 ? "ok" : "failed";
    s.carriers = {"电信", i % 2 ? "联通" : "电信"};
    s.publicIp = "203.0.113." + std::to_string(i % 5);
    const int sign = i % 9 == 8 ? -1 : +1;
    delta.add(s, sign);
    twice.add(s, sign);
    twice.add(s, sign);
  }
  const std::string bytes = delta.encode();
  RollupDelta back;
  ASSERT_TRUE(back.addEncoded(bytes));
  EXPECT_EQ(spelt(back.statements(Dialect::sqlite, 8)), spelt(delta.statements(Dialect::sqlite, 8)));
  ASSERT_TRUE(back.addEncoded(bytes));
  EXPECT_EQ(spelt(back.statements(Dialect::sqlite, 8)), spelt(twice.statements(Dialect::sqlite, 8)));

  std::string otherLayout = bytes;
  otherLayout[2] = static_cast<char>(otherLayout[2] + 1);  // the number of tables
  std::string wrongTable = bytes;
  wrongTable[3] = static_cast<char>(wrongTable[3] + 1);  // a row's table, not its key's
  for (const std::string& bad : {std::string(), std::string("T1"), "T2" + bytes.substr(2), otherLayout, wrongTable,
                                 bytes.substr(0, bytes.size() - 1), bytes.substr(0, 9), bytes + "x"}) {
    SCOPED_TRACE(bad.size());
    RollupDelta into;
    RollupSource one;
    one.school = "北京大学";
    into.add(one, +1);
    const std::string before = spelt(into.statements(Dialect::sqlite, 8));
    EXPECT_FALSE(into.addEncoded(bad));
    EXPECT_EQ(spelt(into.statements(Dialect::sqlite, 8)), before);
  }
}

// The batch writer empties a batch's sum for a later batch to count into:
// over rounds whose rows are partly the last round's, the emptied sum
// counts, writes and holds exactly what a new one would, and once emptied
// it counts for nothing.
TEST(RollupDelta, AnEmptiedSumCountsAsANewOne) {
  RollupDelta reused;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RollupDelta fresh;
    for (int i = 0; i < 12; ++i) {
      RollupSource s;
      s.receivedAtMs = (round + i % 3) * kRollupQuarterMs + i;
      s.school = "school " + std::to_string((round + i) % 4);
      s.outcome = i % 4 ? "ok" : "failed";
      s.carriers = {"电信", (round + i) % 2 ? "联通" : "电信"};
      reused.add(s, +1);
      fresh.add(s, +1);
    }
    for (const Dialect d : {Dialect::sqlite, Dialect::postgresql})
      EXPECT_EQ(spelt(reused.statements(d, 8)), spelt(fresh.statements(d, 8)));
    RollupDelta back;
    ASSERT_TRUE(back.addEncoded(reused.encode()));
    EXPECT_EQ(spelt(back.statements(Dialect::sqlite, 8)), spelt(fresh.statements(Dialect::sqlite, 8)));

    reused.emptyKeepingRows();
    EXPECT_TRUE(reused.empty());
    EXPECT_TRUE(reused.statements(Dialect::postgresql, 8).empty());
    EXPECT_EQ(reused.encode(), RollupDelta().encode());
  }
}

// A SQLite file from before its rollup tables and answers were keyed tables:
// the migration that makes them WITHOUT ROWID keeps every row as it was.
TEST(KeyedTables, MigrationKeepsEveryRollupAndAnswerRow) {
  const test::TempFolder dir("collector-keyed");
  const std::string file = dir.file("reports.db");
  std::vector<std::string> tables = rollupTables();
  tables.push_back("probe_answers");
  // Every row of every table, in key order, as text.
  const auto snapshot = [&](const std::function<void(const std::string&, const std::function<void(const SqlRow&)>&)>& query) {
    std::string out;
    for (const auto& t : tables) {
      out += t + ":\n";
      query("SELECT * FROM " + t + " ORDER BY 1, 2, 3", [&](const SqlRow& row) {
        for (const auto& v : row) out += v + "|";
        out += "\n";
      });
    }
    return out;
  };
  std::string before;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const auto steps = migrations(Dialect::sqlite);
    std::string old = "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL);";
    for (std::size_t v = 1; v < steps.size(); ++v)
      old += steps[v - 1] + "INSERT INTO schema_migrations VALUES (" + std::to_string(v) + ", 0);";
    old += "INSERT INTO reports (id, received_at, client_ip, school, local_ip, public_ip, configured_dns, outbound_if,"
           " c4_result, probe_failed, answer_count, raw_body, public_carrier, probe_server, probe_outcome, egress_match,"
           " school_key) VALUES"
           " (1, " + std::to_string(kStart) + ", '127.0.0.1', 'ＰＫＵ', '10.0.0.5', '203.0.113.7', '10.0.0.1', 'eth0',"
           " '218.0.0.189 (电信), 221.0.0.130 (联通)', 0, 2, x'7b7d', '电信', '10.0.0.1', 'ok', 'yes', 'pku'),"
           " (2, " + std::to_string(kStart + kDay) + ", '127.0.0.1', '清华', '', '198.51.100.1', '', '',"
           " '解析失败: lookup x: i/o timeout', 1, 0, x'7b7d', '未知', 'system', 'timeout', 'unknown', '清华'),"
           " (3, " + std::to_string(kStart + 2 * kDay) + ", '127.0.0.1', 'pku', '', '203.0.113.8', '10.0.0.1', '',"
           " '218.0.0.189 (电信)', 0, 1, x'7b7d', '电信', '10.0.0.1', 'ok', 'yes', 'pku');"
           "INSERT INTO probe_answers (report_id, position, address, carrier) VALUES"
           " (1, 0, '218.0.0.189', '电信'), (1, 1, '221.0.0.130', '联通'), (3, 0, '218.0.0.189', '电信');";
    for (const auto& step : rebuildRollupsSql(Dialect::sqlite)) old += step + ";";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    before = snapshot([&](const std::string& sql, const std::function<void(const SqlRow&)>& row) {
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(s) == SQLITE_ROW) {
        SqlRow values;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          values.emplace_back(t ? t : "");
        }
        row(values);
      }
      sqlite3_finalize(s);
    });
    sqlite3_close(db);
  }
  ASSERT_NE(before.find("rollup_school_carriers:\npku|电信|ok|1|1|\nＰＫＵ|电信|ok|1|1|\nＰＫＵ|联通|ok|1|1|\n"), std::string::npos) << before;

  auto store = openStore({file, true, 16});
  EXPECT_EQ(snapshot([&](const std::string& sql, const std::function<void(const SqlRow&)>& row) {
              store->query(sql, {}, row);
            }),
            before);
  for (const auto& t : tables) {
    std::string sql;
    store->query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {t},
                 [&](const SqlRow& row) { sql = row[0]; });
    EXPECT_NE(sql.find("WITHOUT ROWID"), std::string::npos) << t << ": " << sql;
  }
  store->close();
}

class RollupsOnPostgres : public Rollups {};

// Each settle deletes the held rows, which stay in rollup_pending as dead
// tuples until a vacuum; autovacuum may take a minute to come by, so the
// store vacuums the table itself every few dozen settles. One report per
// batch, so that the batches, and with them the settles, come as at full
// ingest; the counter is the manual vacuums' alone.
TEST_P(RollupsOnPostgres, HeldTalliesAreVacuumedAwayAsIngestGoesOn) {
  const auto vacuums = [&] {
    return scalar("SELECT vacuum_count FROM pg_stat_user_tables WHERE relname = 'rollup_pending'");
  };
  ASSERT_EQ(vacuums(), 0);
  // 64 batches to a settle, a vacuum every 16 settles: three vacuums' worth,
  // of which one may meet autovacuum on the table and be skipped.
  for (int i = 0; i < 3 * 16 * 64 + 64; ++i) store(i, i + 1, kStart + i * 1000, 0);
  EXPECT_GE(vacuums(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports"), 3 * 16 * 64 + 64);
  expectRollupsExact("after the vacuums");
}

INSTANTIATE_TEST_SUITE_P(Stores, Rollups, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) { return info.param == Backend::sqlite ? "sqlite" : "postgresql"; });
INSTANTIATE_TEST_SUITE_P(Stores, RollupsOnPostgres, ::testing::Values(Backend::postgresql),
                         [](const auto&) { return "postgresql"; });

}  // namespace
}  // namespace collector
