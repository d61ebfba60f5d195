// Export -> import round trip on both stores, and what import refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <future>
#include <map>
#include <sstream>

#include "dashboard/export.h"
#include "dashboard/import.h"
#include "pg_cluster.h"
#include "store/rollups.h"
#include "temp_folder.h"

namespace collector {
namespace {

enum class Backend { sqlite, postgresql };
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "sqlite" : "postgresql"); }

// A route table as the agent reads it, a few kB: a body with one is kept
// deflated on SQLite, and must come back byte for byte all the same.
std::string routeTable() {
  std::string out = "0.0.0.0 0.0.0.0 10.0.0.1";
  for (int i = 0; i < 60; ++i)
    out += "\\r\\n10." + std::to_string(i * 37 % 250) + ".0.0        255.255.0.0     10.0.0.1      10.0.0.5     " +
           std::to_string(i % 90);
  return out;
}

// Bodies as clients send them: the agent's compact form, but also spacing,
// members in another order, unknown members, escapes and a failed probe;
// the raw body must come back byte for byte.
const std::string kBodies[] = {
    R"j({"school":"甲大学","local_ip":"10.0.0.5","public_ip":"203.0.113.7","configured_dns":"10.0.0.1","interfaces_info":"以太网\n  IPv4: 10.0.0.5","routes":")j" +
        routeTable() + R"j(","outbound_if":"以太网 (10.0.0.5)","c4_result":"221.0.0.130 (联通), 218.0.0.189 (电信)"})j",
    R"( { "c4_result" : "解析失败: timeout", "school":"乙 \"quoted\" \\ back", "local_ip":"","public_ip":"","configured_dns":"","interfaces_info":"","routes":"","outbound_if":"","extra":[1,2,{"x":null}] } )",
    R"j({"school":"=cmd|' /C calc'!A0","local_ip":"\u0000\ud83d\ude00","public_ip":"x","configured_dns":"y","interfaces_info":"z","routes":"\t","outbound_if":"o","c4_result":"1.2.3.4, 5.6.7.8 (移动)"})j",
};

class ImportRoundTrip : public ::testing::TestWithParam<Backend> {
 protected:
  static inline std::unique_ptr<test::PgCluster> cluster_;
  static inline int databases_ = 0;
  static void TearDownTestSuite() { cluster_.reset(); }
  std::filesystem::path dir_;

  void SetUp() override {
    char templ[] = "/tmp/collector-import-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Store> newStore(std::shared_ptr<const netcheck::CarrierPrefixes> prefixes = nullptr) {
    std::string database = (dir_ / ("store" + std::to_string(++databases_) + ".db")).string();
    if (GetParam() == Backend::postgresql) {
      if (!cluster_) cluster_ = std::make_unique<test::PgCluster>();
      database = cluster_->newDatabase("imp" + std::to_string(databases_));
    }
    auto store = openStore({database, true, 64});
    pipelines_.emplace(store.get(), ReportPipeline(std::move(prefixes)));
    return store;
  }

  // The pipeline of the collector that a store belongs to.
  std::map<const Store*, ReportPipeline> pipelines_;
  const ReportPipeline& pipelineOf(const Store& store) { return pipelines_.at(&store); }

