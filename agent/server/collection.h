#pragma once
// The two exchanges with the collection server.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "report.h"
#include "server/proxy.h"

namespace netcheck {

// The public address as the collection server sees it; empty on any failure.
std::string getPublicIP();

// Prints the upload line, sends the report and prints one outcome line.
void submitReport(const ClientData& data);

// What the two above are made of, with everything they fix as parameters.
inline constexpr std::chrono::milliseconds kPublicIPLimit{5000};
inline constexpr std::chrono::milliseconds kReportLimit{60000};
// Of a refused report's answer, this much is shown; the rest is read and dropped.
inline constexpr std::size_t kShownFailureBody = 64 * 1024;

std::string getPublicIP(std::string_view baseUrl, std::chrono::milliseconds limit, const ProxySettings& proxy);

void submitReport(const ClientData& data, std::string_view baseUrl, std::chrono::milliseconds limit,
                  const ProxySettings& proxy, platform::OutputStream& out);

}  // namespace netcheck
