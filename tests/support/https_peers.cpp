#include "support/https_peers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace netcheck::testing_support {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Peers started by this process, stopped when it ends.
struct OwnPeers {
  std::string dir;
  ~OwnPeers() {
    if (dir.empty()) return;
    const std::string script = std::string(NETCHECK_SOURCE_DIR) + "/tests/e2e/https_peers.sh";
    std::system(("bash '" + script + "' stop '" + dir + "'").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

HttpsPeers load() {
  std::map<std::string, std::string> values;
  if (!environment("NETCHECK_TEST_HTTPS_PORT").empty()) {
    for (const char* key : {"NETCHECK_TEST_HTTPS_PORT", "NETCHECK_TEST_HTTP1_PORT", "NETCHECK_TEST_ROGUE_PORT",
                            "NETCHECK_TEST_PLAIN_PORT", "NETCHECK_TEST_PROXY_PORT", "NETCHECK_TEST_AUTH_PROXY_PORT", "NETCHECK_TEST_SOCKS_PORT", "NETCHECK_TEST_PEER_DIR",
                            "NETCHECK_TEST_CA"})
      values[key] = environment(key);
  } else {
    static OwnPeers own;
    own.dir = (std::filesystem::temp_directory_path() / ("netcheck-peers-" + std::to_string(std::random_device{}()))).string();
    std::filesystem::create_directories(own.dir);
    const std::string script = std::string(NETCHECK_SOURCE_DIR) + "/tests/e2e/https_peers.sh";
    if (std::system(("bash '" + script + "' start '" + own.dir + "'").c_str()) != 0)
      throw std::runtime_error("cannot start the HTTPS peers (nginx, tinyproxy, openssl)");
    values = readEnvFile(own.dir + "/env");
  }
  // Windows programs under Wine see the peers' folder through drive Z:.
  const std::string prefix = environment("NETCHECK_TEST_PATH_PREFIX");
  HttpsPeers peers;
  peers.httpsPort = std::atoi(values["NETCHECK_TEST_HTTPS_PORT"].c_str());
  peers.http1Port = std::atoi(values["NETCHECK_TEST_HTTP1_PORT"].c_str());
  peers.roguePort = std::atoi(values["NETCHECK_TEST_ROGUE_PORT"].c_str());
  peers.plainPort = std::atoi(values["NETCHECK_TEST_PLAIN_PORT"].c_str());
  peers.proxyPort = std::atoi(values["NETCHECK_TEST_PROXY_PORT"].c_str());
  peers.authProxyPort = std::atoi(values["NETCHECK_TEST_AUTH_PROXY_PORT"].c_str());
  peers.socksPort = std::atoi(values["NETCHECK_TEST_SOCKS_PORT"].c_str());
  peers.dir = prefix + values["NETCHECK_TEST_PEER_DIR"];
  peers.ca = prefix + values["NETCHECK_TEST_CA"];
  if (const std::string host = environment("NETCHECK_TEST_PROXIED_HOST"); !host.empty()) peers.proxiedHost = host;
  if (peers.httpsPort == 0) throw std::runtime_error("the HTTPS peers gave no ports");
  trustTestCa(peers.ca);
  return peers;
}

}  // namespace

std::string HttpsPeers::base(int port, const std::string& prefix) const {
  std::string url = "https://localhost:" + std::to_string(port) + "/";
  if (!prefix.empty()) url += prefix + "/";
  return url;
}

std::string HttpsPeers::log(const std::string& name) const {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HttpsPeers::logOnce(const std::string& name, const std::function<bool(const std::string&)>& done) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string text = log(name);
    if (done(text) || std::chrono::steady_clock::now() >= until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HttpsPeers::logWith(const std::string& name, const std::string& needle) const {
  return logOnce(name, [&](const std::string& text) { return text.find(needle) != std::string::npos; });
}

const HttpsPeers& httpsPeers() {
  static const HttpsPeers peers = load();
  return peers;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace netcheck::testing_support
