// The stub resolver against a real authoritative server: knotd from a
// config in a temporary folder, in the foreground on a free loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/posix/sockaddr.h"
#include "probe/dns/stub_resolver.h"
#include "probe/resolve.h"

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// A port free for both UDP and TCP on 127.0.0.1 (knotd listens on both).
std::uint16_t freePort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address;
    socklen_t len = platform::toSockaddr({IpAddress::v4(127, 0, 0, 1), 0}, address);
    ::bind(udp, reinterpret_cast<sockaddr*>(&address), len);
    len = sizeof address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &len);
    const std::uint16_t port = platform::fromSockaddr(reinterpret_cast<sockaddr*>(&address), len)->port;
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    len = platform::toSockaddr({IpAddress::v4(127, 0, 0, 1), port}, address);
    const bool tcpFree = ::bind(tcp, reinterpret_cast<sockaddr*>(&address), len) == 0;
    ::close(tcp);
    ::close(udp);
    if (tcpFree) return port;
  }
  return 0;
}

class Knot : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/knotd", X_OK) != 0) GTEST_SKIP() << "knotd is not installed";
    dir_ = fs::temp_directory_path() / ("netcheck-knot-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(fs::path(NETCHECK_SOURCE_DIR) / "tests/data/knot/netcheck.test.zone", dir_ / "netcheck.test.zone",
                  fs::copy_options::overwrite_existing);
    port_ = freePort();
    std::ofstream(dir_ / "knot.conf")
        << "server:\n  rundir: \"" << dir_.string() << "\"\n  listen: 127.0.0.1@" << port_ << "\n"
        << "log:\n  - target: stderr\n    any: error\n"
        << "database:\n  storage: \"" << dir_.string() << "\"\n"
        << "template:\n  - id: default\n    storage: \"" << dir_.string() << "\"\n"
        << "zone:\n  - domain: netcheck.test\n    file: netcheck.test.zone\n"
        // No file behind this zone: knotd answers SERVFAIL for it.
        << "  - domain: broken.test\n    file: broken.test.zone\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Should this test process die, knotd goes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string config = (dir_ / "knot.conf").string();
      ::execl("/usr/sbin/knotd", "knotd", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the zone answers.
    for (int i = 0; i < 100; ++i) {
      if (lookup("both.netcheck.test", 100).error == std::nullopt) return;
      ::usleep(50'000);
    }
    FAIL() << "knotd did not answer on port " << port_;
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static ProbeSettings settings(int limitMs = 2000) {
    ProbeSettings s;
    s.port = port_;
    s.stub.servers = {"192.0.2.53:53"};
    s.stub.exchangeLimit = std::chrono::milliseconds(limitMs);
    return s;
  }

  static dns::LookupResult lookup(std::string_view name, int limitMs = 2000) {
    const ProbeSettings s = settings(limitMs);
    const dns::DialFunction dial = [&](std::string_view, platform::Deadline deadline) {
      return dialProbeServer("127.0.0.1", s.port, deadline, s.dialLimit);
    };
    return dns::lookupAddresses(name, s.stub, dial);
  }

  static std::vector<std::string> sortedTexts(const std::vector<IpAddress>& ips) {
    std::vector<std::string> out;
    for (const IpAddress& ip : ips) out.push_back(formatIp(ip));
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline fs::path dir_;
  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(Knot, AddressesOfBothFamilies) {
  const auto result = lookup("both.netcheck.test");
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(sortedTexts(result.addresses), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  EXPECT_EQ(resolveThroughServer("both.netcheck.test", "127.0.0.1", settings()), "192.0.2.10 (未知)");
}

TEST_F(Knot, SeveralAddressRecords) {
  const auto result = lookup("multi.netcheck.test");
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(sortedTexts(result.addresses),
            (std::vector<std::string>{"112.0.0.139", "218.0.0.189", "221.0.0.130"}));
  // knotd keeps its records in canonical order, and the result keeps the server's order.
  EXPECT_EQ(resolveThroughServer("multi.netcheck.test", "127.0.0.1", settings()),
            "112.0.0.139 (移动), 218.0.0.189 (电信), 221.0.0.130 (联通)");
}

TEST_F(Knot, AliasIsFollowedByTheServerNotByUs) {
  const auto result = lookup("ALIAS.netcheck.test.");
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(sortedTexts(result.addresses), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
}

TEST_F(Knot, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case c : {Case{"nothere.netcheck.test", "no such host"},     // NXDOMAIN
                       Case{"txtonly.netcheck.test", "no such host"},     // NODATA
                       Case{"www.broken.test", "server misbehaving"},     // SERVFAIL
                       Case{"www.elsewhere.test", "server misbehaving"}}) {  // REFUSED
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveThroughServer(c.name, "127.0.0.1", settings()),
              std::string("解析失败: lookup ") + c.name + " on 192.0.2.53:53: " + c.reason);
  }
}

}  // namespace
}  // namespace netcheck
