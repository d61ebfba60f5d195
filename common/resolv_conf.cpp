/*
 * Walks the text line by line, cuts comments, splits off up to two fields and collects the second
 * where the first is exactly "nameserver".
 */
#include "resolv_conf.h"

namespace netcheck {

namespace {

// Counting '\r' as blank keeps it out of the server value when lines end in CRLF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> resolvConfNameservers(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    line = line.substr(0, line.find_first_of("#;"));
    std::string_view fields[2];
    std::size_t count = 0, pos = 0;
    while (count < 2 && pos < line.size()) {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && !isBlank(line[pos])) ++pos;
      // Blanks at the end of a line leave an empty field, which is not counted.
      if (pos > start) fields[count++] = line.substr(start, pos - start);
    }
    if (count == 2 && fields[0] == "nameserver") servers.emplace_back(fields[1]);
  }
  return servers;
}

}  // namespace netcheck
