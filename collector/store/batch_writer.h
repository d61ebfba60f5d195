#pragma once
// The queue and writer thread that both backends share.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace collector {

class BatchWriter : public Store {
 public:
  ~BatchWriter() override;
  void add(NewReport report, Done done) final;
  void close() final;
  void observeCommits(CommitObserver observer) final { observer_ = std::move(observer); }
  std::size_t deleteReportsBefore(std::int64_t cutoffMs, std::size_t limit) final;
  void rebuildRollups() final;

 protected:
  struct Pending {
    NewReport report;
    Done done;
    std::optional<std::int64_t> id;  // set by writeBatch on success
  };

  BatchWriter(bool groupCommit, std::size_t maxBatch);
  // Starts the writer thread; the backend calls it once its connection is open.
  void start();
  // Writes all of the batch in one transaction and fills in the ids; false
  // when the transaction did not commit (then none of it counts).
  virtual bool writeBatch(std::vector<Pending>& batch) = 0;
  // One retention step on the writer's connection: the count deleted, or
  // nothing when the transaction did not commit.
  virtual std::optional<std::size_t> deleteBatch(std::int64_t cutoffMs, std::size_t limit) = 0;
  // rebuildRollups on the writer's connection; false when it did not commit.
  virtual bool rebuild() = 0;
  // Runs on the writer thread after the last batch, to close the connection there.
  virtual void finish() {}

 private:
  const std::size_t maxBatch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::deque<std::function<void()>> chores_;  // run on the writer thread between batches
  bool closing_ = false;
  std::thread thread_;
  CommitObserver observer_;

  void run();
  // Runs task on the writer thread between two batches and waits for it.
  template <typename T>
  T onWriter(std::function<T()> task);
};

}  // namespace collector
