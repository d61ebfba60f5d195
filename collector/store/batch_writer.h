#pragma once
// What both backends share: the queue and writer thread, and everything
// the writer does besides inserting a batch (migration, retention, relabel
// batches, rebuilding the rollups), written once over the few things a
// backend's writer connection can do. Each backend keeps only its
// connection and its dialect's fast paths (the batch insert, the import).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "store/rollups.h"
#include "store/store.h"

namespace collector {

class BatchWriter : public Store {
 public:
  ~BatchWriter() override;
  using Store::importReports;
  void add(NewReport report, Done done) final;
  void close() final;
  void observeCommits(CommitObserver observer) final { observer_ = std::move(observer); }
  std::size_t deleteReportsBefore(std::int64_t cutoffMs, std::size_t limit) final;
  void rebuildRollups() final;
  void writeDerived(const std::vector<DerivedChange>& changes) final;

 protected:
  struct Pending {
    NewReport report;
    Done done;
    std::optional<std::int64_t> id;  // set by writeBatch on success
    // Which run of the database server the batch committed in, for a
    // backend whose server can restart under it (see syncCommitted).
    std::uint64_t run = 0;
  };
  using Rows = std::function<void(const SqlRow&)>;

  BatchWriter(bool groupCommit, std::size_t maxBatch);
  // Brings the schema up to date on the writer connection; the backend
  // calls it once its connection is open, before start().
  void migrate();
  // Starts the writer thread; the backend calls it once its connection is open.
  void start();

  // The writer connection, used on one thread at a time (the constructor's,
  // then the writer's). Each returns false, or nothing, when the database
  // failed; writerError() then says why.
  // A write transaction: SQLite takes the write lock at once.
  virtual bool begin() = 0;
  virtual bool commit() = 0;
  virtual void rollback() = 0;
  // Statements of our own, several in one text, no values.
  virtual bool script(const std::string& sql) = 0;
  // One statement with values bound in order, each result row to rows when
  // given; the number of rows it changed. With reuse the statement is
  // prepared once and kept (one cache per connection); without, it is run
  // once (texts that vary with a row count).
  virtual std::optional<std::int64_t> run(const std::string& sql, const std::vector<SqlValue>& params,
                                          const Rows* rows = nullptr, bool reuse = true) = 0;
  virtual std::string writerError() const = 0;

  // Writes all of the batch and its tallies (those of its reports, summed)
  // in one transaction and fills in the ids; false when the transaction did
  // not commit (then none of it counts). lane says which writer thread
  // calls (see writeInLanes); each lane has a connection of its own.
  virtual bool writeBatch(std::size_t lane, std::vector<Pending>& batch, const RollupDelta& rollups) = 0;
  // A backend that can send a lane's next batch before the answer to its
  // last one came back says so here. Its lanes then send each batch
  // (sendBatch) and read its answer (endBatch) once the next batch, if one
  // is queued, has been sent behind it: the server then finds the next
  // batch waiting as it finishes one, rather than waiting a round trip for
  // it. Every batch sent is ended, in the order sent; endBatch returns as
  // writeBatch does and has the batch's tallies again, to write it once
  // more should its session have been lost on the way. Any other backend
  // has each batch ended right after its send: the send does nothing and
  // the end writes it (writeBatch).
  virtual bool sendsAhead() const { return false; }
  virtual void sendBatch(std::size_t /*lane*/, std::vector<Pending>& /*batch*/, const RollupDelta& /*rollups*/) {}
  virtual bool endBatch(std::size_t lane, std::vector<Pending>& batch, const RollupDelta& rollups) {
    return writeBatch(lane, batch, rollups);
  }
  // Runs on the first lane's thread after the last batch of every lane, to
  // close the connections there.
  virtual void finish() {}

  // A backend whose database runs several transactions at once (PostgreSQL)
  // calls this before start(): lanes writer threads then take the queued
  // batches, each on its own connection, so one batch is sent and worked out
  // while another is written. The first lane alone runs the chores, on the
  // connection the functions above use; the others only write batches.
  void writeInLanes(std::size_t lanes) { lanes_ = std::max<std::size_t>(lanes, 1); }

