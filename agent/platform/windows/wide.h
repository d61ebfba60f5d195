#pragma once
// UTF-8 <-> UTF-16 for the Windows API. Stray UTF-8 bytes become U+FFFD;
// unpaired surrogates from the system become U+FFFD too.
#include <string>
#include <string_view>

namespace netcheck::platform {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// Bytes written in the code page `codePage`, as UTF-8. Bytes that are
// well-formed UTF-8 already (plain ASCII among them) are kept as they are;
// anything else is decoded from the code page.
std::string codePageToUtf8(std::string_view bytes, unsigned codePage);

}  // namespace netcheck::platform
