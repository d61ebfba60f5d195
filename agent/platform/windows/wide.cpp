/*
 * Converts text between UTF-8, UTF-16 and Windows code pages. toWide cleans its input before the
 * system converts it, toUtf8 joins surrogates by hand, and codePageToUtf8 goes through UTF-16 and
 * ends in toUtf8.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include "utf8.h"

namespace netcheck::platform {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const std::string clean = utf8::sanitize(utf8);
  // This call only measures; the next one fills a buffer of exactly that many units.
  const int n = MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i keeps the low half
      // from being read again as a stray.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8::append(out, c);
  }
  return out;
}

std::string codePageToUtf8(std::string_view bytes, unsigned codePage) {
  if (bytes.empty() || codePage == CP_UTF8) return std::string(bytes);
  bool wellFormed = true;
  // One malformed sequence anywhere sends the whole string, not just that part, through the code
  // page.
  for (std::size_t pos = 0; pos < bytes.size() && wellFormed;) {
    const auto decoded = utf8::decode(bytes, pos);
    wellFormed = decoded.has_value();
    if (decoded) pos += decoded->length;
  }
  if (wellFormed) return std::string(bytes);
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::string(bytes);  // a code page the system lacks
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), n);
  return toUtf8(wide);
}

}  // namespace netcheck::platform
