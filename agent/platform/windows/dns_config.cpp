#include "platform/dns_config.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace netcheck::platform {

std::string hostsFilePath() {
  wchar_t directory[MAX_PATH];
  const UINT n = GetSystemDirectoryW(directory, MAX_PATH);
  const std::wstring system = n > 0 && n < MAX_PATH ? std::wstring(directory, n) : std::wstring(L"C:\\Windows\\System32");
  return toUtf8(system + L"/Drivers/etc/hosts");
}

SystemDnsFacts systemDnsFacts() {
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The adapter list can grow between the sizing call and the real one.
  for (int tries = 0; tries < 4 && status == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.assign(size, 0);
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  SystemDnsFacts facts;
  if (status != NO_ERROR) return facts;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    AdapterDns entry;
    entry.up = adapter->OperStatus == IfOperStatusUp;
    entry.hasGateway = adapter->FirstGatewayAddress != nullptr;
    for (auto* dns = adapter->FirstDnsServerAddress; dns; dns = dns->Next)
      if (const auto address = fromSockaddr(dns->Address.lpSockaddr, dns->Address.iSockaddrLength))
        entry.servers.push_back(address->ip);
    facts.adapters.push_back(std::move(entry));
  }
  return facts;
}

}  // namespace netcheck::platform
