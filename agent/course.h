#pragma once
// The program's one fixed course: banner, school prompt, the collectors in
// their order, the console summary, the submission and the final wait.
#include <functional>
#include <string>

#include "inventory/interfaces.h"
#include "platform/console.h"
#include "report.h"

namespace netcheck {

// Every collector the course calls, so tests can drive the whole course with
// fixed results. systemCollectors() gives the real ones.
struct Collectors {
  std::function<InterfacesInfo()> getInterfacesInfo;
  std::function<std::string()> getOutboundIP;
  std::function<std::string()> getPublicIP;
  std::function<std::string()> getRoutes;
  std::function<std::string(const std::string& domain, const std::string& dnsServer)> resolveDomainWithDNS;
  std::function<void(const ClientData&)> submitReport;
};

Collectors systemCollectors();

// Runs the whole course once and returns the process exit status (always 0).
int runCourse(const Collectors& collectors, const std::string& probeDomain,
              platform::InputStream& in, platform::OutputStream& out);

// One line through a 4096-byte buffered reader: everything up to and
// including the first line feed, or to the end of input. Whatever the
// buffer took in beyond the line is dropped with it.
std::string readLine(platform::InputStream& in);

// The final wait: reads the stream itself, one character at a time, skipping
// white space other than the line feed; ends at a line feed, the end of
// input, a read error or the first other character.
void finalWait(platform::InputStream& in);

// The school name from the typed line: trimmed, "未知学校" when nothing is left.
std::string schoolNameFrom(std::string_view line);

// DNS servers of all adapters without empty texts and repeats, in order of
// first occurrence.
std::vector<std::string> mergeDnsServers(const std::vector<InterfaceDetails>& adapters);

// The first DNS server of the first adapter named like the outbound adapter
// text's name part (everything before its last " (") that has one.
std::string chooseProbeServer(const std::vector<InterfaceDetails>& adapters, std::string_view outboundIF);

}  // namespace netcheck
