#include "server/collection.h"

#include "build_config.h"
#include "server/http_client.h"
#include "server/public_address.h"

namespace netcheck {

std::string getPublicIP(std::string_view baseUrl, std::chrono::milliseconds limit, const ProxySettings& proxy) {
  HttpOutcome outcome = httpExchange(HttpRequest{
      .method = "GET",
      .url = requestUrl(baseUrl, "/api/ip"),
      .body = std::nullopt,
      .contentType = {},
      .limit = limit,
      .proxy = proxy,
  });
  if (!outcome.response || outcome.response->status != 200) return {};
  platform::HttpsBody& body = *outcome.response->body;
  return readPublicAddress([&body](char* buffer, std::size_t size) { return body.read(buffer, size).count; });
}

void submitReport(const ClientData& data, std::string_view baseUrl, std::chrono::milliseconds limit,
                  const ProxySettings& proxy, platform::OutputStream& out) {
  out.write("正在上报至服务器...\n");
  HttpOutcome outcome = httpExchange(HttpRequest{
      .method = "POST",
      .url = requestUrl(baseUrl, "/api/client_submit"),
      .body = toJson(data),
      .contentType = "application/json",
      .limit = limit,
      .proxy = proxy,
  });
  if (!outcome.response) {
    out.write("上报失败: 连接服务器错误 (" + outcome.error + ")\n");
    return;
  }
  if (outcome.response->status == 200) {
    out.write("上报成功！感谢您的配合。\n");
    return;
  }
  const std::string shown = readBodyPrefix(*outcome.response->body, kShownFailureBody);
  out.write("上报失败, 服务端返回异常状态码: " + std::to_string(outcome.response->status) + ", 信息: " + shown + "\n");
}

std::string getPublicIP() { return getPublicIP(NETCHECK_SERVER_URL, kPublicIPLimit, proxySettingsFromEnvironment()); }

void submitReport(const ClientData& data) {
  submitReport(data, NETCHECK_SERVER_URL, kReportLimit, proxySettingsFromEnvironment(), platform::standardOutput());
}

}  // namespace netcheck
