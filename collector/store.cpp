#include "batch_writer.h"

#include <pthread.h>

#include <chrono>
#include <stdexcept>

namespace collector {

std::unique_ptr<Store> openSqliteStore(const StoreSettings& settings);
std::unique_ptr<Store> openPostgresStore(const StoreSettings& settings);

bool isPostgresUrl(const std::string& database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string redactedUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto at = url.find('@', scheme + 3);
  if (at == std::string::npos) return url;
  const auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::unique_ptr<Store> openStore(const StoreSettings& settings) {
  if (settings.database.empty()) throw std::runtime_error("no database given");
  return isPostgresUrl(settings.database) ? openPostgresStore(settings) : openSqliteStore(settings);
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
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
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