  std::int64_t add(Store& store, const std::string& body, std::int64_t receivedAtMs, const std::string& client) {
    auto report = std::get<NewReport>(pipelineOf(store).accept(body, receivedAtMs, client));
    std::promise<std::optional<std::int64_t>> done;
    store.add(std::move(report), [&](std::optional<std::int64_t> id) { done.set_value(id); });
    const auto id = done.get_future().get();
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // "reports answers counted-by-school counted-by-quarter": the rows a
  // store holds and the reports its rollups count.
  static std::string storedCounts(Store& store) {
    std::string out;
    store.query("SELECT (SELECT COUNT(*) FROM reports) || ' ' || (SELECT COUNT(*) FROM probe_answers) || ' ' ||"
                " (SELECT SUM(reports) FROM rollup_school_totals) || ' ' || (SELECT SUM(reports) FROM rollup_quarters)",
                {}, [&](const SqlRow& row) { out = row[0]; });
    return out;
  }

  // The import command's work on lines that it must refuse none of.
  ImportSummary importClean(Store& store, const std::string& lines, std::size_t block = kImportBlock) {
    std::istringstream in(lines);
    std::ostringstream errors;
    const auto summary = importLines(store, pipelineOf(store), in, errors, "backup.jsonl", block);
    EXPECT_EQ(errors.str(), "");
    return summary;
  }

  static std::string exportAll(Store& store) {
    std::string out;
    auto next = exportProducer(store, {}, ExportFormat::jsonLines, 2);  // small pages: the paging is exercised too
    while (auto piece = next()) out += *piece;
    return out;
  }
};

// 203.0.113.0/24 Telecom, 198.51.100.0/24 Unicom.
std::shared_ptr<const netcheck::CarrierPrefixes> testPrefixes() {
  auto prefixes = std::make_shared<netcheck::CarrierPrefixes>();
  EXPECT_FALSE(prefixes->addList(1, "203.0.113.0/24\n", "ctcc.txt"));
  EXPECT_FALSE(prefixes->addList(2, "198.51.100.0/24\n", "cucc.txt"));
  return prefixes;
}

TEST_P(ImportRoundTrip, ExportImportExportIsByteIdentical) {
  auto source = newStore(testPrefixes());
  std::int64_t last = 0;
  for (std::size_t i = 0; i < std::size(kBodies); ++i) last = add(*source, kBodies[i], 1767225600123 + i, "198.51.100." + std::to_string(i));
  for (int i = 0; i < 4; ++i) last = add(*source, kBodies[i % 3], 1767225700000 + i, "2001:db8::" + std::to_string(i));
  const std::string first = exportAll(*source);
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 7);
  // The derived columns are in the export (and so part of what must match).
  EXPECT_NE(first.find("\"public_carrier\":\"电信\",\"probe_server\":\"system\",\"probe_outcome\":\"ok\","
                       "\"egress_match\":\"yes\""),
            std::string::npos);
  // Every raw body is in the export as sent.
  for (const auto& body : kBodies) EXPECT_NE(first.find(nlohmann::json(body).dump()), std::string::npos);

  auto target = newStore(testPrefixes());
  const auto summary = importClean(*target, first);
  EXPECT_EQ(summary.written, 7u);
  EXPECT_EQ(summary.refused, 0u);
  EXPECT_EQ(exportAll(*target), first);
  // The raw bodies are the same bytes in the store, not just in the export.
  const auto a = source->reportsAfter(0, 100), b = target->reportsAfter(0, 100);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].rawBody, b[i].rawBody);
    EXPECT_EQ(a[i].answers.size(), b[i].answers.size());
  }

  // Again: every id is there already, nothing changes.
  const auto second = importClean(*target, first);
  EXPECT_EQ(second.written, 0u);
  EXPECT_EQ(second.skipped, 7u);
  EXPECT_EQ(exportAll(*target), first);

  // New reports are numbered after the imported ones.
  EXPECT_GT(add(*target, kBodies[0], 1767225800000, "127.0.0.1"), last);

  // A store with other lists labels what it imports by its own lists: the
  // columns in the file are not taken on trust.
  auto other = newStore();
  EXPECT_EQ(importClean(*other, first).written, 7u);
  std::vector<std::string> labels;
  other->query("SELECT DISTINCT public_carrier || '/' || egress_match FROM reports", {},
               [&](const SqlRow& row) { labels.push_back(row[0]); });
  EXPECT_EQ(labels, std::vector<std::string>{"未知/unknown"});
  const std::string otherExport = exportAll(*other);
  EXPECT_EQ(otherExport.find("\"public_carrier\":\"电信\""), std::string::npos);
  source->close();
  target->close();
  other->close();
}

TEST_P(ImportRoundTrip, RefusedLinesAreNamedAndTheRestGoIn) {
  auto source = newStore();
  add(*source, kBodies[0], 1767225600000, "192.0.2.1");
  const std::string good = exportAll(*source);
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string line = good.substr(0, good.size() - 1);
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  struct Case {
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"{not json", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {edit("\"id\":1", "\"id\":0"), "\"id\" is not a positive whole number"},
      {edit("\"id\":1", "\"id\":\"1\""), "\"id\" is not a positive whole number"},
      {edit("2026-01-01T00:00:00.000Z", "2026-02-31T00:00:00.000Z"), "\"received_at\""},
      {edit("2026-01-01T00:00:00.000Z", "1767225600000"), "\"received_at\""},
      {edit("\"client_ip\":\"192.0.2.1\"", "\"client_ip\":7"), "\"client_ip\""},
      {edit(",\"raw_body\":", ",\"raw\":"), "\"raw_body\" is missing"},
      {edit("\"school\":\"甲大学\"", "\"school\":\"丙\""), "\"school\" differs from the raw body"},
      {edit("\"probe_failed\":false", "\"probe_failed\":true"), "\"probe_failed\" differs"},
      {edit("{\\\"school\\\"", "{\\\"school\\\":1,\\\"school\\\""), "the raw body is not a valid report"},
  };
  std::string file = good;  // line 1 is good
  for (const auto& c : cases) file += c.line + "\n";
  file += "\n" + edit("\"id\":1", "\"id\":9") + "\n";  // a blank line, then a good one
  // In one block, and in blocks of three lines checked side by side: the
  // refusals are named in line order either way.
  for (const std::size_t block : {kImportBlock, std::size_t{3}}) {
    SCOPED_TRACE("lines per block: " + std::to_string(block));
    auto target = newStore();
    std::istringstream in(file);
    std::ostringstream errors;
    const auto summary = importLines(*target, pipelineOf(*target), in, errors, "f.jsonl", block);
    EXPECT_EQ(summary.written, 2u);
    EXPECT_EQ(summary.refused, cases.size());
    std::istringstream lines(errors.str());
    std::string line;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      const std::string prefix = "f.jsonl:" + std::to_string(i + 2) + ": ";
      EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
      EXPECT_NE(line.find(cases[i].reason), std::string::npos) << line;
    }
    const auto stored = target->reportsAfter(0, 10);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].id, 9);
    target->close();
  }
  source->close();
}

