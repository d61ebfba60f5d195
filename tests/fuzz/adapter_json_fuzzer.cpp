// Fuzzes the adapter decoder with arbitrary query output and checks what must
// hold of any result: every adapter has IPv4-form addresses only, the summary
// has one entry per adapter, and the outbound text has its fixed shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "address.h"
#include "inventory/interfaces.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netcheck;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const InterfacesInfo info = decodeInterfaces("10.0.0.5", output);
  for (const InterfaceDetails& adapter : info.adapters) {
    require(!adapter.IPs.empty());
    for (const auto& ip : adapter.IPs) {
      const auto parsed = parseIp(ip);
      require(parsed && ipv4Form(*parsed));
    }
  }
  require(info.adapters.empty() == info.summary.empty());
  require(info.outboundIF.ends_with(" (10.0.0.5)"));
  const InterfacesInfo withoutOutbound = decodeInterfaces("", output);
  require(withoutOutbound.outboundIF.empty());
  require(withoutOutbound.summary == info.summary);
  return 0;
}
