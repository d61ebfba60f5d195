#pragma once
// The collector's commands besides serving: import and relabel.
#include <memory>
#include <string>
#include <vector>

#include "carrier_prefixes.h"
#include "settings.h"

namespace collector {

// The prefix lists --carrier-prefixes names, read once at start: a line that
// does not parse stops the start with its file and line, rather than
// labelling addresses wrongly for as long as the collector runs.
std::shared_ptr<const netcheck::CarrierPrefixes> carrierPrefixesOf(const Settings& settings);

// PostgreSQL's messages run over several lines; a start-up error is one.
std::string oneLine(std::string text);

// `import` with the arguments after it: FILE and flags in any order. Exit
// status 0 when every line went in or was there already, 1 when a line was
// refused or the store failed, 2 for a usage mistake.
int importCommand(const std::vector<std::string>& args);

// `relabel` with the settings its flags gave.
int relabelCommand(const Settings& settings);

}  // namespace collector
