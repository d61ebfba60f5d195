#include "platform/system_inventory.h"

#include <windows.h>

#include "platform/windows/wide.h"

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

// Windows PowerShell writes redirected output in its console's output code
// page (936 on a Chinese Windows), and the adapter script sets none. The
// child shares our console; without one it gets a new console, which starts
// in the OEM code page.
static unsigned childOutputCodePage() {
  const UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetOEMCP();
}

std::string adapterQueryOutput(std::chrono::milliseconds limit) {
  const std::string output = runChild({"powershell", {"-Command", kAdapterQueryScript}}, limit).output;
  // Adapter descriptions in Chinese would otherwise reach the JSON reader as
  // stray bytes and come out as U+FFFD.
  return codePageToUtf8(output, childOutputCodePage());
}

ChildCommand routeTableCommand() { return {"powershell", {"-Command", kRouteScript}}; }

}  // namespace netcheck::platform
