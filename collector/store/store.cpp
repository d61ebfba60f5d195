#include "store/batch_writer.h"
#include "store/database_url.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace collector {

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings);
std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings);

std::unique_ptr<Store> openStore(const StoreSettings& settings) {
  if (settings.database.empty()) throw std::runtime_error("no database given");
  if (const auto why = refusedDatabaseValue(settings.database))
    throw std::runtime_error("the database " + redactSecrets(settings.database, settings.database) + " " + *why);
  if (!isPostgresUrl(settings.database)) return openSqliteStore(settings);
  StoreSettings postgres = settings;
  postgres.database = normalizedPostgresUrl(settings.database);
  return openPostgresStore(postgres);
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
