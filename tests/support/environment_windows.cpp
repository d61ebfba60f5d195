#include <windows.h>

#include "platform/windows/wide.h"
#include "support/child_programs.h"

namespace netcheck::testing_support {

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wideName = platform::toWide(name);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
  return platform::toUtf8(value);
}

void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(platform::toWide(name).c_str(), value ? platform::toWide(*value).c_str() : nullptr);
}

}  // namespace netcheck::testing_support
