#include "inventory/outbound.h"

#include "platform/udp.h"

namespace netcheck {

std::string getOutboundIP() {
  const auto local = platform::udpLocalAddressFor({IpAddress::v4(8, 8, 8, 8), 53});
  if (!local || !ipv4Form(local->ip)) return {};
  return formatIp(local->ip);
}

}  // namespace netcheck
