// The Windows inventory through a stand-in powershell.exe first on PATH:
// exactly the two scripts, and what the adapter query prints reaching the
// decoder and the probe-server choice.
#include "platform/system_inventory.h"

#include <gtest/gtest.h>

#include "course.h"
#include "inventory/interfaces.h"
#include "inventory/routes.h"
#include "platform/windows/wide.h"
#include "support/child_programs.h"

namespace netcheck::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::kPathListSeparator;
using testing_support::ScopedEnvironment;
using testing_support::ScratchFolder;

const std::string kAdapterScript =
    "Get-WmiObject Win32_NetworkAdapterConfiguration | Where-Object {$_.IPEnabled -eq $true} | Select-Object "
    "Description, IPAddress, DNSServerSearchOrder | ConvertTo-Json";
const std::string kRouteScript = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; route print -4";

const std::string kTwoAdapters = "[\r\n    {\r\n        \"Description\":  \"Intel(R) Wi-Fi 6 AX201 160MHz\",\r\n"
                                 "        \"IPAddress\":  [\"10.9.0.5\", \"fe80::1\"],\r\n"
                                 "        \"DNSServerSearchOrder\":  [\"10.9.0.1\"]\r\n    },\r\n    {\r\n"
                                 "        \"Description\":  \"Realtek PCIe GbE Family Controller\",\r\n"
                                 "        \"IPAddress\":  [\"192.0.2.10\"],\r\n"
                                 "        \"DNSServerSearchOrder\":  [\"192.0.2.53\", \"192.0.2.54\"]\r\n    }\r\n]\r\n";

class FakePowerShell : public testing::Test {
 protected:
  // Ours goes first; the system's folders stay behind it, as on a real PATH.
  FakePowerShell()
      : path_("PATH", (scratch_.path() / "bin").string() + kPathListSeparator +
                          testing_support::environmentVariable("PATH").value_or("")),
        echo_("NETCHECK_FAKE_ECHO", std::nullopt),
        exit_("NETCHECK_FAKE_EXIT", std::nullopt) {
    scratch_.installFake("bin", "powershell");
  }
  ScratchFolder scratch_;
  ScopedEnvironment path_, echo_, exit_;
};

TEST_F(FakePowerShell, RunsExactlyTheTwoScripts) {
  ScopedEnvironment echo("NETCHECK_FAKE_ECHO", "1");
  EXPECT_EQ(adapterQueryOutput(30s), std::string("powershell\0-Command\0", 20) + kAdapterScript + '\0');
  EXPECT_EQ(getRoutes(), std::string("powershell\0-Command\0", 20) + kRouteScript + '\0');
}

TEST_F(FakePowerShell, AdapterQueryReachesTheDecoderAndTheProbeServerChoice) {
  ScopedEnvironment adapters("NETCHECK_FAKE_ADAPTERS", scratch_.write("adapters.json", kTwoAdapters).string());
  const InterfacesInfo info = decodeInterfaces("192.0.2.10", adapterQueryOutput(30s));
  ASSERT_EQ(info.adapters.size(), 2u);
  EXPECT_EQ(info.summary,
            "Intel(R) Wi-Fi 6 AX201 160MHz|10.9.0.5|10.9.0.1;Realtek PCIe GbE Family Controller|192.0.2.10|192.0.2.53,192.0.2.54");
  EXPECT_EQ(info.outboundIF, "Realtek PCIe GbE Family Controller (192.0.2.10)");
  EXPECT_EQ(chooseProbeServer(info.adapters, info.outboundIF), "192.0.2.53");
}

TEST_F(FakePowerShell, FailingQueryGivesNoAdaptersAndFailingRouteScriptTheFixedText) {
  ScopedEnvironment adapters("NETCHECK_FAKE_ADAPTERS", scratch_.write("adapters.json", kTwoAdapters).string());
  ScopedEnvironment routes("NETCHECK_FAKE_ROUTES", scratch_.write("routes.txt", "route table\r\n").string());
  EXPECT_EQ(getRoutes(), "route table\r\n");
  ScopedEnvironment status("NETCHECK_FAKE_EXIT", "1");
  EXPECT_EQ(adapterQueryOutput(30s), "");
  EXPECT_EQ(getRoutes(), "无法获取路由表");
}

// What a Windows PowerShell on a Chinese system writes: the console's code
// page, 936 (GBK). Well-formed UTF-8 stays as it is whatever the code page.
TEST(CodePageToUtf8, DecodesTheConsoleCodePageAndKeepsUtf8) {
  const std::string gbkName = "\xd3\xa2\xcc\xd8\xb6\xfb(R) \xd2\xd4\xcc\xab\xcd\xf8\xc1\xac\xbd\xd3 I219-V";
  const std::string utf8Name = "英特尔(R) 以太网连接 I219-V";
  const struct {
    std::string bytes;
    unsigned codePage;
    std::string expected;
  } cases[] = {
      {"{\"Description\":  \"" + gbkName + "\"}\r\n", 936, "{\"Description\":  \"" + utf8Name + "\"}\r\n"},
      {utf8Name, 936, utf8Name},
      {"plain ASCII\r\n", 936, "plain ASCII\r\n"},
      {"", 936, ""},
      {"caf\xe9", 1252, "caf\xc3\xa9"},
      // Output in UTF-8 already (a console set to it) is left to the reader,
      // stray bytes and all.
      {"\xff" + utf8Name, 65001, "\xff" + utf8Name},
  };
  for (const auto& c : cases) EXPECT_EQ(codePageToUtf8(c.bytes, c.codePage), c.expected) << c.bytes;
}

}  // namespace
}  // namespace netcheck::platform
