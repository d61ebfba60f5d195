#include "http/request_log.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "json_text.h"

namespace collector {
namespace {

// The lines logged and not yet written, and the thread that writes them.
// Lines gather for up to kGather after the first of them, so that a busy
// server makes one write a few hundred lines long rather than one per
// request; a quiet one still shows each request within that time.
class LineWriter {
 public:
  void add(const std::string& line) {
    bool first = false, full = false;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return held_.size() < kHeldAtMost; });
      first = held_.empty();
      held_ += line;
      full = held_.size() >= kWriteAt;
    }
    if (first || full) wake_.notify_one();
  }

  void flush() {
    std::lock_guard writing(writing_);
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return;
      out_.clear();
      out_.swap(held_);
    }
    room_.notify_all();
    std::fwrite(out_.data(), 1, out_.size(), stderr);
    // The buffer keeps its size for the next swap, up to a point.
    if (out_.capacity() > kHeldAtMost) std::string().swap(out_);
  }

  static LineWriter& instance() {
    // Never destroyed: threads that answer requests may log while the
    // process exits, and the server's run flushes what it logged.
    static LineWriter* writer = new LineWriter;
    return *writer;
  }

 private:
  static constexpr std::size_t kWriteAt = 64 * 1024;
  static constexpr std::size_t kHeldAtMost = 1024 * 1024;
  static constexpr std::chrono::milliseconds kGather{10};

  std::mutex mutex_;
  std::condition_variable wake_;  // lines to write
  std::condition_variable room_;  // room for more
  std::string held_;
  std::string out_;  // what the writer is writing (writing_)
  std::mutex writing_;  // whoever writes, so that lines go out in order

  LineWriter() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "request-log");
      run();
    }).detach();
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !held_.empty(); });
        wake_.wait_for(lock, kGather, [&] { return held_.size() >= kWriteAt; });
      }
      flush();
    }
  }
};

}  // namespace

void logRequest(const Request& request, unsigned status, std::chrono::steady_clock::time_point started,
                std::int64_t reportId) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::string line;
  line.reserve(192);
  line += "{\"time_ms\":" + std::to_string(unixMillisNow()) + ",\"method\":";
  // Whatever a client sends, the escapes keep a log line one line of JSON.
  netcheck::appendJsonBytes(line, request.method);
  line += ",\"path\":";
  netcheck::appendJsonBytes(line, request.path());
  line += ",\"status\":" + std::to_string(status);
  char duration[32];
  std::snprintf(duration, sizeof duration, ",\"duration_ms\":%.3f", static_cast<double>(micros) / 1000.0);
  line += duration;
  line += ",\"client\":";
  netcheck::appendJsonBytes(line, request.clientAddress);
  if (reportId) line += ",\"report_id\":" + std::to_string(reportId);
  line += "}\n";
  LineWriter::instance().add(line);
}

void flushRequestLog() { LineWriter::instance().flush(); }

}  // namespace collector
