#include "inventory/interfaces.h"

#include "inventory/outbound.h"

namespace netcheck {

// PLACEHOLDER: the adapter query is not built yet. This answers as the real
// inventory does when the query fails: no adapters, an empty summary, and
// the default name with the outbound address when that is known.
InterfacesInfo getInterfacesInfo() {
  InterfacesInfo info;
  const std::string outboundIP = getOutboundIP();
  if (!outboundIP.empty()) info.outboundIF = "未知 (" + outboundIP + ")";
  return info;
}

}  // namespace netcheck
