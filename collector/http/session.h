#pragma once
// One client connection: TLS handshake (when serving HTTPS), HTTP/1.1
// requests read one after another with keep-alive, each handed to the router
// and answered through one reply path. Included by the listener only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "dashboard/routes.h"
#include "http/client_address.h"
#include "http/request_log.h"
#include "http/router.h"
#include "ingest/api.h"
#include "settings.h"
#include "store/store.h"

namespace collector::session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void stopIfIdle() = 0;
  // Closes the connection if it is waiting for a request; false if it is busy.
  virtual bool evictIfIdle() = 0;
};

struct Shared {
  const Settings& settings;
  RateLimiter limiter;
  Api api;
  Metrics metrics;
  Auth auth;
  Dashboard dashboard;
  Router router{api, dashboard};
  // Dashboard queries and export pages may take a while on a big store; they
  // run here, never on the network threads.
  net::thread_pool queries{2};
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};
  std::mutex registryMutex;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  Shared(const Settings& s, Store& store)
      : settings(s),
        limiter(s.ratePerSecond, s.rateBurst),
        api(store, limiter, s.maxBodyBytes, unixMillisNow),
        auth(adminTokenOf(s), std::chrono::hours(12), store),
        dashboard(store, auth, metrics, limiter, loadWebAssets(s.webDir), [this] { return connections.load(); }) {
    store.observeCommits([this](double seconds, bool committed) { metrics.observeCommit(seconds, committed); });
  }
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Shared& shared, std::string peer, Args&&... args)
      : stream_(std::forward<Args>(args)...), shared_(shared), peer_(std::move(peer)) {
    // Room for a typical report at once, rather than growing 512 bytes a read.
    buffer_.reserve(16 * 1024);
  }

  ~Session() override {
    {
      std::lock_guard lock(shared_.registryMutex);
      shared_.sessions.erase(this);
    }
    --shared_.connections;
  }

  void start() {
    {
      std::lock_guard lock(shared_.registryMutex);
      shared_.sessions.emplace(this, this->weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->handshake(); });
  }

  void stopIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  bool evictIfIdle() override {
    if (!idle_.exchange(false)) return false;
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      beast::get_lowest_layer(self->stream_).cancel();
    });
    return true;
  }

 private:
  Stream stream_;
  Shared& shared_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  SteadyClock::time_point started_;
  // Waiting for a request (nothing of it read yet, or only part of its
  // header): such a connection may be closed to make room or to stop.
  std::atomic<bool> idle_{false};
  bool keepAlive_ = false;

  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void arm() { beast::get_lowest_layer(stream_).expires_after(shared_.settings.requestTimeout); }

  void handshake() {
    if constexpr (kTls) {
      arm();
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->closeNow();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    if (shared_.stopping) return shutdown();
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(shared_.settings.maxBodyBytes);
    idle_ = buffer_.size() == 0;
    arm();
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, this->shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    idle_ = false;
    started_ = SteadyClock::now();
    request_ = Request{};
    request_.clientAddress = clientAddress(peer_, "", shared_.settings.trustedProxies);
    if (ec == http::error::body_limit) return send(jsonError(413, tooLarge()), true);
    if (ec == http::error::header_limit) return send(jsonError(431, "the request header is too large"), true);
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return send(jsonError(400, "malformed HTTP request"), true);
    if (ec) return closeNow();  // gone, timed out or stopping: nobody to answer
    const auto& req = parser_->get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.contentType = std::string(req[http::field::content_type]);
    request_.cookie = std::string(req[http::field::cookie]);
    request_.authorization = std::string(req[http::field::authorization]);
    request_.secureTransport = kTls || shared_.settings.plainHttp;
    const auto forwarded = req["X-Forwarded-For"];
    request_.clientAddress = clientAddress(peer_, std::string_view(forwarded.data(), forwarded.size()),
                                           shared_.settings.trustedProxies);
    keepAlive_ = req.keep_alive();
    std::optional<std::uint64_t> length;
    if (const auto declared = parser_->content_length()) length = *declared;
    auto plan = shared_.router.onHeader(request_, length);
    switch (plan.next) {
      case Router::Plan::Next::answer:
        // A body we will not read would be taken for the next request.
        return send(std::move(plan.answer), !parser_->is_done());
      case Router::Plan::Next::offThread:
        return handleOffThread();
      case Router::Plan::Next::readBody:
        break;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, this->shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return send(jsonError(413, tooLarge()), true);
    if (ec) {  // cut off mid-way: nothing is stored, nobody to answer
      shared_.metrics.observeIncompleteReport();
      return closeNow();
    }
    std::string body = parser_->release().body();
    // The work guard keeps run() going while the store holds the request.
    shared_.router.onBody(request_, std::move(body),
                          [self = this->shared_from_this(), guard = net::make_work_guard(stream_.get_executor())](Response r) {
                            net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable {
                              self->send(std::move(r), false);
                            });
                          });
  }

  std::string tooLarge() const {
    return "the report is larger than " + std::to_string(shared_.settings.maxBodyBytes) + " bytes";
  }

  // Handlers that may wait on the store run on the query pool. Such requests
  // carry no body; one that does is answered and the connection closed, as
  // its body is never read.
  void handleOffThread() {
    const bool bodyPending = !parser_->is_done();
    net::post(shared_.queries, [self = this->shared_from_this(), bodyPending,
                                guard = net::make_work_guard(stream_.get_executor())] {
      Response answer;
      try {
        answer = self->shared_.router.handle(self->request_);
      } catch (const std::exception&) {
        answer = jsonError(503, "the store cannot be read now");
      }
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer), bodyPending]() mutable {
        self->send(std::move(answer), bodyPending);
      });
    });
  }

  // The one reply path: every answer, whole or streamed, is logged, counted
  // and written here.
  void send(Response answer, bool forceClose) {
    const bool keep = keepAlive_ && !forceClose && !answer.close && !shared_.stopping;
    logRequest(request_, answer.status, started_, answer.reportId);
    observe(answer.status);
    arm();
    if (answer.stream) return sendStream(std::move(answer), keep);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, answer.contentType);
    res->set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->keep_alive(keep);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      if (!keep) return self->shutdown();
      self->readHeader();
    });
  }

  void observe(unsigned status) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
    shared_.metrics.observeRequest(std::string(request_.path()), status, seconds);
  }

  // A chunked answer whose pieces come from the producer one at a time: the
  // next piece is made only once the last one is written, so a slow reader
  // holds back the store reads rather than filling memory.
  void sendStream(Response answer, bool keep) {
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->keep_alive(keep);
    res->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), res, serializer, keep,
                              next = std::move(answer.stream)](beast::error_code ec, std::size_t) mutable {
                               if (ec) return self->closeNow();
                               self->nextChunk(std::move(next), keep);
                             });
  }

  using Producer = std::function<std::optional<std::string>()>;

  void nextChunk(Producer next, bool keep) {
    net::post(shared_.queries, [self = this->shared_from_this(), next = std::move(next), keep,
                                guard = net::make_work_guard(stream_.get_executor())]() mutable {
      std::optional<std::string> piece;
      bool failed = self->shared_.stopping.load();
      if (!failed) {
        try {
          piece = next();
        } catch (const std::exception&) {
          failed = true;
        }
      }
      net::post(self->stream_.get_executor(), [self, next = std::move(next), keep, failed,
                                               piece = std::move(piece)]() mutable {
        // A broken-off export ends without the last chunk, so the client
        // sees that it is incomplete.
        if (failed) return self->closeNow();
        self->writeChunk(std::move(next), keep, std::move(piece));
      });
    });
  }

  void writeChunk(Producer next, bool keep, std::optional<std::string> piece) {
    arm();
    if (!piece) {
      return net::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
                                if (ec) return self->closeNow();
                                if (!keep) return self->shutdown();
                                self->readHeader();
                              });
    }
    auto data = std::make_shared<std::string>(std::move(*piece));
    net::async_write(stream_, http::make_chunk(net::buffer(*data)),
                     [self = this->shared_from_this(), data, next = std::move(next), keep](beast::error_code ec,
                                                                                           std::size_t) mutable {
                       if (ec) return self->closeNow();
                       self->nextChunk(std::move(next), keep);
                     });
  }

  void shutdown() {
    if constexpr (kTls) {
      arm();
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  void closeNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }
};

}  // namespace collector::session
