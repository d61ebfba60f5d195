// The SQLite store joins a transaction's WAL frames into fewer writes: what
// it acknowledges must still be in the file, whole, for every other
// connection the moment it is acknowledged, and a write that fails must
// fail its batch.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "ingest/pipeline.h"
#include "store/body_pack.h"
#include "store/store.h"
#include "temp_folder.h"

namespace collector {
namespace {

// Report i: its route table's length differs from one report to the next,
// and its letters vary enough that the stored body (deflated) keeps well
// over half that length, so the frames of a batch end anywhere in a page.
std::string bodyOf(int i) {
  std::string routes(2000 + (i * 1543) % 14000, ' ');
  std::uint32_t next = static_cast<std::uint32_t>(i) + 1;
  for (auto& c : routes) {
    next = next * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (next >> 24) % 26);
  }
  return R"j({"school":"学校)j" + std::to_string(i) +
         R"j(","local_ip":"10.0.0.5","public_ip":"203.0.113.7","configured_dns":"10.0.0.1",)j"
         R"j("interfaces_info":"","routes":")j" +
         routes + R"j(","outbound_if":"以太网 (10.0.0.5)","c4_result":"221.0.0.130 (联通)"})j";
}

std::optional<std::int64_t> add(Store& store, const ReportPipeline& pipeline, int i) {
  auto report = pipeline.accept(bodyOf(i), 1767225600000 + i, "127.0.0.1");
  std::promise<std::optional<std::int64_t>> answered;
  store.add(std::move(std::get<NewReport>(report)), [&](std::optional<std::int64_t> id) { answered.set_value(id); });
  return answered.get_future().get();
}

// A connection of its own, through SQLite's own VFS.
struct Reader {
  sqlite3* db = nullptr;
  explicit Reader(const std::string& file) { sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
  ~Reader() { sqlite3_close(db); }
  std::optional<std::string> text(const std::string& sql, std::int64_t id = 0) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    sqlite3_bind_int64(stmt, 1, id);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW)
      out = std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }
};

TEST(WalWrites, AnAcknowledgedReportIsWholeForAnotherConnectionAtOnce) {
  const test::TempFolder dir("collector-wal-writes");
  const std::string file = dir.file("reports.db");
  const ReportPipeline pipeline;
  auto store = openStore({file, true, 16});
  Reader reader(file);
  ASSERT_NE(reader.db, nullptr);
  for (int i = 0; i < 300; ++i) {
    const auto id = add(*store, pipeline, i);
    ASSERT_TRUE(id.has_value()) << "report " << i;
    const auto stored = reader.text("SELECT raw_body FROM reports WHERE id = ?", *id);
    EXPECT_TRUE(stored && unpackBody(*stored) == bodyOf(i)) << "report " << i << ": " << (stored ? "another body" : "not there");
  }
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  store->close();
}

// In a child process whose files may not grow past a limit: the store's
// writes start failing part way. Every report it acknowledged must be in the
// file afterwards, and it must have refused some.
TEST(WalWrites, AFailedWriteFailsItsBatchAndLosesNoAcknowledgedReport) {
  const test::TempFolder dir("collector-wal-full");
  const std::string file = dir.file("reports.db");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    int status = 3;
    try {
      const ReportPipeline pipeline;
      auto store = openStore({file, true, 16});
      struct stat st {};
      ::stat(file.c_str(), &st);
      const rlimit limit{static_cast<rlim_t>(st.st_size) + (2 << 20), RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      bool refused = false;
      for (int i = 0; i < 2000 && !refused; ++i) {
        if (const auto id = add(*store, pipeline, i)) {
          const std::int64_t pair[2] = {i, *id};
          if (::write(pipeEnds[1], pair, sizeof pair) != sizeof pair) ::_exit(4);
        } else {
          refused = true;
        }
      }
      store->close();
      status = refused ? 0 : 2;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(pipeEnds[1]);
  std::vector<std::array<std::int64_t, 2>> acknowledged;  // (report, id)
  for (std::array<std::int64_t, 2> pair; ::read(pipeEnds[0], pair.data(), sizeof pair) == sizeof pair;)
    acknowledged.push_back(pair);
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: nothing was refused; 3: the store failed to open or threw";
  ASSERT_FALSE(acknowledged.empty());

  // Opened again without the limit, the store recovers its WAL.
  openStore({file, true, 16})->close();
  Reader reader(file);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  for (const auto& [i, id] : acknowledged) {
    const auto stored = reader.text("SELECT raw_body FROM reports WHERE id = ?", id);
    EXPECT_TRUE(stored && unpackBody(*stored) == bodyOf(static_cast<int>(i)))
        << "acknowledged report " << i << " is not there whole";
  }
}

}  // namespace
}  // namespace collector
