#include "store/batch_writer.h"
#include "store/database_url.h"

#include "ingest/derive.h"
#include "ingest/school_name.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace collector {

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings);
std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings);

DerivedColumns derivedColumns(const ReportFields& fields, const netcheck::CarrierPrefixes& prefixes) {
  const DerivedFields d = deriveFields(fields, prefixes);
  DerivedColumns out;
  out.publicCarrier = d.publicCarrier;
  // The server is whatever text the report held there: cut like the school
  // key, for the same index limit.
  out.probeServer = cutUtf8(d.probeServer, kMaxSchoolKeyBytes);
  out.probeOutcome = std::string(outcomeName(d.probeOutcome));
  out.egressMatch = std::string(egressMatchName(d.egressMatch));
  static_assert(kReportKeys[0] == "school");
  out.schoolKey = schoolKey(fields.values[0]);
  return out;
}

std::unique_ptr<Store> openStore(const StoreSettings& settings) {
  if (settings.database.empty()) throw std::runtime_error("no database given");
  if (const auto why = refusedDatabaseValue(settings.database))
    throw std::runtime_error("the database " + redactSecrets(settings.database, settings.database) + " " + *why);
  std::unique_ptr<Store> store;
  if (!isPostgresUrl(settings.database)) {
    store = openSqliteStore(settings);
  } else {
    StoreSettings postgres = settings;
    postgres.database = normalizedPostgresUrl(settings.database);
    store = openPostgresStore(postgres);
  }
  store->useCarrierPrefixes(settings.carrierPrefixes);
  relabelReports(*store, true);
  return store;
}

RelabelSummary relabelReports(Store& store, bool onlyMissing, std::size_t batchSize,
                              const std::function<void(const RelabelSummary&)>& progress) {
  const bool lite = store.dialect() == Dialect::sqlite;
  // Keyset walk by id, so each batch is one index range whatever the size.
  // Rows still missing their columns are found by a partial index.
  const std::string sql =
      std::string("SELECT id, school, local_ip, public_ip, configured_dns, interfaces_info, routes, outbound_if,"
                  " c4_result, public_carrier, probe_server, probe_outcome, egress_match, school_key FROM reports"
                  " WHERE ") +
      (onlyMissing ? "school_key IS NULL AND " : "") + (lite ? "id > ? ORDER BY id LIMIT ?" : "id > $1 ORDER BY id LIMIT $2");
  RelabelSummary summary;
  std::int64_t after = 0;
  for (;;) {
    std::vector<DerivedUpdate> updates;
    std::int64_t seen = 0;
    store.query(sql, {after, static_cast<std::int64_t>(batchSize)}, [&](const SqlRow& row) {
      ++seen;
      after = std::stoll(row[0]);
      ReportFields fields;
      for (std::size_t i = 0; i < fields.values.size(); ++i) fields.values[i] = row[1 + i];
      fields.probe = parseProbeResult(fields.values[7]);
      DerivedColumns d = derivedColumns(fields, store.carrierPrefixes());
      const bool same = row[9] == d.publicCarrier && row[10] == d.probeServer && row[11] == d.probeOutcome &&
                        row[12] == d.egressMatch && row[13] == d.schoolKey;
      if (onlyMissing || !same) updates.push_back({after, std::move(d)});
    });
    if (!updates.empty()) store.updateDerived(updates);
    summary.reports += seen;
    summary.changed += static_cast<std::int64_t>(updates.size());
    if (progress && seen > 0) progress(summary);
    if (seen < static_cast<std::int64_t>(batchSize)) break;
  }
  // The egress tallies count by the public carrier and the verdict, so they
  // are recomputed once the columns they count by have changed (and always
  // by the relabel command, which also mends a relabel cut short before
  // this step); the other rollups count only what the reports say and come
  // out the same.
  if (summary.changed > 0 || !onlyMissing) store.rebuildRollups();
  return summary;
}

BatchWriter::BatchWriter(bool groupCommit, std::size_t maxBatch)
    : maxBatch_(groupCommit ? std::max<std::size_t>(maxBatch, 1) : 1) {}

BatchWriter::~BatchWriter() { close(); }

void BatchWriter::start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-writer");  // for top -H and debuggers
    run();
  });
}

void BatchWriter::add(NewReport report, Done done) {
  // On the caller's thread: the writer thread is the one every report waits for.
  derive(report);
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      queue_.push_back(Pending{std::move(report), std::move(done), std::nullopt});
      wake_.notify_one();
      return;
    }
  }
  done(std::nullopt);
}

template <typename T>
T BatchWriter::onWriter(std::function<T()> task) {
  std::packaged_task<T()> chore(std::move(task));
  auto result = chore.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closing_) throw std::runtime_error("the store is closed");
    chores_.emplace_back([&chore] { chore(); });
    wake_.notify_one();
  }
  return result.get();
}

std::size_t BatchWriter::deleteReportsBefore(std::int64_t cutoffMs, std::size_t limit) {
  const auto deleted =
      onWriter<std::optional<std::size_t>>([this, cutoffMs, limit] { return deleteBatch(cutoffMs, limit); });
  if (!deleted) throw std::runtime_error("deleting old reports did not commit");
  return *deleted;
}

void BatchWriter::rebuildRollups() {
  if (!onWriter<bool>([this] { return rebuild(); })) throw std::runtime_error("rebuilding the rollups did not commit");
}

void BatchWriter::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void BatchWriter::run() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty() || !chores_.empty(); });
      // One chore at a time, between batches: the reports waiting meanwhile
      // are held up by one short transaction at most.
      if (!chores_.empty()) {
        auto chore = std::move(chores_.front());
        chores_.pop_front();
        lock.unlock();
        chore();
        continue;
      }
      if (queue_.empty()) break;  // closing, and everything is written
      while (!queue_.empty() && batch.size() < maxBatch_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const auto began = std::chrono::steady_clock::now();
    const bool committed = writeBatch(batch);
    if (observer_) observer_(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), committed);
    if (!committed)
      for (auto& p : batch) p.id.reset();
    for (auto& p : batch) p.done(p.id);
    batch.clear();
  }
  finish();
}

}  // namespace collector
