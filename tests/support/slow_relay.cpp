/*
 * Listens on a loopback port chosen by the system and joins each accepted client to its own
 * connection to the target port. The constructor sets up the listener and starts a thread running
 * serve(), which owns all connection pairs. Client bytes are forwarded as they are read, while
 * server bytes queue per pair and leave in timed pieces. The destructor sets the atomic stop flag,
 * the only state both threads change after start-up, and waits for the loop to end.
 */
#include "support/slow_relay.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace netcheck::testing_support {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { ::closesocket(s); }
int pollSockets(pollfd* fds, std::size_t n, int ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), ms); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
int pollSockets(pollfd* fds, std::size_t n, int ms) { return ::poll(fds, n, ms); }
#endif

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  return addr;
}

}  // namespace

SlowRelay::SlowRelay(int targetPort, std::size_t piece, std::chrono::milliseconds pause)
    : targetPort_(targetPort), piece_(piece), pause_(pause) {
#ifdef _WIN32
  platform::ensureWinsock();
#endif
  const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Port 0 lets the system pick a free port; getsockname then writes the real one into addr for
  // port().
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (s == kNoSocket || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  listener_ = static_cast<long long>(s);
  port_ = ntohs(addr.sin_port);
  // Started last because serve() reads listener_ from the new thread.
  thread_ = std::thread([this] { serve(); });
}

SlowRelay::~SlowRelay() {
  stopping_ = true;
  // Join before closing, since serve() polls and accepts on the listener until it returns.
  thread_.join();
  closeSocket(static_cast<Socket>(listener_));
}

// One thread for everything: it polls the listener and every connection
// pair, with a short timeout so that it notices when the test is done.
void SlowRelay::serve() {
  struct Pair {
    Socket client, server;
    std::vector<char> toClient;  // the server's bytes not yet handed on
    std::chrono::steady_clock::time_point nextPiece;
  };
  std::vector<Pair> pairs;
  const Socket listener = static_cast<Socket>(listener_);
  char buffer[16384];
  while (!stopping_) {
    // Slot 0 is the listener and pair i takes slots 1 + 2i and 2 + 2i, so pair 1 sits in slots 3
    // and 4.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    // Queued pieces do not wake the poll, so on quiet sockets a pause under 20 ms stretches to
    // about 20 ms.
    pollSockets(fds.data(), fds.size(), 20);
    const std::size_t polled = pairs.size();  // a pair accepted now waits for the next poll
    if (fds[0].revents & POLLIN) {
      const Socket client = ::accept(listener, nullptr, nullptr);
      if (client != kNoSocket) {
        const Socket server = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const sockaddr_in target = loopback(targetPort_);
        if (server != kNoSocket && ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
          pairs.push_back({client, server, {}, std::chrono::steady_clock::now() + pause_});
        else
          closeSocket(client), closeSocket(server);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      bool closed = false;
      // The client's bytes go on at once.
      if (fds[1 + 2 * i].revents) {
        const int n = static_cast<int>(::recv(p.client, buffer, sizeof buffer, 0));
        if (n <= 0 || ::send(p.server, buffer, n, 0) != n) closed = true;
      }
      if (fds[2 + 2 * i].revents) {
        const int n = static_cast<int>(::recv(p.server, buffer, sizeof buffer, 0));
        // With bytes still queued, the server's end of stream is ignored; a later round reads it
        // again and closes the pair once the queue is empty.
        if (n <= 0) closed = p.toClient.empty();
        else p.toClient.insert(p.toClient.end(), buffer, buffer + n);
      }
      // The server's bytes, a piece at a time.
      if (!p.toClient.empty() && now >= p.nextPiece) {
        // With a piece of 100 and 250 bytes queued, successive sends carry 100, 100 and 50. A
        // piece of 0 would never drain the queue.
        const int n = static_cast<int>(std::min(piece_, p.toClient.size()));
        if (::send(p.client, p.toClient.data(), n, 0) != n) closed = true;
        p.toClient.erase(p.toClient.begin(), p.toClient.begin() + n);
        // Counted from this round, not the missed due time, so a late round causes no burst.
        p.nextPiece = now + pause_;
      }
      if (closed) {
        closeSocket(p.client);
        closeSocket(p.server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        break;  // the poll list no longer matches; poll again
      }
    }
  }
  for (const Pair& p : pairs) closeSocket(p.client), closeSocket(p.server);
}

}  // namespace netcheck::testing_support
