#include "inventory/routes.h"

namespace netcheck {

// PLACEHOLDER: route capture is not built yet; answers as a failed capture.
std::string getRoutes() { return "无法获取路由表"; }

}  // namespace netcheck
