#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/request_log.h"
#include "http/session.h"
#include "http/tls_context.h"

namespace collector {

using namespace session;

struct Server::Impl {
  const ServerSettings settings;
  Shared shared;
  // One per network thread; connections go to them in turn. The first also
  // runs the acceptor, the timers and the signals.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<Executor>> keepRunning;  // until stop()
  std::size_t nextContext = 0;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  net::signal_set signals;
  // Gives memory back to the system once a crowd of connections has gone.
  net::steady_timer trimTimer;
  std::size_t peakSinceTrim = 0;  // connections held at most since the last trim

  Impl(const ServerSettings& s, Handler& handler, Metrics& metrics, const std::optional<TlsFiles>& files)
      : settings(s), shared(settings, handler, metrics), contexts(makeContexts(s.threads)),
        acceptor(*contexts.front()), retryTimer(*contexts.front()), signals(*contexts.front()),
        trimTimer(*contexts.front()) {
    for (auto& c : contexts) keepRunning.push_back(net::make_work_guard(*c));
    if (files) {
      tls.emplace(makeTlsContext(*files));
    }
    const tcp::endpoint endpoint(net::ip::make_address(settings.listenAddress), settings.port);
    try {
      acceptor.open(endpoint.protocol());
      acceptor.set_option(net::socket_base::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error("cannot listen on " + settings.listenAddress + " port " +
                               std::to_string(settings.port) + ": " + e.code().message());
    }
  }

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned threads) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  ~Impl() {
    // Normally none are left once run() has returned; one whose last
    // reference sits in a handler's callback goes a moment later. Bounded, so
    // a stuck handler cannot hold the process at exit.
    std::unique_lock lock(shared.liveMutex);
    shared.noneLive.wait_for(lock, std::chrono::seconds(10), [this] { return shared.live == 0; });
  }

  void accept() {
    auto& context = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor.async_accept(context, [this](beast::error_code ec, Socket socket) {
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

  // No address may hold more than its share of connections, and at the cap
  // the connection that has done least makes room, so neither silent sockets
  // nor dribbling clients lock others out; when every connection is being
  // answered, the newcomer is closed.
  void admit(Socket socket) {
    if (shared.stopping) return;  // closed here
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string peer = remote.address().to_string();
    const bool proxy = contains(settings.trustedProxies, peer);
    const auto decision = shared.admission.admit(clientGroup(peer, settings.ipv6GroupPrefix), !proxy,
                                                 tls ? Phase::preHandshake : Phase::header,
                                                 SteadyClock::now(), connectionBytes(tls.has_value()));
    for (const auto victim : decision.victims) shared.evict(victim);
    if (!decision.id) return;
    if (tls) {
      std::make_shared<Session<TlsStream>>(shared, *decision.id, std::move(peer),
                                                                       std::move(socket), *tls)
          ->start();
    } else {
      std::make_shared<Session<PlainStream>>(shared, *decision.id, std::move(peer), std::move(socket))->start();
    }
  }

  // The allocator keeps what thousands of closed connections held, and a
  // flood would leave the process that large for good; when the number of
  // connections has fallen far since the last look, the free memory goes back.
  void trimAfterFloods() {
    trimTimer.expires_after(std::chrono::seconds(2));
    trimTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const std::size_t held = shared.admission.held();
      peakSinceTrim = std::max(peakSinceTrim, held);
      if (held + 256 < peakSinceTrim && held * 2 < peakSinceTrim) {
        ::malloc_trim(0);
        peakSinceTrim = held;
      }
      trimAfterFloods();
    });
  }

  void stop() {
    net::post(acceptor.get_executor(), [this] {
      if (shared.stopping.exchange(true)) return;
      beast::error_code ignored;
      acceptor.close(ignored);
      retryTimer.cancel();
      trimTimer.cancel();
      signals.cancel();
      std::vector<std::shared_ptr<SessionBase>> live;
      {
        std::lock_guard lock(shared.registryMutex);
        for (auto& [_, weak] : shared.sessions)
          if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      for (auto& s : live) s->stopIfIdle();
      // Each context's run() returns once its last connection is done.
      keepRunning.clear();
    });
  }
};

Server::Server(const ServerSettings& settings, Handler& handler, Metrics& metrics,
               const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>(settings, handler, metrics, tls)) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t Server::openConnections() const { return impl_->shared.admission.held(); }

void Server::run() {
  impl_->accept();
  impl_->trimAfterFloods();
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
    extra.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "net");
      impl_->contexts[i]->run();
    });
  impl_->contexts.front()->run();
  for (auto& t : extra) t.join();
  impl_->shared.workers.join();
  // Every request answered is in the log once the run ends.
  flushRequestLog();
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
