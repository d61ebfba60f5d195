#pragma once
#include <chrono>
#include <string>

#include "platform/process.h"

namespace netcheck {

// The IPv4 route table as the system prints it, or "无法获取路由表".
std::string getRoutes();

// The table as `command` prints it, byte for byte; "无法获取路由表" when the
// child fails in any way, its output unused.
std::string getRoutes(const platform::ChildCommand& command, std::chrono::milliseconds limit);

}  // namespace netcheck
