#pragma once
// One client connection: TLS handshake (when serving HTTPS), HTTP/1.1
// requests read one after another with keep-alive, each handed to the handler
// and answered through one reply path. Included by the listener only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "http/admission.h"
#include "http/client_address.h"
#include "http/framing.h"
#include "http/handler.h"
#include "http/metrics.h"
#include "http/request_log.h"
#include "http/server.h"

namespace collector::session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Each network thread runs an io_context of its own, and a connection lives
// on one of them from its accept to its close: its handlers never run on two
// threads at once, with no strand to order them, and its executor is the
// context's own rather than a type-erased one.
using Executor = net::io_context::executor_type;
using PlainStream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<PlainStream>;
using Socket = PlainStream::socket_type;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void stopIfIdle() = 0;
  // Closes the connection: it was chosen to make room for a newcomer.
  virtual void evict() = 0;
};

// What a connection holds before it has read anything: the session, its
// socket and, over TLS, OpenSSL's state and record buffers while it works
// (a held TLS connection was measured at about 95 KiB with a 15 KiB header).
inline constexpr std::size_t connectionBytes(bool tls) { return tls ? 80 * 1024 : 4 * 1024; }

struct Shared {
  const ServerSettings& settings;
  Handler& handler;
  Metrics& metrics;
  Admission admission{settings.maxConnections, settings.maxPerAddress, settings.stallLimit,
                      settings.connectionMemory};
  BodyBudget bodyBudget{settings.bodyMemory};
  // Handlers that may block (planned offThread) and the producers of
  // streamed answers run here, never on the network threads.
  net::thread_pool workers{2};
  std::atomic<bool> stopping{false};
  std::mutex registryMutex;
  std::unordered_map<Admission::Id, std::weak_ptr<SessionBase>> sessions;
  // Sessions not yet destroyed. A handler may drop the last reference to a
  // session from a thread of its own (the store's writer) just after its
  // answer went out, so the server waits for this to reach zero before its
  // io_context and this go.
  std::mutex liveMutex;
  std::condition_variable noneLive;
  std::size_t live = 0;

  Shared(const ServerSettings& s, Handler& h, Metrics& m) : settings(s), handler(h), metrics(m) {}

  // Closes a connection chosen to make room.
  void evict(Admission::Id id) {
    // Released after the lock: the last owner dropping a session runs its
    // destructor, which takes the lock itself.
    std::shared_ptr<SessionBase> victim;
    {
      std::lock_guard lock(registryMutex);
      if (const auto it = sessions.find(id); it != sessions.end()) victim = it->second.lock();
    }
    if (victim) victim->evict();
  }
};

// Counts a session from its first member to its last: released after
// everything else of the session, the socket included, is gone.
class LiveSession {
 public:
  explicit LiveSession(Shared& shared) : shared_(shared) {
    std::lock_guard lock(shared_.liveMutex);
    ++shared_.live;
  }
  ~LiveSession() {
    std::lock_guard lock(shared_.liveMutex);
    if (--shared_.live == 0) shared_.noneLive.notify_all();
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

 private:
  Shared& shared_;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Shared& shared, Admission::Id id, std::string peer, Args&&... args)
      : live_(shared),
        stream_(std::forward<Args>(args)...),
        shared_(shared),
        id_(id),
        peer_(std::move(peer)),
        peerClient_(clientAddress(peer_, "", shared.settings.trustedProxies)),
        peerTrusted_(contains(shared.settings.trustedProxies, peerClient_)) {}

  ~Session() override {
    {
      std::lock_guard lock(shared_.registryMutex);
      shared_.sessions.erase(id_);
    }
    shared_.admission.remove(id_);
  }

  void start() {
    {
      std::lock_guard lock(shared_.registryMutex);
      shared_.sessions.emplace(id_, this->weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->handshake(); });
  }

