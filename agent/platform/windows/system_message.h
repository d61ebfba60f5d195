#pragma once
// The system's own text for a Windows or Winsock error code.
#include <string>

namespace netcheck::platform {

// UTF-8, without the trailing line break and full stop that Windows adds;
// "error N" when the system has no text for the code.
std::string systemMessage(unsigned long code);

}  // namespace netcheck::platform
