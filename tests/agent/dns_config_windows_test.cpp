// Where Windows keeps the hosts file, and that our reader finds it there.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dns_config.h"

namespace netcheck {
namespace {

TEST(WindowsDnsConfig, HostsFileLivesUnderTheSystemDirectory) {
  const std::filesystem::path hosts = platform::hostsFilePath();
  const std::string text = hosts.generic_string();
  ASSERT_GE(text.size(), 18u);
  EXPECT_EQ(text.substr(text.size() - 18), "/Drivers/etc/hosts");
  EXPECT_TRUE(std::filesystem::is_regular_file(hosts)) << text;
}

}  // namespace
}  // namespace netcheck
