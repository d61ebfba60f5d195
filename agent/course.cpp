#include "course.h"

#include <unordered_set>

#include "text.h"
#include "utf8.h"

namespace netcheck {

std::string readLine(platform::InputStream& in) {
  static constexpr std::size_t kBufferSize = 4096;
  std::string line;
  char buffer[kBufferSize];
  std::size_t held = 0;  // bytes in the buffer that belong to the line so far
  for (;;) {
    // Like any buffered reader, ask only for the free space: what the buffer
    // takes beyond the line, and so hides from the final wait, is the same
    // however the line arrives.
    const std::ptrdiff_t n = in.read(buffer + held, kBufferSize - held);
    if (n <= 0) break;  // end of input or a read error: keep what we have
    const std::string_view chunk(buffer + held, static_cast<std::size_t>(n));
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(buffer, held + lf + 1);
      return line;
    }
    held += static_cast<std::size_t>(n);
    if (held == kBufferSize) {  // full without a line end: the line goes on
      line.append(buffer, held);
      held = 0;
    }
  }
  line.append(buffer, held);
  return line;
}

void finalWait(platform::InputStream& in) {
  for (;;) {
    char bytes[4];
    if (in.read(bytes, 1) != 1) return;
    const unsigned char lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t have = 1;
    // Pull in the rest of a multi-byte character so that U+3000 and friends
    // count as the white space they are.
    while (have < need) {
      if (in.read(bytes + have, 1) != 1) return;
      if ((static_cast<unsigned char>(bytes[have]) & 0xC0) != 0x80) return;
      ++have;
    }
    const auto decoded = utf8::decode(std::string_view(bytes, have), 0);
    if (!decoded || decoded->length != have) return;
    if (decoded->codePoint == '\n' || !utf8::isWhiteSpace(decoded->codePoint)) return;
  }
}

std::string schoolNameFrom(std::string_view line) {
  const std::string_view trimmed = utf8::trimWhiteSpace(line);
  return trimmed.empty() ? std::string("未知学校") : std::string(trimmed);
}

std::vector<std::string> mergeDnsServers(const std::vector<InterfaceDetails>& adapters) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& adapter : adapters)
    for (const auto& server : adapter.DNS)
      if (!server.empty() && seen.insert(server).second) unique.push_back(server);
  return unique;
}

std::string chooseProbeServer(const std::vector<InterfaceDetails>& adapters, std::string_view outboundIF) {
  // Adapter names may hold " (" themselves; only the last one starts the address.
  const std::size_t cut = outboundIF.rfind(" (");
  const std::string_view name = cut == std::string_view::npos ? outboundIF : outboundIF.substr(0, cut);
  for (const auto& adapter : adapters)
    if (adapter.Name == name && !adapter.DNS.empty()) return adapter.DNS.front();
  return {};
}

int runCourse(const Collectors& collectors, const std::string& probeDomain,
              platform::InputStream& in, platform::OutputStream& out) {
  out.write("=====================================\n");
  out.write("    网络环境连通性与 DNS 自检工具\n");
  out.write("=====================================\n");
  out.write("请输入您的学校名称 (按回车确认): ");

  const std::string schoolName = schoolNameFrom(readLine(in));

  out.write("正在收集网络信息，请稍候...\n");

  const InterfacesInfo interfaces = collectors.getInterfacesInfo();
  const std::string outIP = collectors.getOutboundIP();
  const std::vector<std::string> uniqueDNS = mergeDnsServers(interfaces.adapters);
  const std::string outboundDNS = chooseProbeServer(interfaces.adapters, interfaces.outboundIF);
  const std::string publicIP = collectors.getPublicIP();
  const std::string configuredDNS = join(uniqueDNS, ", ");
  const std::string routes = collectors.getRoutes();
  const std::string c4Result = collectors.resolveDomainWithDNS(probeDomain, outboundDNS);

  const ClientData data{
      .School = schoolName,
      .LocalIP = outIP,
      .PublicIP = publicIP,
      .ConfiguredDNS = configuredDNS,
      .InterfacesInfo = interfaces.summary,
      .Routes = routes,
      .OutboundIF = interfaces.outboundIF,
      .C4Result = c4Result,
  };

  std::string summary = "\n";
  summary += "学校名称:      " + data.School + "\n";
  summary += "本地配置 IP:      " + data.OutboundIF + "\n";
  summary += "NAT出口 IP:       " + data.PublicIP + "\n";
  summary += "DNS拨测多线域名" + probeDomain + "结果:  " + data.C4Result + "\n";
  summary += "DNS配置信息:\n";
  for (const auto& adapter : interfaces.adapters) {
    summary += "  > " + adapter.Name + "\n";
    summary += "    IP:  " + join(adapter.IPs, ", ") + "\n";
    summary += "    DNS: " + join(adapter.DNS, ", ") + "\n";
  }
  summary += "\n";
  summary += "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";
  out.write(summary);

  collectors.submitReport(data);

  out.write("按回车键退出...\n");
  finalWait(in);
  return 0;
}

}  // namespace netcheck
