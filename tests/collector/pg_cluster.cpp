#include "pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace collector::test {
namespace {

const char* const kBin = "/usr/lib/postgresql/15/bin";

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::string PgCluster::run(const std::string& command) const {
  // The folder names come from mkdtemp and the port is a number: nothing
  // here needs quoting beyond what is written.
  const std::string asUser = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  const std::string full = asUser + command + " >>" + dir_ + "/commands.log 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::ifstream log(dir_ + "/commands.log"), serverLog(dir_ + "/server.log");
    std::stringstream text;
    text << log.rdbuf() << serverLog.rdbuf();
    throw std::runtime_error("failed: " + command + "\n" + text.str());
  }
  return {};
}

PgCluster::PgCluster() {
  char templ[] = "/tmp/collector-pg-XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres user (install the postgresql package)");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  port_ = freePort();
  run(std::string(kBin) + "/initdb -D " + dir_ + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync");
  start();
  url_ = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

void PgCluster::start() {
  run(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o '-c listen_addresses=127.0.0.1 -p " +
      std::to_string(port_) + " -k " + dir_ + "' start");
}

void PgCluster::stop() { run(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data -m fast -w stop"); }

void PgCluster::crash() { run(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop"); }

void PgCluster::configure(const std::string& line) {
  std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app) << line << "\n";
  run(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data reload");
}

PgCluster::~PgCluster() {
  try {
    run(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop");
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PgCluster::newDatabase(const std::string& name) {
  const auto at = url_.rfind('/');
  const std::string port = url_.substr(url_.rfind(':') + 1, at - url_.rfind(':') - 1);
  run(std::string(kBin) + "/createdb -h 127.0.0.1 -p " + port + " -U postgres " + name);
  return url_.substr(0, at + 1) + name;
}

}  // namespace collector::test
