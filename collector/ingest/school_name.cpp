#include "ingest/school_name.h"

#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>
#include <memory>

namespace collector {
namespace {

bool isBlank(ucs4_t c) { return uc_is_property_white_space(c) || c == 0xFEFF; }

// The length of the UTF-8 sequence at text[i], or 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t i, ucs4_t& c) {
  const int n = u8_mbtoucr(&c, reinterpret_cast<const std::uint8_t*>(text.data() + i), text.size() - i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string_view trimmed(std::string_view text) {
  // From the front: whole characters while they are blank.
  std::size_t start = 0;
  while (start < text.size()) {
    ucs4_t c = 0;
    const std::size_t n = sequenceAt(text, start, c);
    if (n == 0 || !isBlank(c)) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the back: find each character's first byte, then decode it.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4) --begin;
    ucs4_t c = 0;
    const std::size_t n = sequenceAt(text, begin, c);
    if (n == 0 || begin + n != text.size() || !isBlank(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace

std::string cutUtf8(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string schoolKey(std::string_view name) {
  std::string key;
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  // u8_normalize would turn stray bytes into U+FFFD, so that two different
  // broken names would group together; only well-formed text is normalised.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> normal(
      u8_check(bytes, name.size()) ? nullptr : u8_normalize(UNINORM_NFKC, bytes, name.size(), nullptr, &length),
      &std::free);
  if (normal) key.assign(reinterpret_cast<const char*>(normal.get()), length);
  else key.assign(name);  // not UTF-8: nothing to normalise by
  key = std::string(trimmed(key));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return cutUtf8(std::move(key), kMaxSchoolKeyBytes);
}

}  // namespace collector