  // A backend whose commit returns before the transaction is on disk (both
  // under group commit) calls this before start(): its batches are then
  // acknowledged by a thread of their own once syncCommitted has made every
  // transaction committed before it durable. The writer goes on with the
  // next batch meanwhile, so one flush covers whatever committed while the
  // last one ran. With more than one flusher, a batch committed while a
  // flush runs need not wait for it to end: another thread begins a flush
  // of its own at once, for a backend whose flushes may overlap.
  void deferDurability(std::size_t flushers = 1) {
    deferred_ = true;
    flushers_ = std::max<std::size_t>(flushers, 1);
  }
  bool durabilityDeferred() const { return deferred_; }
  // Makes every transaction committed so far durable, in the run of the
  // database that it flushed: nothing when the disk refused. A batch that
  // committed in another run (Pending::run; a server that restarted
  // meanwhile may have lost it) is not durable. Called from the sync thread,
  // and from the writer thread after a chore's transaction, and from
  // several sync threads at once when there are several flushers.
  virtual std::optional<std::uint64_t> syncCommitted() { return 0; }
  // Held tallies. A backend that calls holdTallies() before start() keeps
  // each batch's rollup tallies in rollup_pending, one row in the batch's
  // own transaction (talliesChanges on SQLite, the batch's own statement on
  // PostgreSQL), rather than in the rollup tables:
  // batches then neither write a page of every rollup table (SQLite) nor
  // wait on one another's row locks there (PostgreSQL's lanes, several
  // collectors). Every kHeldBatches batches or kHeldFor, whichever comes
  // first, a chore on the writer adds them to the rollups; so does every
  // chore before its work, the store as it opens and closes, and whoever
  // reads the rollups first (kAnyTalliesHeldSql, then settleOnWriter). A
  // crash keeps them with their reports.
  void holdTallies() { holding_ = true; }
  // The statements that write a batch's tallies in its transaction: held
  // (SQLite's), or straight into the rollups.
  std::vector<SqlChange> talliesChanges(const RollupDelta& rollups) const;
  // Inside the writer's transaction: every held tally, by this collector
  // or another on the database, added to the rollups and let go, so that
  // a chore (retention, relabel, a rebuild) finds the rollups exact.
  bool settleTallies();
  // As the store opens, on the writer connection: the tallies held by a
  // collector that stopped without settling them; throws with the
  // database's reason when that fails.
  void settleAtOpen();
  // As the store closes (from finish()), on the writer connection: the
  // tallies still held go into the rollups, so the database is left as any
  // reader of it expects; should that fail, the next store to open it adds
  // them.
  void settleAtClose();
  // Before a query (sql) on a reader connection: whatever reads the rollups
  // sees every report stored before it asked, by this collector or another
  // on the database. Throws with the writer's reason when settling fails.
  void settleBeforeReading(const std::string& sql);
  // Whether any tallies are held, asked on the backend's reader connection
  // with kAnyTalliesHeldSql (one row or none).
  virtual bool talliesHeld() = 0;
  static constexpr const char* kAnyTalliesHeldSql = "SELECT 1 FROM rollup_pending LIMIT 1";
  // Runs an empty chore, and so settleTallies, on the writer thread and
  // waits for it; false when it did not commit. Not from the writer thread.
  bool settleOnWriter();
  // fn inside one transaction on the writer connection, after settleTallies:
  // committed (and durable, when asked), or rolled back and false.
  bool transaction(const std::function<bool()>& fn, bool durable = true);

  // Rows per statement of a rollup change: up to the most PostgreSQL takes
  // in one statement; a few dozen on SQLite, where each text is prepared once
  // and kept (see RollupDelta::statements).
  std::size_t rollupRowsPerStatement() const;
  // An import's tallies as written: those the caller worked out when every
  // report was written, or else worked out again from the written ones
  // (ids already stored were counted then; rare, a file imported twice).
  static RollupDelta importedTallies(const std::vector<ImportedReport>& reports, const std::vector<bool>& written,
                                     RollupDelta tallies);
  // The tallies of a change, inside the caller's transaction: one run() per
  // statement, unless the backend sends them all at once.
  virtual bool applyChanges(const std::vector<SqlChange>& changes);
  // On the writer's thread, outside any transaction, after each settle that
  // the batches asked for (see holdTallies) committed.
  virtual void afterSettle() {}

 private:
  const std::size_t maxBatch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The reports waiting, in batches of up to maxBatch_ as they came, each
  // with its reports' tallies already summed: add() works a report's out and
  // adds them in on the caller's thread, so the writer thread, which every
  // report waits for, only turns a sum into statements.
  struct Queued {
    std::vector<Pending> reports;
    RollupDelta rollups;
  };
  std::deque<Queued> queue_;
  // Sums the lanes are done with, emptied (RollupDelta::emptyKeepingRows)
  // for new batches to count into: a new batch then finds its rows there
  // rather than making them on the thread that reads the requests, once
  // for every batch.
  static constexpr std::size_t kSpareSums = 8;
  std::vector<RollupDelta> spareSums_;
  std::deque<std::function<void()>> chores_;  // run on the writer thread between batches
  bool closing_ = false;
  std::thread thread_;                 // the first lane
  std::size_t lanes_ = 1;
  CommitObserver observer_;
  // Committed batches waiting for their flush (see deferDurability).
  bool deferred_ = false;
  std::mutex syncMutex_;
  std::condition_variable syncWake_;
  std::vector<std::vector<Pending>> committed_;
  bool syncClosing_ = false;
  std::size_t flushers_ = 1;
  std::vector<std::thread> syncThreads_;
  // Held tallies (see holdTallies): batches held since the last settle.
  static constexpr std::size_t kHeldBatches = 64;
  static constexpr std::chrono::milliseconds kHeldFor{250};
  bool holding_ = false;
  std::mutex heldMutex_;
  std::size_t heldBatches_ = 0;
  std::chrono::steady_clock::time_point heldSince_;
  bool settleQueued_ = false;
  // After a held batch commits: past either limit, queues a settle.
  void noteHeld();

  void run();
  // Takes queued batches and writes them until the store closes; the first
  // lane (run) also runs the chores.
  void runLane(std::size_t lane);
  // A batch's answer, since it was sent: counted, acknowledged and its sum
  // emptied.
  void answered(Queued& batch, bool committed, std::chrono::steady_clock::time_point since);
  void runSync();
  // Hands the batch its answers: at once, or once it is durable.
  void acknowledge(std::vector<Pending>& batch, bool committed);
  // Runs task on the writer thread between two batches and waits for it.
  template <typename T>
  T onWriter(std::function<T()> task);
  std::optional<std::size_t> deleteOldest(std::int64_t cutoffMs, std::size_t limit);
  bool rebuild();
  bool updateDerived(const std::vector<DerivedChange>& changes);
};

// The reports after an id (bound: after id, limit) as storedReportOf reads
// them, answers apart.
std::string reportsAfterSql(Dialect dialect);
StoredReport storedReportOf(const SqlRow& row);

// An id list bound as one value: "[1,2]" read by json_each on SQLite,
// "{1,2}" as bigint[] on PostgreSQL; ids IN (...) spelled per dialect.
std::string idListValue(Dialect dialect, const std::vector<std::int64_t>& ids);
std::string idListSql(Dialect dialect, const std::string& placeholder);

}  // namespace collector
