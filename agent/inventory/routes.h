#pragma once
#include <string>

namespace netcheck {

// The IPv4 route table as the system prints it, or "无法获取路由表".
std::string getRoutes();

}  // namespace netcheck
