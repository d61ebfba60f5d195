// Any datagram through the reply reader and the checks the resolver makes
// on it. Crashes, leaks and reads out of bounds are what the sanitizers catch.
#include <cstddef>
#include <cstdint>
#include <span>

#include "probe/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto name = netcheck::dns::encodeName("probe.netcheck.test").value();
  const auto reply = netcheck::dns::parseReply(std::span(data, size));
  if (!reply) return 0;
  // Take the ID from the datagram itself so the matching runs to its end.
  for (const std::uint16_t type : {netcheck::dns::kTypeA, netcheck::dns::kTypeAaaa})
    (void)netcheck::dns::answersQuery(*reply, reply->header.id, name, type);
  for (const auto& record : reply->answers) (void)netcheck::dns::recordAddress(record);
  return 0;
}
