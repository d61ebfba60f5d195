#pragma once
// resolv.conf, read far enough to list its servers. The agent's inventory
// (which shows them as written) and its DNS probe (which asks them) share
// this one reader, so both see the same servers.
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The values of the "nameserver" lines, in order, as written. A "#" or ";"
// starts a comment wherever it stands on a line; fields are separated by
// blanks and tabs; a line needs the keyword and a value; further fields are
// ignored.
std::vector<std::string> resolvConfNameservers(std::string_view text);

}  // namespace netcheck
