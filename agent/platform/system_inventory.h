#pragma once
// Where this system's adapter list and route table come from. Windows asks
// PowerShell (WMI for the adapters, `route` for the table); Linux has
// neither, so it answers the adapter query itself, in the same JSON shape,
// and prints the table with `ip`.
#include <chrono>
#include <string>

#include "platform/process.h"

namespace netcheck::platform {

// The adapter query's output: adapters with IP enabled as JSON, one object
// per adapter with "Description", "IPAddress" and "DNSServerSearchOrder";
// nothing at all for no adapter, a bare object for one, an array for
// several. Empty when the query failed or outlived `limit`.
std::string adapterQueryOutput(std::chrono::milliseconds limit);

// The child that prints the IPv4 route table here.
ChildCommand routeTableCommand();

}  // namespace netcheck::platform
