/*
 * Looks a name up through Windows' own resolver and returns its addresses or one line of error
 * text. systemLookup screens the name and starts Winsock, then callGetAddrInfo turns the system's
 * linked list into plain addresses. The numeric code it hands back picks the outcome.
 */
#include "platform/system_resolver.h"

#include <chrono>

#include "platform/windows/system_message.h"
#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace netcheck::platform {

namespace {

// DNS status codes that GetAddrInfoW can pass through (winerror.h).
constexpr int kDnsNameError = 9003;    // DNS_ERROR_RCODE_NAME_ERROR
constexpr int kDnsNoRecords = 9501;    // DNS_INFO_NO_RECORDS

struct Attempt {
  int code = 0;
  std::vector<IpAddress> addresses;
};

Attempt callGetAddrInfo(const std::wstring& name) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the list from repeating an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  Attempt attempt;
  attempt.code = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (attempt.code != 0) return attempt;
  for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next)
    if (const auto address = fromSockaddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen)))
      attempt.addresses.push_back(address->ip);
  ::FreeAddrInfoW(list);
  return attempt;
}

}  // namespace

SystemLookup systemLookup(std::string_view name) {
  const std::string prefix = "lookup " + std::string(name) + ": ";
  // GetAddrInfoW stops at the first NUL, so without this check only the part of the name before it
  // would be looked up.
  if (name.find('\0') != std::string_view::npos) return SystemLookup{{}, prefix + "no such host"};
  if (!ensureWinsock()) return SystemLookup{{}, prefix + "getaddrinfow: WSAStartup failed"};
  const std::wstring wide = toWide(name);
  const auto start = std::chrono::steady_clock::now();
  Attempt attempt = callGetAddrInfo(wide);
  // One retry, and only after a quick temporary failure: one that took 1 second is tried again,
  // one that took 6 goes straight to the switch.
  if (attempt.code == WSATRY_AGAIN && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    attempt = callGetAddrInfo(wide);
  switch (attempt.code) {
    case 0:
      return SystemLookup{std::move(attempt.addresses), std::nullopt};
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case kDnsNameError:
    case kDnsNoRecords:
      return SystemLookup{{}, prefix + "no such host"};
    default:
      return SystemLookup{{}, prefix + "getaddrinfow: " + systemMessage(static_cast<unsigned long>(attempt.code))};
  }
}

}  // namespace netcheck::platform
