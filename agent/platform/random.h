#pragma once
// The operating system's cryptographically secure random numbers.
#include <cstdint>
#include <span>

namespace netcheck::platform {

// Fills `out`; false when the system could not give them.
bool secureRandom(std::span<std::uint8_t> out);

}  // namespace netcheck::platform
