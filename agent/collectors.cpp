#include "course.h"
#include "inventory/interfaces.h"
#include "inventory/outbound.h"
#include "inventory/routes.h"
#include "probe/resolve.h"
#include "server/collection.h"

namespace netcheck {

Collectors systemCollectors() {
  return Collectors{
      .getInterfacesInfo = [] { return getInterfacesInfo(); },
      .getOutboundIP = [] { return getOutboundIP(); },
      .getPublicIP = [] { return getPublicIP(); },
      .getRoutes = [] { return getRoutes(); },
      .resolveDomainWithDNS = [](const std::string& domain,
                                 const std::string& server) { return resolveDomainWithDNS(domain, server); },
      .submitReport = [](const ClientData& data) { submitReport(data); },
  };
}

}  // namespace netcheck
