#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace netcheck::platform {

bool secureRandom(std::span<std::uint8_t> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace netcheck::platform
