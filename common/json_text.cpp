/*
 * Appends quoted JSON strings to a caller's buffer in two ways. appendJsonString decodes UTF-8 and
 * escapes by code point, while appendJsonBytes works on single bytes and never decodes.
 */
#include "json_text.h"

#include "utf8.h"

namespace netcheck {

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = utf8::decode(text, pos);
    if (!d) {
      out += "\\ufffd";
      // Stepping a single byte lets decoding resume at the very next one, so valid text after a
      // stray byte survives.
      ++pos;
      continue;
    }
    const char32_t c = d->codePoint;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          // Copies the original bytes of the character, so nothing is encoded anew.
          out.append(text.substr(pos, d->length));
        }
    }
    pos += d->length;
  }
  out += '"';
}

void appendJsonBytes(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace netcheck
