#include "inventory/routes.h"

#include "platform/system_inventory.h"

namespace netcheck {

std::string getRoutes(const platform::ChildCommand& command, std::chrono::milliseconds limit) {
  platform::ChildResult result = platform::runChild(command, limit);
  if (!result.ok()) return "无法获取路由表";
  return std::move(result.output);
}

std::string getRoutes() { return getRoutes(platform::routeTableCommand(), platform::kChildTimeLimit); }

}  // namespace netcheck
