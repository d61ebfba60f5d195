// Linux side of the exchange tests: how libcurl is set up (trust from
// SSL_CERT_FILE, HTTP/2, one connection pool) and the name that cannot be
// resolved.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/collection.h"
#include "support/fake_console.h"
#include "support/https_peers.h"

namespace netcheck {

namespace testing_support {

void trustTestCa(const std::string& caPath) { setenv("SSL_CERT_FILE", caPath.c_str(), 1); }

SilentServer::SilentServer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socket_ = fd;
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

}  // namespace testing_support

namespace {

using namespace std::chrono_literals;
using testing_support::httpsPeers;

std::string submit(const std::string& base) {
  testing_support::CapturedOutput out;
  ClientData data;
  data.School = "测试大学";
  submitReport(data, base, kReportLimit, {}, out);
  return out.text();
}

// The $connection numbers nginx logged, one per line.
std::vector<std::string> connections(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

TEST(CurlExchange, TrustComesFromSslCertFile) {
  const auto& peers = httpsPeers();
  const std::string base = peers.base(peers.httpsPort, "plain");
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(getPublicIP(base, 4s, {}), "") << "the test CA is not in the system store";
  const std::string refused = submit(base);
  EXPECT_NE(refused.find("上报失败: 连接服务器错误 (Post \"" + base + "api/client_submit\": "), std::string::npos);
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;

  testing_support::trustTestCa(peers.ca);
  EXPECT_EQ(getPublicIP(base, 4s, {}), "198.51.100.21");

  // A folder of hashed certificates works as well.
  unsetenv("SSL_CERT_FILE");
  const std::string dir = peers.dir + "/certdir";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + peers.ca + "' '" + dir + "/' && openssl rehash '" + dir +
                         "' 2>/dev/null").c_str()),
            0);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  EXPECT_EQ(getPublicIP(base, 4s, {}), "198.51.100.21");
  unsetenv("SSL_CERT_DIR");
  testing_support::trustTestCa(peers.ca);
}

TEST(CurlExchange, OffersHttp2AndHttp11) {
  const auto& peers = httpsPeers();
  EXPECT_EQ(getPublicIP(peers.base(peers.httpsPort, "gz"), 4s, {}), "198.51.100.20");
  EXPECT_EQ(getPublicIP(peers.base(peers.http1Port, "gz"), 4s, {}), "198.51.100.20");
  const std::string log = peers.logOnce("gzip.log", [](const std::string& text) {
    return text.find(" HTTP/2.0 ") != std::string::npos && text.find(" HTTP/1.1 ") != std::string::npos;
  });
  EXPECT_NE(log.find("/gz/api/ip HTTP/2.0 gzip="), std::string::npos) << log;
  EXPECT_NE(log.find("/gz/api/ip HTTP/1.1 gzip="), std::string::npos) << log;
}

TEST(CurlExchange, ReportReusesTheAddressRequestsConnection) {
  const auto& peers = httpsPeers();
  for (const int port : {peers.httpsPort, peers.http1Port}) {
    const std::string base = peers.base(port);
    const std::size_t askedBefore = connections(peers.log("ip.log")).size();
    const std::size_t toldBefore = connections(peers.log("received.log")).size();
    ASSERT_EQ(getPublicIP(base, 4s, {}), "127.0.0.1");
    ASSERT_EQ(submit(base), "正在上报至服务器...\n上报成功！感谢您的配合。\n");
    const auto asked = connections(
        peers.logOnce("ip.log", [&](const std::string& text) { return connections(text).size() > askedBefore; }));
    const auto told = connections(
        peers.logOnce("received.log", [&](const std::string& text) { return connections(text).size() > toldBefore; }));
    ASSERT_FALSE(asked.empty());
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(asked.back(), told.back()) << "port " << port;
  }
}

// Only where nothing but loopback exists (the test command's own network
// namespace): elsewhere the lookup would go to the machine's resolver.
bool isolatedNetwork() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool onlyLoopback = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (std::strcmp(i->ifa_name, "lo") != 0) onlyLoopback = false;
  freeifaddrs(list);
  return onlyLoopback;
}

TEST(CurlExchange, UnresolvableHostGivesTheTransportFailureLine) {
  if (!isolatedNetwork()) GTEST_SKIP() << "needs a network namespace with loopback only (./scripts/test.sh)";
  const std::string base = "https://collector.netcheck.invalid/";
  EXPECT_EQ(getPublicIP(base, 4s, {}), "");
  const std::string out = submit(base);
  const std::string head = "正在上报至服务器...\n上报失败: 连接服务器错误 (Post \"" + base + "api/client_submit\": ";
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_NE(out.find("resolve"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(")\n"));
}

// A resolver that takes the question and never answers: the lookup must not
// hold the exchange past its limit. Needs the loopback-only namespace and a
// mount namespace of this process's own for its resolv.conf.
TEST(CurlExchange, SilentResolverRunsIntoTheLimit) {
  if (!isolatedNetwork()) GTEST_SKIP() << "needs a network namespace with loopback only (./scripts/test.sh)";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a mount namespace here";
  const std::string resolvConf = std::filesystem::temp_directory_path() / "netcheck-silent-resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  ASSERT_EQ(::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string base = "https://collector.netcheck.test/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getPublicIP(base, 1500ms, {}), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 8s) << "the lookup held the exchange past its limit";

  testing_support::CapturedOutput out;
  submitReport(ClientData{}, base, 1500ms, {}, out);
  EXPECT_NE(out.text().find("(Post \"" + base + "api/client_submit\": overall time limit of 1500 ms exceeded"),
            std::string::npos)
      << out.text();
  ::umount("/etc/resolv.conf");
  ::close(dns);
  std::filesystem::remove(resolvConf);
}

}  // namespace
}  // namespace netcheck
