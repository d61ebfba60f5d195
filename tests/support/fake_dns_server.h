#pragma once
// A DNS server played in-process on 127.0.0.1 (a free port): every query it
// receives is kept, and a handler decides which datagrams go back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/datagram.h"

namespace netcheck::testing_support {

using Bytes = std::vector<std::uint8_t>;

struct FakeReply {
  Bytes datagram;
  bool fromOtherPort = false;  // sent from a second socket, as a spoofer would
};

class FakeDnsServer {
 public:
  using Handler = std::function<std::vector<FakeReply>(const Bytes& query, int queryNumber)>;

  explicit FakeDnsServer(Handler handler);
  ~FakeDnsServer();

  std::uint16_t port() const { return port_; }
  std::vector<Bytes> queries() const;

 private:
  void serve();

  Handler handler_;
  platform::DatagramSocket socket_;
  platform::DatagramSocket other_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Bytes> queries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A small builder of replies to a given query.
struct ReplyRecord {
  std::uint16_t type;
  Bytes data;
  Bytes owner = {0xC0, 0x0C};  // a pointer to the question name
  std::uint16_t recordClass = 1;
};

struct ReplySpec {
  std::uint8_t rcode = 0;
  bool authoritative = true;
  bool recursionAvailable = true;
  bool truncated = false;
  int idDelta = 0;  // nonzero: an ID that is not the query's
  std::vector<ReplyRecord> answers;
  std::vector<ReplyRecord> additional;
};

Bytes makeReply(const Bytes& query, const ReplySpec& spec);
ReplyRecord aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
ReplyRecord aaaaRecord(std::string_view text);
std::uint16_t queryType(const Bytes& query);

}  // namespace netcheck::testing_support
