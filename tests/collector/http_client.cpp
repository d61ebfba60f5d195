#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace collector::test {

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

HttpAnswer Connection::read(int waitMs, bool skipInterim) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto headEnd = pending_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      HttpAnswer answer;
      answer.head = pending_.substr(0, headEnd);
      answer.status = std::stoi(answer.head.substr(9, 3));
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        const auto at = answer.head.find(name);
        if (at != std::string::npos) length = std::stoul(answer.head.substr(at + std::char_traits<char>::length(name)));
      }
      if (pending_.size() >= headEnd + 4 + length) {
        answer.body = pending_.substr(headEnd + 4, length);
        pending_.erase(0, headEnd + 4 + length);
        // An interim 100 Continue is not the answer.
        if (answer.status == 100 && skipInterim) continue;
        return answer;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Connection::closedByPeer(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string postRequest(const std::string& body, const std::string& contentType, const std::string& extraHeaders) {
  return "POST /api/client_submit HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

HttpAnswer exchange(std::uint16_t port, const std::string& request) {
  Connection c(port);
  c.send(request);
  return c.read();
}

HttpAnswer post(std::uint16_t port, const std::string& body, const std::string& extraHeaders) {
  return exchange(port, postRequest(body, "application/json", extraHeaders));
}

// Sends the request and reads until the server closes the connection.
static std::string exchangeToEnd(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return raw;
}

// One request with "Connection: close", read to the end; a chunked body is
// put back together, and one that lacks its last chunk leaves status 0.
FetchAnswer fetch(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& headers) {
  const std::string raw = exchangeToEnd(port, method + " " + target +
                                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                                  "Content-Length: 0\r\n" +
                                                  headers + "\r\n");
  FetchAnswer a;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.head = raw.substr(0, headEnd);
  std::string rest = raw.substr(headEnd + 4);
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::size_t pos = 0;
    for (;;) {
      const auto lineEnd = rest.find("\r\n", pos);
      if (lineEnd == std::string::npos) return a;
      const std::size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0) break;
      a.body += rest.substr(lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
    }
  } else {
    a.body = rest;
  }
  a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

}  // namespace collector::test
