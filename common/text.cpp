/*
 * Helpers for hex, ASCII case, joining and reading files, independent of each other except that
 * the prefix test builds on the case-blind comparison. Failures of bytesOfHex and readWholeFile
 * come back as nullopt, which keeps them apart from a valid empty result.
 */
#include "text.h"

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

namespace netcheck {

namespace {

// C stdio rather than iostreams: the Windows executable then carries no
// locale machinery, which would be a third of its size.
std::FILE* openForReading(const std::string& path) {
#ifdef _WIN32
  // The first call only measures and the second one converts. The length is passed explicitly, so
  // n counts no terminator; the wstring supplies its own.
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0 && !path.empty()) return nullptr;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  return _wfopen(wide.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type matters: a negative char would shift to a negative index into kDigits.
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
  // Two digits make a byte, so an odd count cannot be valid. Empty text passes and gives an empty
  // string.
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so one part stands alone and an empty
    // list gives an empty string.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  // The unique_ptr closes the file on every return path, and does not call fclose when opening
  // failed.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(openForReading(path), &std::fclose);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) text.append(chunk, got);
  // fread returns 0 at the end of the file and on an error alike; without this test a partial read
  // would pass for the whole file.
  if (std::ferror(in.get())) return std::nullopt;
  return text;
}

}  // namespace netcheck
