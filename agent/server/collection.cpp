#include "server/collection.h"

#include "build_config.h"
#include "platform/console.h"

namespace netcheck {

// PLACEHOLDER: the HTTPS client is not built yet. Both exchanges answer as a
// transport failure would.
std::string getPublicIP() { return {}; }

void submitReport(const ClientData&) {
  auto& out = platform::standardOutput();
  out.write("正在上报至服务器...\n");
  std::string base = NETCHECK_SERVER_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.write("上报失败: 连接服务器错误 (Post \"" + base + "/api/client_submit\": HTTPS client not built yet)\n");
}

}  // namespace netcheck
