#pragma once
// UTF-8 <-> UTF-16 for the Windows API. Stray UTF-8 bytes become U+FFFD;
// unpaired surrogates from the system become U+FFFD too.
#include <string>
#include <string_view>

namespace netcheck::platform {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

}  // namespace netcheck::platform
