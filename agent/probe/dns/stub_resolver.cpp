#include "probe/dns/stub_resolver.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include "platform/random.h"
#include "probe/dns/address_order.h"
#include "probe/dns/message.h"
#include "probe/dns/system_files.h"
#include "text.h"

namespace netcheck::dns {

namespace {

using Clock = std::chrono::steady_clock;

// Room for any datagram, whatever the payload size the server settled on.
constexpr std::size_t kReceiveBufferSize = 65536;
// At most this many datagrams are taken from one socket per wake-up, so a
// flood cannot keep us past an exchange's deadline.
constexpr int kDatagramsPerWake = 64;

LookupResult failed(std::optional<std::string> error) { return LookupResult{{}, std::move(error)}; }
LookupResult found(std::vector<IpAddress> addresses) { return LookupResult{std::move(addresses), std::nullopt}; }

struct Exchange {
  platform::DatagramSocket socket;
  std::uint16_t id;
  Clock::time_point deadline;
};

struct Question {
  std::uint16_t type;
  std::size_t attempt = 0;       // counts over passes × servers
  bool truncatedRetry = false;   // the open exchange follows a truncated reply
  std::optional<Exchange> exchange;
  bool finished = false;
  int finishedAs = 0;            // 1 for the first question to finish, 2 for the second
  std::optional<std::string> error;
  std::vector<IpAddress> addresses;
  std::string lastEntry;
};

std::string socketPair(const platform::DatagramSocket& socket) {
  return formatSocketAddress(socket.local()) + "->" + formatSocketAddress(socket.remote());
}

class Lookup {
 public:
  Lookup(std::string_view name, std::vector<std::uint8_t> wireName, const StubSettings& settings,
         const DialFunction& dial)
      : name_(name), wireName_(std::move(wireName)), settings_(settings), dial_(dial),
        buffer_(new std::uint8_t[kReceiveBufferSize]) {}

  LookupResult run() {
    questions_[0].type = kTypeA;
    questions_[1].type = kTypeAaaa;
    for (;;) {
      for (Question& q : questions_) startExchange(q);
      std::vector<Question*> open;
      for (Question& q : questions_)
        if (q.exchange) open.push_back(&q);
      if (open.empty()) break;
      waitAndHandle(open);
    }
    return result();
  }

 private:
  std::size_t attemptLimit() const {
    return settings_.servers.size() * static_cast<std::size_t>(std::max(settings_.passes, 0));
  }

  const std::string& entryOf(const Question& q) const {
    return settings_.servers[q.attempt % settings_.servers.size()];
  }

  void finish(Question& q) {
    q.exchange.reset();
    q.finished = true;
    q.finishedAs = ++finishedCount_;
  }

  // The exchange failed for a reason that sends the question on to the next entry.
  void moveOn(Question& q, const std::string& reason) {
    q.error = "lookup " + name_ + " on " + entryOf(q) + ": " + reason;
    q.exchange.reset();
    q.truncatedRetry = false;
    ++q.attempt;
  }

  void endWithError(Question& q, const std::string& reason) {
    q.error = "lookup " + name_ + " on " + entryOf(q) + ": " + reason;
    finish(q);
  }

  // Opens the question's next exchange, moving past entries whose dial or
  // send fails, or finishes the question when no attempt is left.
  void startExchange(Question& q) {
    while (!q.finished && !q.exchange) {
      if (q.attempt >= attemptLimit()) {
        finish(q);
        return;
      }
      const std::string& entry = entryOf(q);
      q.lastEntry = entry;
      const auto deadline = Clock::now() + settings_.exchangeLimit;
      std::array<std::uint8_t, 2> idBytes;
      if (!platform::secureRandom(idBytes)) {
        moveOn(q, "the system gave no random numbers for the query ID");
        continue;
      }
      const std::uint16_t id = static_cast<std::uint16_t>(idBytes[0] << 8 | idBytes[1]);
      auto dialled = dial_(entry, deadline);
      if (auto* failure = std::get_if<std::string>(&dialled)) {
        moveOn(q, *failure);
        continue;
      }
      auto& socket = std::get<platform::DatagramSocket>(dialled);
      const std::vector<std::uint8_t> query = buildQuery(id, wireName_, q.type);
      if (const auto sendError = socket.send(query)) {
        moveOn(q, "write udp " + socketPair(socket) + ": " + *sendError);
        continue;
      }
      q.exchange.emplace(Exchange{std::move(socket), id, deadline});
    }
  }

