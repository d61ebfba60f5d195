#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api.h"
#include "dashboard.h"

namespace collector {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// A text as a JSON string for the log. Methods, paths and addresses are
// ASCII in any honest request; every other byte is written as \u00XX, so
// whatever a client sends, a log line stays one line of valid JSON.
void appendJsonText(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// One line of JSON per request on stderr. The path is there, the query and
// the body never are: reports are the students' data, not the log's.
void logRequest(const ApiRequest& request, unsigned status, SteadyClock::time_point started, std::int64_t reportId) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started).count();
  std::string line;
  line.reserve(192);
  line += "{\"time_ms\":" + std::to_string(unixMillisNow()) + ",\"method\":";
  appendJsonText(line, request.method);
  line += ",\"path\":";
  appendJsonText(line, std::string_view(request.target).substr(0, request.target.find('?')));
  line += ",\"status\":" + std::to_string(status);
  char duration[32];
  std::snprintf(duration, sizeof duration, ",\"duration_ms\":%.3f", static_cast<double>(micros) / 1000.0);
  line += duration;
  line += ",\"client\":";
  appendJsonText(line, request.clientAddress);
  if (reportId) line += ",\"report_id\":" + std::to_string(reportId);
  line += "}\n";
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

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
        auth(adminTokenOf(s), std::chrono::hours(12)),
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
  ApiRequest request_;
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
    request_ = ApiRequest{"", "", "", clientAddress(peer_, "", shared_.settings.trustedProxies)};
    if (ec == http::error::body_limit) return reply(errorResponse(413, tooLarge()), true);
    if (ec == http::error::header_limit) return reply(errorResponse(431, "the request header is too large"), true);
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return reply(errorResponse(400, "malformed HTTP request"), true);
    if (ec) return closeNow();  // gone, timed out or stopping: nobody to answer
    const auto& req = parser_->get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.contentType = std::string(req[http::field::content_type]);
    const auto forwarded = req["X-Forwarded-For"];
    request_.clientAddress = clientAddress(peer_, std::string_view(forwarded.data(), forwarded.size()),
                                           shared_.settings.trustedProxies);
    keepAlive_ = req.keep_alive();
    if (Dashboard::serves(request_.target.substr(0, request_.target.find('?')))) return serveWeb();
    std::optional<std::uint64_t> length;
    if (const auto declared = parser_->content_length()) length = *declared;
    if (auto answer = shared_.api.onHeader(request_, length)) {
      // A body we will not read would be taken for the next request.
      return reply(std::move(*answer), !parser_->is_done());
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
    if (ec == http::error::body_limit) return reply(errorResponse(413, tooLarge()), true);
    if (ec) {  // cut off mid-way: nothing is stored, nobody to answer
      shared_.metrics.observeIncompleteReport();
      return closeNow();
    }
    std::string body = parser_->release().body();
    // The work guard keeps run() going while the store holds the request.
    shared_.api.onBody(request_, std::move(body),
                       [self = this->shared_from_this(), guard = net::make_work_guard(stream_.get_executor())](ApiResponse r) {
                         net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable {
                           self->reply(std::move(r), false);
                         });
                       });
  }

  std::string tooLarge() const {
    return "the report is larger than " + std::to_string(shared_.settings.maxBodyBytes) + " bytes";
  }

  void reply(ApiResponse answer, bool forceClose) {
    const bool keep = keepAlive_ && !forceClose && !answer.close && !shared_.stopping;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    if (answer.status == 405)
      res->set(http::field::allow, request_.target.starts_with("/api/ip") ? "GET" : "POST");
    if (answer.status == 429) res->set(http::field::retry_after, "1");
    res->keep_alive(keep);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    logRequest(request_, answer.status, started_, answer.reportId);
    observe(answer.status);
    arm();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      if (!keep) return self->shutdown();
      self->readHeader();
    });
  }

  void observe(unsigned status) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
    shared_.metrics.observeRequest(request_.target.substr(0, request_.target.find('?')), status, seconds);
  }

  // Everything but the agent's endpoints: handled on the query pool, since a
  // handler may wait on the store. Dashboard requests carry no body; one that
  // does is answered and the connection closed, as its body is never read.
  void serveWeb() {
    const auto& req = parser_->get();
    WebRequest web{request_.method,
                   request_.target,
                   std::string(req[http::field::cookie]),
                   std::string(req[http::field::authorization]),
                   request_.clientAddress,
                   kTls || shared_.settings.plainHttp};
    const bool bodyPending = !parser_->is_done();
    net::post(shared_.queries, [self = this->shared_from_this(), web = std::move(web), bodyPending,
                                guard = net::make_work_guard(stream_.get_executor())] {
      WebResponse answer;
      try {
        answer = self->shared_.dashboard.handle(web);
      } catch (const std::exception&) {
        answer = WebResponse{503, "application/json", {}, R"({"error":"the store cannot be read now"})", {}};
      }
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer), bodyPending]() mutable {
        self->replyWeb(std::move(answer), bodyPending);
      });
    });
  }

  void replyWeb(WebResponse answer, bool forceClose) {
    const bool keep = keepAlive_ && !forceClose && !shared_.stopping;
    logRequest(request_, answer.status, started_, 0);
    observe(answer.status);
    arm();
    if (answer.stream) return streamWeb(std::move(answer), keep);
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

  // A chunked answer whose pieces come from the producer one at a time: the
  // next piece is made only once the last one is written, so a slow reader
  // holds back the store reads rather than filling memory.
  void streamWeb(WebResponse answer, bool keep) {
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

}  // namespace

struct Server::Impl {
  const Settings settings;
  Shared shared;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  net::signal_set signals;

  Impl(const Settings& s, Store& store, const std::optional<TlsFiles>& files)
      : settings(s), shared(settings, store), ioc(static_cast<int>(s.threads)),
        acceptor(net::make_strand(ioc)), retryTimer(acceptor.get_executor()), signals(ioc) {
    if (files) {
      tls.emplace(ssl::context::tls_server);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      tls->use_certificate_chain_file(files->certFile);
      tls->use_private_key_file(files->keyFile, ssl::context::pem);
    }
    const tcp::endpoint endpoint(net::ip::make_address(settings.listenAddress), settings.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
  }

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a moment rather than spin.
        retryTimer.expires_after(std::chrono::milliseconds(50));
        retryTimer.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(socket));
      accept();
    });
  }

  // At the cap, a connection that is only waiting for a request makes room
  // for the new one, so idle or dribbling clients cannot lock everyone out;
  // when every connection is busy, the new one is closed.
  bool evictOneIdle() {
    // The sessions we look at are released after the lock: the last owner
    // dropping one runs its destructor, which takes the lock itself.
    std::vector<std::shared_ptr<SessionBase>> seen;
    std::lock_guard lock(shared.registryMutex);
    for (auto& [_, weak] : shared.sessions) {
      seen.push_back(weak.lock());
      if (seen.back() && seen.back()->evictIfIdle()) return true;
    }
    return false;
  }

  void admit(tcp::socket socket) {
    if (shared.stopping) return;  // closed here
    if (shared.connections.load() >= settings.maxConnections && !evictOneIdle()) return;
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    ++shared.connections;
    std::string peer = remote.address().to_string();
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared, std::move(peer), std::move(socket), *tls)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(shared, std::move(peer), std::move(socket))->start();
    }
  }

  void stop() {
    net::post(acceptor.get_executor(), [this] {
      if (shared.stopping.exchange(true)) return;
      beast::error_code ignored;
      acceptor.close(ignored);
      retryTimer.cancel();
      signals.cancel();
      std::vector<std::shared_ptr<SessionBase>> live;
      {
        std::lock_guard lock(shared.registryMutex);
        for (auto& [_, weak] : shared.sessions)
          if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      for (auto& s : live) s->stopIfIdle();
    });
  }
};

Server::Server(const Settings& settings, Store& store, const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>(settings, store, tls)) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  impl_->accept();
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < impl_->settings.threads; ++i)
    extra.emplace_back([this] {
      pthread_setname_np(pthread_self(), "net");
      impl_->ioc.run();
    });
  impl_->ioc.run();
  for (auto& t : extra) t.join();
  impl_->shared.queries.join();
}

void Server::stop() { impl_->stop(); }

void Server::stopOnSignals() {
  impl_->signals.add(SIGTERM);
  impl_->signals.add(SIGINT);
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
}

}  // namespace collector
