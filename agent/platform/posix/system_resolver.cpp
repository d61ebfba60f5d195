#include "platform/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/posix/sockaddr.h"

namespace netcheck::platform {

namespace {

struct Attempt {
  int code = 0;
  int savedErrno = 0;
  std::vector<IpAddress> addresses;
};

Attempt callGetaddrinfo(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Attempt attempt;
  attempt.code = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  attempt.savedErrno = errno;
  if (attempt.code != 0) return attempt;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next)
    if (const auto address = fromSockaddr(ai->ai_addr, ai->ai_addrlen)) attempt.addresses.push_back(address->ip);
  ::freeaddrinfo(list);
  return attempt;
}

}  // namespace

SystemLookup systemLookup(std::string_view name) {
  const std::string prefix = "lookup " + std::string(name) + ": ";
  // A C string would end at the first NUL and look up some other name.
  if (name.find('\0') != std::string_view::npos) return SystemLookup{{}, prefix + "no such host"};
  const auto start = std::chrono::steady_clock::now();
  Attempt attempt = callGetaddrinfo(std::string(name));
  if (attempt.code == EAI_AGAIN && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    attempt = callGetaddrinfo(std::string(name));
  switch (attempt.code) {
    case 0:
      return SystemLookup{std::move(attempt.addresses), std::nullopt};
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return SystemLookup{{}, prefix + "no such host"};
    case EAI_SYSTEM:
      return SystemLookup{{}, prefix + "getaddrinfo: " + std::strerror(attempt.savedErrno)};
    default:
      return SystemLookup{{}, prefix + "getaddrinfo: " + ::gai_strerror(attempt.code)};
  }
}

}  // namespace netcheck::platform