  void waitAndHandle(const std::vector<Question*>& open) {
    std::vector<platform::DatagramSocket*> sockets;
    auto earliest = Clock::time_point::max();
    for (Question* q : open) {
      sockets.push_back(&q->exchange->socket);
      earliest = std::min(earliest, q->exchange->deadline);
    }
    const std::vector<bool> ready = platform::waitReadable(sockets, earliest);
    for (std::size_t i = 0; i < open.size(); ++i) {
      Question& q = *open[i];
      if (ready[i]) drain(q);
      if (q.exchange && Clock::now() >= q.exchange->deadline)
        moveOn(q, "read udp " + socketPair(q.exchange->socket) + ": i/o timeout");
    }
  }

  void drain(Question& q) {
    for (int n = 0; n < kDatagramsPerWake && q.exchange; ++n) {
      const auto received = q.exchange->socket.receive(std::span(buffer_.get(), kReceiveBufferSize));
      if (received.nothing) return;
      if (received.error) {
        moveOn(q, "read udp " + socketPair(q.exchange->socket) + ": " + *received.error);
        return;
      }
      const auto reply = parseReply(std::span(buffer_.get(), received.size));
      // Anything that is not the reply to our question is ignored, and the
      // wait goes on until the exchange's deadline.
      if (!reply || !answersQuery(*reply, q.exchange->id, wireName_, q.type)) continue;
      handleReply(q, *reply);
    }
  }

  void handleReply(Question& q, const Reply& reply) {
    const Header& h = reply.header;
    if (h.truncated && !q.truncatedRetry) {
      // The full answer would need TCP; our exchanges are UDP only, so we ask
      // once more over UDP and take that reply as it comes.
      q.exchange.reset();
      q.truncatedRetry = true;
      return;
    }
    if (h.rcode == kRcodeNameError) return endWithError(q, "no such host");
    if (h.rcode != kRcodeSuccess) return moveOn(q, "server misbehaving");
    if (!reply.answersReadable) return moveOn(q, "cannot unmarshal DNS message");
    if (reply.answers.empty() && !h.authoritative && !h.recursionAvailable && !reply.hasAdditional)
      return moveOn(q, "lame referral");
    const bool hasAskedType = std::any_of(reply.answers.begin(), reply.answers.end(),
                                          [&](const Record& r) { return r.type == q.type; });
    if (!hasAskedType) return endWithError(q, "no such host");
    // Both address types count, whatever owner they carry: the CNAME chain
    // that led to them is the server's business.
    for (const Record& r : reply.answers)
      if (const auto address = recordAddress(r)) q.addresses.push_back(*address);
    q.error.reset();
    finish(q);
  }

  LookupResult result() const {
    std::array<const Question*, 2> byFinish = {&questions_[0], &questions_[1]};
    std::sort(byFinish.begin(), byFinish.end(),
              [](const Question* a, const Question* b) { return a->finishedAs < b->finishedAs; });
    std::vector<IpAddress> addresses;
    for (const Question* q : byFinish)
      if (!q->error) addresses.insert(addresses.end(), q->addresses.begin(), q->addresses.end());
    if (!addresses.empty()) {
      if (addresses.size() >= 2) addresses = orderDestinationsForThisMachine(addresses);
      return found(std::move(addresses));
    }
    // No address: the error of the question that finished last, or, when
    // both "succeeded" with records we cannot use, no such host.
    for (auto it = byFinish.rbegin(); it != byFinish.rend(); ++it)
      if ((*it)->error) return failed((*it)->error);
    return failed("lookup " + name_ + " on " + byFinish.back()->lastEntry + ": no such host");
  }

  std::string name_;
  std::vector<std::uint8_t> wireName_;
  const StubSettings& settings_;
  const DialFunction& dial_;
  // Not zeroed: each datagram overwrites what it uses.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<Question, 2> questions_;
  int finishedCount_ = 0;
};

}  // namespace

LookupResult lookupAddresses(std::string_view name, const StubSettings& settings, const DialFunction& dial) {
  if (settings.hostsFile) {
    if (const auto text = readWholeFile(*settings.hostsFile)) {
      auto fromHosts = hostsAddresses(*text, name);
      if (!fromHosts.empty()) return found(std::move(fromHosts));
    }
  }
  auto wireName = encodeName(name);
  if (!wireName) return failed("lookup " + std::string(name) + ": no such host");
  if (settings.servers.empty()) return failed("lookup " + std::string(name) + ": no DNS servers to ask");
  return Lookup(name, std::move(*wireName), settings, dial).run();
}

}  // namespace netcheck::dns
