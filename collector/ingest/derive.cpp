#include "ingest/derive.h"

#include <array>
#include <optional>

#include "address.h"

namespace collector {

namespace {

constexpr std::string_view kFailurePrefix = "解析失败: ";

// Where a failure text came from. The system resolver's texts read
// "lookup NAME: REASON"; the agent's own resolver, which it uses only with a
// probe server, writes "lookup NAME on ENTRY: REASON", or "lookup NAME: no
// DNS servers to ask" when it had no server list.
enum class FailureSource { System, Stub, Unrecognised };

struct Failure {
  FailureSource source = FailureSource::Unrecognised;
  std::string_view reason;
};

Failure readFailure(std::string_view error) {
  constexpr std::string_view lookup = "lookup ";
  if (!error.starts_with(lookup)) return {FailureSource::Unrecognised, error};
  const std::string_view rest = error.substr(lookup.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return {FailureSource::Unrecognised, error};
  const std::size_t on = rest.find(" on ");
  if (on != std::string_view::npos && on < colon) {
    // The entry ("10.0.0.1:53", "[::1]:53") holds no ": ", so the first one
    // after " on " ends it.
    const std::size_t end = rest.find(": ", on);
    return {FailureSource::Stub, rest.substr(end + 2)};
  }
  const std::string_view reason = rest.substr(colon + 2);
  if (reason == "no DNS servers to ask") return {FailureSource::Stub, reason};
  return {FailureSource::System, reason};
}

// "HOST:PORT" or "[HOST]:PORT" to HOST.
std::string_view hostOf(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return target;
  std::string_view host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The server that the agent's resolver really sent to, where the reason
// names it: "read udp LOCAL->PEER: ...", "write udp LOCAL->PEER: ...",
// "dial udp TARGET: ..." or "dial udp: address TARGET: ...". The ENTRY after
// " on " is not it: that is the system's server list entry, which the agent
// redirects to its probe server.
std::optional<std::string> peerOf(std::string_view reason) {
  std::string_view target;
  if (reason.starts_with("read udp ") || reason.starts_with("write udp ")) {
    const std::size_t arrow = reason.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;
    target = reason.substr(arrow + 2);
  } else if (reason.starts_with("dial udp: address ")) {
    target = reason.substr(std::string_view("dial udp: address ").size());
  } else if (reason.starts_with("dial udp ")) {
    target = reason.substr(std::string_view("dial udp ").size());
  } else {
    return std::nullopt;
  }
  const std::size_t end = target.find(": ");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(hostOf(target.substr(0, end)));
}

bool isAdapterAddressList(std::string_view ips) {
  if (ips.empty()) return false;
  while (true) {
    const std::size_t comma = ips.find(',');
    const auto ip = netcheck::parseIp(ips.substr(0, comma));
    if (!ip || !netcheck::ipv4Form(*ip)) return false;
    if (comma == std::string_view::npos) return true;
    ips.remove_prefix(comma + 1);
  }
}

// The agent's choice from the adapter summary: entries "NAME|IPS|DNS" joined
// by ";". Nothing in the summary is escaped, so a name may hold "|" or ";";
// an entry is therefore recognised by the outbound name itself, followed by
// an address list that the agent could have written. The first DNS server
// is the text up to the first "," (the summary cannot show a "," inside one).
// An empty DNS field stands for an adapter without DNS servers, which the
// agent passes over; an adapter whose only server is the empty text looks
// the same and is read the same way.
std::optional<std::string> serverFromSummary(std::string_view summary, std::string_view outboundIf) {
  const std::size_t cut = outboundIf.rfind(" (");
  const std::string_view name = cut == std::string_view::npos ? outboundIf : outboundIf.substr(0, cut);
  for (std::size_t start = 0; start <= summary.size();) {
    const std::string_view entry = summary.substr(start);
    if (entry.starts_with(name) && entry.substr(name.size()).starts_with("|")) {
      const std::string_view afterName = entry.substr(name.size() + 1);
      const std::size_t bar = afterName.find('|');
      if (bar != std::string_view::npos && isAdapterAddressList(afterName.substr(0, bar))) {
        const std::string_view dns = afterName.substr(bar + 1);
        const std::string_view first = dns.substr(0, dns.find_first_of(",;"));
        const bool noServers = dns.empty() || dns.front() == ';';
        if (!noServers) return std::string(first);
      }
    }
    const std::size_t next = summary.find(';', start);
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return std::nullopt;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isKnownCarrier(std::string_view label) {
  for (const auto& list : netcheck::kCarrierLists)
    if (list.label == label) return true;
  return false;
}

}  // namespace

std::string_view outcomeName(ProbeOutcomeKind kind) {
  switch (kind) {
    case ProbeOutcomeKind::Ok: return "ok";
    case ProbeOutcomeKind::Timeout: return "timeout";
    case ProbeOutcomeKind::Refused: return "refused";
    case ProbeOutcomeKind::NxDomain: return "nxdomain";
    case ProbeOutcomeKind::ServFail: return "servfail";
    case ProbeOutcomeKind::Other: break;
  }
  return "other";
}

std::string_view egressMatchName(EgressMatch match) {
  switch (match) {
    case EgressMatch::Yes: return "yes";
    case EgressMatch::No: return "no";
    case EgressMatch::Unknown: break;
  }
  return "unknown";
}

std::string_view publicCarrier(const netcheck::CarrierPrefixes& prefixes, std::string_view publicIp) {
  return prefixes.label(publicIp);
}

std::string probeServer(std::string_view interfacesInfo, std::string_view outboundIf, std::string_view c4Result) {
  std::optional<Failure> failure;
  if (c4Result.starts_with(kFailurePrefix)) failure = readFailure(c4Result.substr(kFailurePrefix.size()));
  // Only the system resolver writes its own texts, whatever the summary says.
  if (failure && failure->source == FailureSource::System) return std::string(kSystemResolver);
  if (const auto server = serverFromSummary(interfacesInfo, outboundIf); server && !server->empty()) return *server;
  if (failure && failure->source == FailureSource::Stub) {
    // The agent did have a server, the summary just does not show it.
    if (auto peer = peerOf(failure->reason)) return *peer;
    return std::string(kUnknownServer);
  }
  return std::string(kSystemResolver);
}

ProbeOutcomeKind probeOutcome(std::string_view c4Result) {
  if (!c4Result.starts_with(kFailurePrefix))
    return parseProbeResult(c4Result).answers.empty() ? ProbeOutcomeKind::Other : ProbeOutcomeKind::Ok;
  const std::string error = asciiLower(c4Result.substr(kFailurePrefix.size()));
  if (error.ends_with("i/o timeout")) return ProbeOutcomeKind::Timeout;
  // Linux writes "connection refused"; Windows' own texts for WSAECONNREFUSED
  // and WSAECONNRESET are "...actively refused it" and "...forcibly closed by
  // the remote host", or their Chinese forms on a Chinese system.
  static constexpr std::array<std::string_view, 6> refusals = {
      "connection refused", "connection reset", "actively refused", "forcibly closed", "积极拒绝", "强迫关闭"};
  for (const std::string_view phrase : refusals)
    if (error.find(phrase) != std::string::npos) return ProbeOutcomeKind::Refused;
  if (error.ends_with(": no such host")) return ProbeOutcomeKind::NxDomain;
  if (error.ends_with(": server misbehaving")) return ProbeOutcomeKind::ServFail;
  return ProbeOutcomeKind::Other;
}

EgressMatch egressMatch(const ProbeOutcome& probe, std::string_view publicCarrier) {
  if (probe.failed || !isKnownCarrier(publicCarrier)) return EgressMatch::Unknown;
  bool anyKnown = false;
  for (const ProbeAnswer& answer : probe.answers) {
    if (answer.carrier == publicCarrier) return EgressMatch::Yes;
    anyKnown = anyKnown || isKnownCarrier(answer.carrier);
  }
  return anyKnown ? EgressMatch::No : EgressMatch::Unknown;
}

DerivedFields deriveFields(const ReportFields& report, const netcheck::CarrierPrefixes& prefixes) {
  constexpr std::size_t publicIp = 2, interfacesInfo = 4, outboundIf = 6, c4Result = 7;
  static_assert(netcheck::kReportKeys[publicIp] == "public_ip" && netcheck::kReportKeys[interfacesInfo] == "interfaces_info" &&
                netcheck::kReportKeys[outboundIf] == "outbound_if" && netcheck::kReportKeys[c4Result] == "c4_result");
  DerivedFields derived;
  derived.publicCarrier = std::string(publicCarrier(prefixes, report.values[publicIp]));
  derived.probeServer = probeServer(report.values[interfacesInfo], report.values[outboundIf], report.values[c4Result]);
  derived.probeOutcome = probeOutcome(report.values[c4Result]);
  derived.egressMatch = egressMatch(report.probe, derived.publicCarrier);
  return derived;
}

}  // namespace collector