  void stopIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  void evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  LiveSession live_;  // first, so it goes last
  Stream stream_;
  Shared& shared_;
  const Admission::Id id_;
  std::string peer_;
  // The client's address when no X-Forwarded-For is believed: worked out once
  // for the connection rather than for every request on it.
  const std::string peerClient_;
  const bool peerTrusted_;  // a proxy whose X-Forwarded-For is read
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  SteadyClock::time_point started_;
  // Waiting for a request (nothing of it read yet, or only part of its
  // header): such a connection may be closed to make room or to stop.
  std::atomic<bool> idle_{false};
  bool keepAlive_ = false;
  bool answered_ = false;  // a request was answered: waiting for the next one is idling
  SteadyClock::time_point requestStart_;
  BodyHold bodyHold_{shared_.bodyBudget};

  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

  void arm() { beast::get_lowest_layer(stream_).expires_after(shared_.settings.requestTimeout); }

  // Limits for connections that are only waiting shrink when the server
  // is near its cap, so holders of idle sockets give way sooner.
  SteadyClock::duration waitingLimit(std::chrono::milliseconds limit) const {
    if (!shared_.admission.underPressure()) return limit;
    const std::chrono::milliseconds floor = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(1));
    return std::max(limit / 4, floor);
  }

  // False, with the connection closed, when it was chosen to make room.
  bool enter(Phase phase) {
    if (shared_.admission.enter(id_, phase, SteadyClock::now())) return true;
    closeNow();
    return false;
  }

  // Tells admission what the connection holds now: its fixed share, its read
  // buffer and `pending` bytes of answer. False, with the connection closed,
  // when it was itself chosen to make room; others chosen are closed.
  bool charge(std::size_t pending) {
    bool self = false;
    const auto bytes = connectionBytes(kTls) + buffer_.capacity() + pending;
    for (const auto victim : shared_.admission.charge(id_, bytes, SteadyClock::now())) {
      if (victim == id_) self = true;
      else shared_.evict(victim);
    }
    if (self) closeNow();
    return !self;
  }

  static Response busy() {
    auto answer = jsonError(503, "too many reports are being received at once; try again shortly");
    answer.headers.emplace_back("Retry-After", "5");
    answer.refusal = "memory_budget";
    return answer;
  }

  void handshake() {
    if constexpr (kTls) {
      // Until its first byte a connection has done nothing at all; the wait
      // for it and the handshake share one limit, much shorter than a request's.
      const auto deadline = SteadyClock::now() + waitingLimit(shared_.settings.handshakeTimeout);
      auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), deadline);
      timer->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->closeNow();
      });
      beast::get_lowest_layer(stream_).socket().async_wait(
          tcp::socket::wait_read, [self = this->shared_from_this(), timer, deadline](beast::error_code ec) {
            timer->cancel();
            if (ec || !self->enter(Phase::handshake)) return self->closeNow();
            beast::get_lowest_layer(self->stream_).expires_at(deadline);
            self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
              if (ec) return self->closeNow();
              self->readHeader();
            });
          });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    if (shared_.stopping) return shutdown();
    // A connection waiting for its next request keeps no large buffer: the
    // header that comes grows it again as far as it needs.
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    if (!charge(0)) return;
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(shared_.settings.maxBodyBytes);
    idle_ = buffer_.size() == 0;
    if (!enter(answered_ && idle_ ? Phase::idle : Phase::header)) return;
    requestStart_ = SteadyClock::now();
    beast::get_lowest_layer(stream_).expires_after(waitingLimit(shared_.settings.requestTimeout));
    readHeaderPart();
  }

  // The header is read a piece at a time, each piece charged before the next
  // is read, so a header that never ends holds its buffer against the memory
  // budget rather than beside it (reading it in one go would charge nothing
  // until it was whole).
  void readHeaderPart() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) return onHeader(ec, 0);
      if (!charge(0)) return;
    }
    // A whole piece each time: beast::read_size would offer only what the
    // buffer has spare, 512 bytes while it is small, and a request of a few
    // kilobytes would then take a read for every 512 bytes, header and body.
    stream_.async_read_some(buffer_.prepare(std::min(kHeaderPiece, buffer_.max_size() - buffer_.size())),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec == net::error::eof) {
                                // As the parser's own reading does: a header cut
                                // off is a partial message, silence an ended stream.
                                ec = {};
                                if (self->parser_->got_some()) self->parser_->put_eof(ec);
                                else ec = http::error::end_of_stream;
                              }
                              if (ec) return self->onHeader(ec, 0);
                              self->readHeaderPart();
                            });
  }

  static constexpr std::size_t kHeaderPiece = 4096;

  void onHeader(beast::error_code ec, std::size_t) {
    idle_ = false;
    if (!enter(Phase::answering)) return;
    started_ = SteadyClock::now();
    request_ = Request{};
    request_.clientAddress = peerClient_;
    if (ec == http::error::body_limit || ec == http::error::header_limit || isMalformed(ec)) {
      // For the log line: the request line, if the parser got that far (it
      // has then consumed it), or else what the bytes begin with.
      const auto& partial = parser_->get();
      if (!partial.target().empty()) {
        request_.method = std::string(partial.method_string());
        request_.target = std::string(partial.target());
      } else {
        const auto bytes = buffer_.cdata();
        auto line = requestLineOf(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
        request_.method = std::move(line.method);
        request_.target = std::move(line.target);
      }
      if (ec == http::error::body_limit) return refuse(413, tooLarge(), "too_large");
      if (ec == http::error::header_limit) return refuse(431, "the request header is too large", "header_too_large");
      if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length)
        return refuse(400, "conflicting or repeated Content-Length or Transfer-Encoding", "bad_framing");
      return refuse(400, "malformed HTTP request", "malformed_request");
    }
    if (ec) return closeNow();  // gone, timed out or stopping: nobody to answer
    const auto& req = parser_->get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.contentType = std::string(req[http::field::content_type]);
    request_.cookie = std::string(req[http::field::cookie]);
    request_.authorization = std::string(req[http::field::authorization]);
    request_.secureTransport = kTls || shared_.settings.plainHttp;
    if (peerTrusted_) {
      std::vector<std::string_view> forwarded;
      for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it)
        forwarded.emplace_back(it->value().data(), it->value().size());
      request_.clientAddress = clientAddress(peer_, forwarded, shared_.settings.trustedProxies);
    }
    keepAlive_ = req.keep_alive();
    // Before any body is read: a body we cannot frame must never be taken
    // for the next request.
    if (auto problem = framingProblem(req)) return send(std::move(*problem), true);
    std::optional<std::uint64_t> length;
    if (const auto declared = parser_->content_length()) length = *declared;
    auto plan = shared_.handler.onHeader(request_, length);
    switch (plan.next) {
      case Handler::Plan::Next::answer:
        // A body we will not read would be taken for the next request.
        return send(std::move(plan.answer), !parser_->is_done());
      case Handler::Plan::Next::offThread:
        return handleOffThread();
      case Handler::Plan::Next::readBody:
        break;
    }
    if (!holdBody(length.value_or(0))) return;
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
    }
    readBody();
  }

  // The body's bytes count against the memory budget while it is read and
  // handled: a declared length at once, a chunked body as it grows.
  bool holdBody(std::size_t bytes) {
    if (!enter(Phase::body)) return false;
    if (bodyHold_.growTo(bytes)) return true;
    send(busy(), true);
    return false;
  }

  void readBody() {
    // The whole request, header and body, has the request limit.
    beast::get_lowest_layer(stream_).expires_at(requestStart_ + shared_.settings.requestTimeout);
    readBodyPart();
  }

  void readBodyPart() {
    // Whatever of the body came in with the header is parsed here and now:
    // a body that is all there costs no further turn of the event loop.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      for (;;) {
        const auto used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec || parser_->is_done() || used == 0 || buffer_.size() == 0) break;
      }
      if (ec == http::error::need_more) ec = {};
      if (ec || parser_->is_done()) return onBodyPart(ec, 0);
    }
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::onBodyPart, this->shared_from_this()));
  }

  void onBodyPart(beast::error_code ec, std::size_t) {
    if (!ec && !bodyHold_.growTo(parser_->get().body().capacity())) return send(busy(), true);
    if (ec || parser_->is_done()) {
      if (!ec && !enter(Phase::answering)) return;
      return onBody(ec, 0);
    }
    readBodyPart();
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse(413, tooLarge(), "too_large");
    if (isMalformed(ec)) return refuse(400, "malformed chunked body", "bad_framing");
    if (ec) {  // cut off mid-way: the handler never sees it, nobody to answer
      shared_.metrics.observeIncompleteReport();
      return closeNow();
    }
    std::string body = parser_->release().body();
    // The work guard keeps run() going while the handler holds the request.
    shared_.handler.onBody(request_, std::move(body),
                          [self = this->shared_from_this(), guard = net::make_work_guard(stream_.get_executor())](Response r) {
                            net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable {
                              self->send(std::move(r), false);
                            });
                          });
  }

  // The client sent something that is not HTTP as we read it (rather than
  // going away or running out of time).
  static bool isMalformed(beast::error_code ec) {
    return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // An answer after which the rest of what the client sends is not read.
  void refuse(unsigned status, const std::string& message, const char* reason) {
    auto answer = jsonError(status, message);
    answer.refusal = reason;
    send(std::move(answer), true);
  }

  std::string tooLarge() const {
    return "the report is larger than " + std::to_string(shared_.settings.maxBodyBytes) + " bytes";
  }

  // Handlers that may block run on the worker pool. Such requests carry no
  // body; one that does is answered and the connection closed, as its body is
  // never read.
  void handleOffThread() {
    const bool bodyPending = !parser_->is_done();
    net::post(shared_.workers, [self = this->shared_from_this(), bodyPending,
                                guard = net::make_work_guard(stream_.get_executor())] {
      Response answer;
      try {
        answer = self->shared_.handler.handle(self->request_);
      } catch (const std::exception&) {
        // A handler's failure costs its own request, never a worker thread.
        answer = jsonError(500, "the request could not be handled");
      }
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer), bodyPending]() mutable {
        self->send(std::move(answer), bodyPending);
      });
    });
  }

  // The one reply path: every answer, whole or streamed, is logged, counted
  // and written here.
  void send(Response answer, bool forceClose) {
    bodyHold_.release();
    answered_ = true;
    const bool keep = keepAlive_ && !forceClose && !answer.close && !shared_.stopping;
    logRequest(request_, answer.status, started_, answer.reportId);
    observe(answer.status, answer.refusal);
    if (!enter(Phase::sending)) return;
    arm();
    if (answer.stream) return sendStream(std::move(answer), keep);
    // A body of more than a slice goes out a slice at a time, so a reader
    // that takes nothing shows as stalled and a shared file is never copied.
    std::shared_ptr<const std::string> sliced = std::move(answer.sharedBody);
    const bool owned = !sliced;
    if (!sliced && answer.body.size() > kSlice) sliced = std::make_shared<const std::string>(std::move(answer.body));
    if (sliced) {
      if (!charge(owned ? sliced->size() : kSlice)) return;
      return sendSliced(std::move(answer), std::move(sliced), keep, forceClose);
    }
    if (!charge(answer.body.size())) return;
    auto res = headOf<http::string_body>(answer, keep);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    const bool unread = forceClose;  // the client may still be sending
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep, unread](beast::error_code ec,
                                                                                          std::size_t) {
      if (ec) return self->closeNow();
      self->afterAnswer(keep, unread);
    });
  }

  // The head of a whole answer: its status, type and headers, never cached.
  template <class Body>
  static std::shared_ptr<http::response<Body>> headOf(const Response& answer, bool keep) {
    auto res = std::make_shared<http::response<Body>>(static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, answer.contentType);
    res->set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->keep_alive(keep);
    return res;
  }

  // Once an answer is written: the next request, or the end of the
  // connection (lingering when the client may still be sending).
  void afterAnswer(bool keep, bool unread) {
    if (!keep) return unread ? linger() : shutdown();
    readHeader();
  }

  // An answer of known length whose body is written in slices.
  void sendSliced(Response answer, std::shared_ptr<const std::string> body, bool keep, bool unread) {
    auto res = headOf<http::empty_body>(answer, keep);
    res->content_length(body->size());
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), res, serializer, body = std::move(body), keep,
                              unread](beast::error_code ec, std::size_t) mutable {
                               if (ec) return self->closeNow();
                               self->writeSlices(std::move(body), 0, false,
                                                 [self, keep, unread] { self->afterAnswer(keep, unread); });
                             });
  }

  void observe(unsigned status, std::string_view refusal) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
    shared_.metrics.observeRequest(request_.path(), status, seconds, refusal);
  }

  // A chunked answer whose pieces come from the producer one at a time: the
  // next piece is made only once the last one is written, so a slow reader
  // holds back the producer (store reads, say) rather than filling memory.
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
    // While the producer works the connection waits on us, not on its reader.
    if (!enter(Phase::answering)) return;
    net::post(shared_.workers, [self = this->shared_from_this(), next = std::move(next), keep,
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
        // A broken-off stream ends without the last chunk, so the client
        // sees that it is incomplete.
        if (failed) return self->closeNow();
        self->writeChunk(std::move(next), keep, std::move(piece));
      });
    });
  }

  void writeChunk(Producer next, bool keep, std::optional<std::string> piece) {
    if (!enter(Phase::sending) || !charge(piece ? piece->size() : 0)) return;
    arm();
    if (!piece) {
      return net::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
                                if (ec) return self->closeNow();
                                self->afterAnswer(keep, false);
                              });
    }
    writeSlices(std::make_shared<const std::string>(std::move(*piece)), 0, true,
                [self = this->shared_from_this(), next = std::move(next), keep]() mutable {
                  self->nextChunk(std::move(next), keep);
                });
  }

  // A body, or a streamed piece, goes out in slices, each with the full
  // limit, so a slow reader that keeps taking bytes gets the whole answer
  // (the limit is on time without progress) and a reader that takes nothing
  // shows as stalled.
  static constexpr std::size_t kSlice = 16 * 1024;

  // data from `from` on, a slice at a time (each slice a chunk of its own
  // when chunked), then `then`.
  template <class Then>
  void writeSlices(std::shared_ptr<const std::string> data, std::size_t from, bool chunked, Then then) {
    // An empty chunk would read as the last one: an empty piece writes none.
    if (from == data->size()) return then();
    arm();
    const auto size = std::min(kSlice, data->size() - from);
    const auto slice = net::buffer(data->data() + from, size);
    auto written = [self = this->shared_from_this(), data, from, size, chunked,
                    then = std::move(then)](beast::error_code ec, std::size_t) mutable {
      if (ec) return self->closeNow();
      self->shared_.admission.progress(self->id_, SteadyClock::now());
      self->writeSlices(std::move(data), from + size, chunked, std::move(then));
    };
    if (chunked) net::async_write(stream_, http::make_chunk(slice), std::move(written));
    else net::async_write(stream_, slice, std::move(written));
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

  // Closing after a refusal, with part of the request unread. Closing a
  // socket that holds unread bytes makes the kernel send a reset, which can
  // reach the client before it has read our answer; so the write side is
  // shut (after TLS's close_notify) and what still comes is read and dropped
  // until the client closes, for a short time and a bounded amount.
  void linger() {
    static constexpr auto kLingerTime = std::chrono::seconds(2);
    beast::get_lowest_layer(stream_).expires_after(kLingerTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->drain(); });
    } else {
      drain();
    }
  }

  void drain() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drainSome(std::make_shared<std::array<char, 16 * 1024>>(), 4 * 1024 * 1024);
  }

  void drainSome(std::shared_ptr<std::array<char, 16 * 1024>> scratch, std::size_t budget) {
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(*scratch), [self = this->shared_from_this(), scratch, budget](beast::error_code ec, std::size_t n) {
          if (ec || n >= budget) return self->closeNow();
          self->drainSome(scratch, budget - n);
        });
  }

  void closeNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }
};

}  // namespace collector::session
