/*
 * Decodes, encodes, trims and repairs UTF-8, with decode as the one judge of what is well formed.
 * Both trimWhiteSpace and sanitize walk their text through it, moving on by the decoded length on
 * success and by one byte on failure. That way neither can stall, and a good character right after
 * a bad byte is still seen. No state is kept between calls.
 */
#include "utf8.h"

namespace netcheck::utf8 {

namespace {
bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto at = [&](std::size_t i) -> unsigned char { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  // Second-byte ranges per lead byte (Unicode Table 3-7).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t length = 0;
  if (inRange(b0, 0xC2, 0xDF)) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, lo = 0xA0;
  } else if (inRange(b0, 0xE1, 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4, lo = 0x90;
  } else if (inRange(b0, 0xF1, 0xF3)) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // The length test must come first, as at(1) would otherwise read past a cut-off sequence: E2 82
  // at the end of the text leaves 2 bytes against a length of 3.
  if (left < length || !inRange(at(1), lo, hi)) return std::nullopt;
  for (std::size_t i = 2; i < length; ++i)
    if (!inRange(at(i), 0x80, 0xBF)) return std::nullopt;
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  // Each later byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (at(i) & 0x3F);
  return Decoded{cp, length};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view text) {
  // begin at text.size() means that no character has been kept yet. A text of white space alone
  // leaves it there with end at 0, which gives the empty view.
  std::size_t begin = text.size(), end = 0, pos = 0;
  while (pos < text.size()) {
    const auto d = decode(text, pos);
    const std::size_t len = d ? d->length : 1;
    if (!d || !isWhiteSpace(d->codePoint)) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string sanitize(std::string_view text) {
  std::string out;
  // Only a first guess at the size: a stray byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto d = decode(text, pos)) {
      out.append(text.substr(pos, d->length));
      pos += d->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

}  // namespace netcheck::utf8
