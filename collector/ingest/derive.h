#pragma once
// What the collector works out from one report beyond its eight members:
// the carrier of the public address, the DNS server the probe used, why the
// probe failed, and whether DNS and traffic leave through the same carrier.
// Pure functions of the report's texts, so the answers can be recomputed for
// stored reports whenever the prefix lists change.
#include <string>
#include <string_view>

#include "carrier_prefixes.h"
#include "ingest/report_body.h"

namespace collector {

// probe_server when the agent asked the operating system's resolver.
inline constexpr std::string_view kSystemResolver = "system";
// probe_server when the agent asked a server of its own choice but the
// report does not say which.
inline constexpr std::string_view kUnknownServer = "unknown";

enum class ProbeOutcomeKind { Ok, Timeout, Refused, NxDomain, ServFail, Other };
enum class EgressMatch { Yes, No, Unknown };

std::string_view outcomeName(ProbeOutcomeKind kind);  // "ok", "timeout", ...
std::string_view egressMatchName(EgressMatch match);  // "yes", "no", "unknown"

// The label of public_ip by the prefix lists; "未知" when it is no address.
std::string_view publicCarrier(const netcheck::CarrierPrefixes& prefixes, std::string_view publicIp);

// The DNS server the probe went to, from interfaces_info ("NAME|IPS|DNS;..."),
// outbound_if ("NAME (ADDRESS)") and c4_result, by the agent's own rule: the
// first DNS server of the first adapter named like outbound_if's name part
// (everything before its last " (") that lists any. A failure text can say
// more: the system resolver's texts carry no server, and the stub
// resolver's name the server it actually sent to.
std::string probeServer(std::string_view interfacesInfo, std::string_view outboundIf, std::string_view c4Result);

ProbeOutcomeKind probeOutcome(std::string_view c4Result);

// Yes when some answer's carrier is the public address's carrier; Unknown
// when the probe failed, the public carrier is 未知 or no answer has a known
// carrier.
EgressMatch egressMatch(const ProbeOutcome& probe, std::string_view publicCarrier);

struct DerivedFields {
  std::string publicCarrier;
  std::string probeServer;
  ProbeOutcomeKind probeOutcome = ProbeOutcomeKind::Other;
  EgressMatch egressMatch = EgressMatch::Unknown;
};

DerivedFields deriveFields(const ReportFields& report, const netcheck::CarrierPrefixes& prefixes);

}  // namespace collector
