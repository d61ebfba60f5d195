#include "platform/system_inventory.h"

namespace netcheck::platform {

namespace {

// Both scripts are one line of plain ASCII with blanks and no quote or
// backslash, so each travels as one quoted argument.
constexpr char kAdapterQueryScript[] =
    "Get-WmiObject Win32_NetworkAdapterConfiguration | Where-Object {$_.IPEnabled -eq $true} | "
    "Select-Object Description, IPAddress, DNSServerSearchOrder | ConvertTo-Json";
static_assert(sizeof kAdapterQueryScript - 1 == 165);

// The table must reach us as UTF-8 whatever the console's code page is.
constexpr char kRouteScript[] = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; route print -4";
static_assert(sizeof kRouteScript - 1 == 72);

}  // namespace

std::string adapterQueryOutput(std::chrono::milliseconds limit) {
  return runChild({"powershell", {"-Command", kAdapterQueryScript}}, limit).output;
}

ChildCommand routeTableCommand() { return {"powershell", {"-Command", kRouteScript}}; }

}  // namespace netcheck::platform