// A block is written part by part in one transaction: when some of its
// parts hold ids already stored, the rollups still count each report once,
// and the counts say what was new.
TEST_P(ImportRoundTrip, ABlockWithSomeIdsStoredCountsEachReportOnce) {
  auto source = newStore();
  for (int i = 0; i < 9; ++i) add(*source, kBodies[i % 3], 1767225600000 + i * 3'600'000, "198.51.100.1");
  const std::string all = exportAll(*source);
  std::string odd;  // lines 1, 3, 5, 7, 9
  std::istringstream lines(all);
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (n++ % 2 == 0) odd += line + "\n";
  auto target = newStore();
  ASSERT_EQ(importClean(*target, odd).written, 5u);
  // Blocks of 16 lines in parts of two (the first three of one line): each
  // part of two holds one id stored already and one new.
  const auto summary = importClean(*target, all, 16);
  EXPECT_EQ(summary.written, 4u);
  EXPECT_EQ(summary.skipped, 5u);
  EXPECT_EQ(storedCounts(*target), "9 12 9 9");
  EXPECT_EQ(exportAll(*target), all);
  source->close();
  target->close();
}

// An id that comes twice in one file is stored and counted once, and the
// repeat is counted as skipped: right after the first (so that both are in
// one insert), and heading a later insert of ids that are new (SQLite's
// inserts take 16 rows, so line 17 begins the second).
TEST_P(ImportRoundTrip, AnIdTwiceIsStoredOnce) {
  struct Case {
    const char* what;
    std::size_t repeated;  // the line (from 0) written again
    std::size_t before;    // the line the repeat goes before
  };
  const Case cases[] = {{"in a row", 1, 2}, {"heading a later insert", 1, 16}};
  auto source = newStore();
  for (int i = 0; i < 20; ++i) add(*source, kBodies[i % 3], 1767225600000 + i * 3'600'000, "198.51.100.1");
  const std::string all = exportAll(*source);
  std::vector<std::string> lines;
  std::istringstream split(all);
  for (std::string line; std::getline(split, line);) lines.push_back(line + "\n");
  ASSERT_EQ(lines.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string doubled;
    for (std::size_t i = 0; i < lines.size(); ++i) doubled += (i == c.before ? lines[c.repeated] : "") + lines[i];
    auto target = newStore();
    const auto summary = importClean(*target, doubled);
    EXPECT_EQ(summary.written, 20u);
    EXPECT_EQ(summary.skipped, 1u);
    EXPECT_EQ(storedCounts(*target), storedCounts(*source));
    EXPECT_EQ(exportAll(*target), all);
    target->close();
  }
  source->close();
}

// A block of more reports than one round trip to the database carries
// (PostgreSQL sends its inserts in pipelines of a few hundred): every
// report of every pipeline goes in, in one transaction, and the reports
// stored after it are numbered above them all.
TEST_P(ImportRoundTrip, ABlockOfManyPipelinesGoesInWhole) {
  auto source = newStore();
  constexpr int kReports = 1234;
  std::vector<std::promise<std::optional<std::int64_t>>> stored(kReports);
  for (int i = 0; i < kReports; ++i) {
    auto report = std::get<NewReport>(pipelineOf(*source).accept(kBodies[i % 3], 1767225600000 + i, "198.51.100.1"));
    source->add(std::move(report), [&stored, i](std::optional<std::int64_t> id) { stored[i].set_value(id); });
  }
  int answered = 0;  // every answer is waited for before anything is asserted
  for (auto& id : stored) answered += id.get_future().get().has_value() ? 1 : 0;
  ASSERT_EQ(answered, kReports);
  const std::string all = exportAll(*source);
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), kReports);

  auto target = newStore();
  const auto summary = importClean(*target, all);
  EXPECT_EQ(summary.written, std::size_t{kReports});
  EXPECT_EQ(exportAll(*target), all);
  // Reports, answers (two in each of two bodies of three) and tallies as in
  // the store exported from.
  EXPECT_EQ(storedCounts(*source), "1234 1646 1234 1234");
  EXPECT_EQ(storedCounts(*target), storedCounts(*source));
  const std::int64_t lastImported = target->reportsAfter(0, kReports).back().id;
  EXPECT_GT(add(*target, kBodies[0], 1767225800000, "127.0.0.1"), lastImported);
  source->close();
  target->close();
}

