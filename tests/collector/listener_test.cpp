// The listener on its own: a stub handler, no store, one network thread. Each
// way a handler can plan a request is served, on the thread it belongs on,
// and the connection is kept or closed as the framing demands.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/metrics.h"
#include "http/request_log.h"
#include "http/server.h"
#include "http_client.h"

namespace collector {
namespace {

// /now answers from onHeader, /body has its body read and answered from a
// thread of the handler's own (as a store's writer would), anything else is
// handled off the network threads. Each answer names the request it saw.
class StubHandler : public Handler {
 public:
  ~StubHandler() override {
    for (auto& t : senders_) t.join();
  }

  Plan onHeader(const Request& request, std::optional<std::uint64_t>) override {
    if (request.path() == "/now") {
      note(request.target);
      return {Plan::Next::answer, answer("now " + request.method + " " + request.clientAddress)};
    }
    if (request.path() == "/body") return {Plan::Next::readBody, {}};
    return {Plan::Next::offThread, {}};
  }

  void onBody(const Request& request, std::string body, Send send) override {
    std::lock_guard lock(mutex_);
    senders_.emplace_back([this, target = request.target, body = std::move(body), send = std::move(send)] {
      note(target);
      send(answer("got " + body));
    });
  }

  Response handle(const Request& request) override {
    note(request.target);
    return answer("worked " + request.target);
  }

  // The thread that made the answer to the request for target.
  std::optional<std::thread::id> answeredOn(const std::string& target) {
    std::lock_guard lock(mutex_);
    const auto it = threads_.find(target);
    return it == threads_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::thread::id> threads_;
  std::vector<std::thread> senders_;

  void note(const std::string& target) {
    std::lock_guard lock(mutex_);
    threads_[target] = std::this_thread::get_id();
  }

  static Response answer(std::string body) {
    Response r;
    r.contentType = "text/plain";
    r.body = std::move(body);
    return r;
  }
};

struct Case {
  const char* what;
  std::string request;
  std::string target;  // as the handler sees it
  std::string body;    // of the answer
  bool closes;         // the connection ends after the answer
  bool onNetwork;      // answered on the network thread, or else away from it
};

class Listener : public ::testing::Test {
 protected:
  Metrics metrics_;
  StubHandler handler_;
  std::optional<Server> server_;
  std::thread thread_;

  void SetUp() override {
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.port = 0;
    settings.threads = 1;  // so the thread running run() is the only network thread
    server_.emplace(settings, handler_, metrics_, std::nullopt);
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
  }
};

TEST_F(Listener, ServesEachPlanOnItsOwnThreadWithoutAStore) {
  const std::string host = " HTTP/1.1\r\nHost: localhost\r\n";
  const std::vector<Case> cases = {
      {"answered at once", "GET /now" + host + "\r\n", "/now", "now GET 127.0.0.1", false, true},
      {"answered at once, its body never read", "POST /now?b" + host + "Content-Length: 5\r\n\r\nhello", "/now?b",
       "now POST 127.0.0.1", true, true},
      {"body read and handed over", "POST /body" + host + "Content-Length: 11\r\n\r\nhello world", "/body",
       "got hello world", false, false},
      {"chunked body read whole", "POST /body?c" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "/body?c", "got hello world", false, false},
      {"handled off the network threads", "GET /work" + host + "\r\n", "/work", "worked /work", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Connection connection(server_->port());
    ASSERT_TRUE(connection.send(c.request));
    const auto answer = connection.read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    if (c.closes) {
      EXPECT_TRUE(connection.closedByPeer(5000));
    } else {
      // Kept alive: the same connection serves the next request.
      ASSERT_TRUE(connection.send("GET /now" + host + "\r\n"));
      EXPECT_EQ(connection.read().body, "now GET 127.0.0.1");
    }
    const auto on = handler_.answeredOn(c.target);
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(*on == thread_.get_id(), c.onNetwork);
  }
  // The transport counts what it answered, whatever the handler is.
  EXPECT_NE(metrics_.render(0).find("netcheck_http_request_duration_seconds_count{handler=\"other\"} 9"),
            std::string::npos)
      << metrics_.render(0);
}

// Lines logged on several threads at once, more than the log holds before
// its callers wait: every one comes out whole, once, and each thread's in
// the order it logged them.
TEST(RequestLog, KeepsEveryLineWholeAndEachThreadsInOrder) {
  constexpr int kThreads = 6, kLines = 4000;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([t] {
      Request request;
      request.method = "POST";
      request.clientAddress = "127.0.0.1";
      for (int i = 0; i < kLines; ++i) {
        request.target = "/t" + std::to_string(t) + "/" + std::to_string(i) + "?query-not-logged";
        logRequest(request, 200, std::chrono::steady_clock::now(), i + 1);
      }
    });
  for (auto& t : loggers) t.join();
  flushRequestLog();
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<int> next(kThreads, 0);
  std::istringstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.rfind("{\"time_ms\":", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    const auto at = line.find(",\"path\":\"/t");
    ASSERT_NE(at, std::string::npos) << line;
    std::istringstream path(line.substr(at + 11));
    int t = -1, i = -1;
    char slash = 0;
    path >> t >> slash >> i;
    ASSERT_TRUE(t >= 0 && t < kThreads && slash == '/') << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    EXPECT_NE(line.find(",\"report_id\":" + std::to_string(i + 1) + "}"), std::string::npos) << line;
    EXPECT_EQ(line.find("query-not-logged"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace collector
