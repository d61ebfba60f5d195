#include "support/fake_dns_server.h"

#include <chrono>
#include <stdexcept>

#include "address.h"
#include "probe/dns/message.h"

namespace netcheck::testing_support {

namespace {

platform::DatagramSocket bindLoopback() {
  auto bound = platform::DatagramSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
  if (auto* error = std::get_if<std::string>(&bound)) throw std::runtime_error("fake DNS server: " + *error);
  return std::move(std::get<platform::DatagramSocket>(bound));
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The end of the question in one of our queries: header, name, type, class.
std::size_t questionEnd(const Bytes& query) {
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += 1 + query[at];
  return at + 1 + 4;
}

void putRecord(Bytes& out, const ReplyRecord& r) {
  out.insert(out.end(), r.owner.begin(), r.owner.end());
  put16(out, r.type);
  put16(out, r.recordClass);
  put16(out, 0);
  put16(out, 60);
  put16(out, static_cast<std::uint16_t>(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
}

}  // namespace

FakeDnsServer::FakeDnsServer(Handler handler)
    : handler_(std::move(handler)), socket_(bindLoopback()), other_(bindLoopback()) {
  port_ = socket_.local().port;
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  thread_.join();
}

std::vector<Bytes> FakeDnsServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeDnsServer::serve() {
  Bytes buffer(65536);
  platform::DatagramSocket* sockets[] = {&socket_};
  while (!stop_) {
    platform::waitReadable(sockets, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    while (const auto got = socket_.receiveFrom(buffer)) {
      const Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->first));
      int number;
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
        number = static_cast<int>(queries_.size());
      }
      for (const FakeReply& reply : handler_(query, number))
        (reply.fromOtherPort ? other_ : socket_).sendTo(reply.datagram, got->second);
    }
  }
}

Bytes makeReply(const Bytes& query, const ReplySpec& spec) {
  Bytes out;
  const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8 | query[1]) + spec.idDelta);
  put16(out, id);
  std::uint16_t flags = 0x8000 | 0x0100 | spec.rcode;
  if (spec.authoritative) flags |= 0x0400;
  if (spec.truncated) flags |= 0x0200;
  if (spec.recursionAvailable) flags |= 0x0080;
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(spec.answers.size()));
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(spec.additional.size()));
  const std::size_t end = questionEnd(query);
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end));
  for (const auto& r : spec.answers) putRecord(out, r);
  for (const auto& r : spec.additional) putRecord(out, r);
  return out;
}

ReplyRecord aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {dns::kTypeA, {a, b, c, d}};
}

ReplyRecord aaaaRecord(std::string_view text) {
  const IpAddress ip = parseIp(text).value();
  return {dns::kTypeAaaa, Bytes(ip.bytes.begin(), ip.bytes.end())};
}

std::uint16_t queryType(const Bytes& query) {
  const std::size_t end = questionEnd(query);
  return static_cast<std::uint16_t>(query[end - 4] << 8 | query[end - 3]);
}

}  // namespace netcheck::testing_support