// An import's blocks follow one another with no pause, while the WAL is
// still being copied back after the last: without its bound, the WAL would
// grow to hold everything imported until the store closed.
TEST(ImportWal, StartsAgainOnceItPassesItsBound) {
  test::TempFolder dir("collector-import-wal");
  const ReportPipeline pipeline;
  StoreSettings settings{dir.file("target.db"), true, 64};
  settings.importWalPages = 1;  // every block starts the WAL again
  auto target = openStore(settings);
  // The blocks are made first, so that each follows the last at once, and
  // each is over a thousand WAL pages, so that its commit sets the
  // background checkpoint going (40 reports with a 100 KB route table).
  const std::string body = R"({"school":"甲大学","local_ip":"","public_ip":"","configured_dns":"","interfaces_info":"",)"
                           R"("routes":")" + std::string(100'000, 'r') + R"(","outbound_if":"","c4_result":""})";
  std::vector<std::vector<ImportedReport>> blocks(12);
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (int i = 1; i <= 40; ++i) {
      const auto id = static_cast<std::int64_t>(b * 40) + i;
      blocks[b].push_back({id, std::get<NewReport>(pipeline.accept(body, 1767225600000 + id, "198.51.100.1"))});
    }
  std::uintmax_t first = 0, most = 0;
  for (const auto& block : blocks) {
    ASSERT_EQ(target->importReports(block), 40u);
    const auto size = std::filesystem::file_size(dir.file("target.db-wal"));
    if (first == 0) first = size;
    most = std::max(most, size);
  }
  ASSERT_GT(first, 0u);
  // Twelve blocks went in; the WAL never held more than a few of them.
  EXPECT_LT(most, 3 * first) << "the WAL grew to " << most << " bytes, " << first << " after the first block";
  EXPECT_EQ(target->reportsAfter(479, 10).size(), 1u);
  target->close();
}

// A block commits before its WAL is flushed, while the next block goes in:
// when that flush fails, the next block is refused, and so is the end of
// the import, which the summary waits for. (A WAL taken from under the
// store, once its connections have it open, cannot be flushed; the block's
// commit writes to it all the same.)
TEST(ImportWal, ABlockWhoseFlushFailsFailsTheImport) {
  const ReportPipeline pipeline;
  const auto block = [&](Store& store, std::int64_t id) {
    bool given = false;
    return store.importParts([&](ImportPart& out) {
      if (given) return false;
      out.reports.push_back({id, std::get<NewReport>(pipeline.accept(R"({"school":"甲大学","local_ip":"","public_ip":"",)"
                                                                     R"("configured_dns":"","interfaces_info":"",)"
                                                                     R"("routes":"","outbound_if":"","c4_result":""})",
                                                                     1767225600000 + id, "198.51.100.1"))});
      out.tallies.add(rollupSourceOf(out.reports.back().report), +1);
      return given = true;
    });
  };
  for (const bool nextBlock : {true, false}) {
    SCOPED_TRACE(nextBlock ? "the next block" : "the end of the import");
    test::TempFolder dir("collector-import-flush");
    auto store = openStore({dir.file("reports.db"), true, 16});
    ASSERT_EQ(block(*store, 1), 1u);
    store->finishImport();
    ASSERT_TRUE(std::filesystem::remove(dir.file("reports.db-wal")));
    ASSERT_EQ(block(*store, 2), 1u);
    if (nextBlock) {
      EXPECT_THROW(block(*store, 3), std::runtime_error);
      // The refused block left nothing (asked on the connection that
      // imports: one that opens the WAL afresh would find it gone).
      EXPECT_EQ(store->execute("DELETE FROM reports WHERE id = 3", {}), 0);
    } else {
      EXPECT_THROW(store->finishImport(), std::runtime_error);
    }
    store->close();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ImportRoundTrip, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) { return info.param == Backend::sqlite ? "sqlite" : "postgresql"; });

}  // namespace
}  // namespace collector
