#pragma once
// A deliberately plain HTTP/1.1 client over a POSIX socket: the tests need to
// send exactly the bytes they mean, broken ones included.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace collector::test {

struct HttpAnswer {
  int status = 0;  // 0: the connection closed without an answer
  std::string body;
  std::string head;  // status line and headers
};

class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes);
  // Reads one answer; gives status 0 when the peer closed first or nothing
  // arrived within the wait.
  HttpAnswer read(int waitMs = 10000, bool skipInterim = true);
  // True when the server has closed the connection (reads EOF) within waitMs.
  bool closedByPeer(int waitMs);

 private:
  int fd_ = -1;
  std::string pending_;
};

std::string postRequest(const std::string& body, const std::string& contentType = "application/json",
                        const std::string& extraHeaders = "");

// One request on a fresh connection.
HttpAnswer exchange(std::uint16_t port, const std::string& request);
HttpAnswer post(std::uint16_t port, const std::string& body, const std::string& extraHeaders = "");

struct FetchAnswer {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};

// One request with "Connection: close", read to the end; a chunked body is
// put back together, and one that lacks its last chunk leaves status 0.
FetchAnswer fetch(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& headers = "");

}  // namespace collector::test
