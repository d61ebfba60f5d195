// Where Windows keeps the hosts file, and that our reader finds it there.
#include <gtest/gtest.h>

#include "platform/dns_config.h"
#include "text.h"

namespace netcheck {
namespace {

TEST(WindowsDnsConfig, HostsFileLivesUnderTheSystemDirectory) {
  const std::string hosts = platform::hostsFilePath();
  ASSERT_GE(hosts.size(), 18u);
  EXPECT_EQ(hosts.substr(hosts.size() - 18), "/Drivers/etc/hosts");
  EXPECT_TRUE(readWholeFile(hosts).has_value()) << hosts;
}

}  // namespace
}  // namespace netcheck
