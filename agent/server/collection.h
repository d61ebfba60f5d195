#pragma once
// The two exchanges with the collection server.
#include <string>

#include "report.h"

namespace netcheck {

// The public address as the collection server sees it; empty on any failure.
std::string getPublicIP();

// Prints the upload line, sends the report and prints one outcome line.
void submitReport(const ClientData& data);

}  // namespace netcheck
