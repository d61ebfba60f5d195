// The public-address reader over arbitrary answer bodies, handed out in
// uneven pieces the way a network delivers them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/public_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string whole = netcheck::readPublicAddress(body);

  // The same bytes in pieces of 1, 2, 3, ... bytes must give the same answer.
  std::size_t pos = 0, piece = 1;
  const std::string pieces = netcheck::readPublicAddress([&](char* buffer, std::size_t want) -> std::ptrdiff_t {
    std::size_t n = piece++ % 7 + 1;
    if (n > want) n = want;
    if (n > body.size() - pos) n = body.size() - pos;
    body.copy(buffer, n, pos);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  });
  if (whole != pieces) __builtin_trap();
  return 0;
}
