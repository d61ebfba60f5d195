#pragma once
// The loopback HTTPS peers of tests/e2e/https_peers.sh, as the exchange
// tests see them. Under the script's "run" (the Windows suite) they come from
// the environment; otherwise the first call starts them for this process.
#include <functional>
#include <memory>
#include <string>

namespace netcheck::testing_support {

struct HttpsPeers {
  int httpsPort = 0;  // nginx, HTTP/2 and HTTP/1.1 offered
  int http1Port = 0;  // the same server, HTTP/1.1 only
  int roguePort = 0;  // a certificate from a CA nobody trusts
  int plainPort = 0;  // plain HTTP
  int proxyPort = 0;  // tinyproxy
  int authProxyPort = 0;  // tinyproxy asking for the login netcheck:s3cret-pw
  int socksPort = 0;  // microsocks, a SOCKS5 proxy
  std::string dir;    // where the peers keep their logs
  std::string ca;     // the test CA, PEM
  // A name for this machine that is not loopback to the proxy policy, so
  // requests to it go through the proxy: 0.0.0.0, or a name the test's
  // hosts file gives (NETCHECK_TEST_PROXIED_HOST).
  std::string proxiedHost = "0.0.0.0";

  // "https://localhost:PORT/PREFIX/" (no prefix: "https://localhost:PORT/").
  std::string base(int port, const std::string& prefix = "") const;
  // The text of one of the peers' log files (received.log, gzip.log, ...).
  std::string log(const std::string& name) const;
  // The same once `done` holds for it, or as it stands after 5 s: nginx
  // writes a request's line only after the answer has gone out.
  std::string logOnce(const std::string& name, const std::function<bool(const std::string&)>& done) const;
  std::string logWith(const std::string& name, const std::string& needle) const;
};

const HttpsPeers& httpsPeers();

// Makes the test CA trusted by this process's HTTPS client. Defined per
// platform, beside that platform's tests.
void trustTestCa(const std::string& caPath);

// A TCP listener on 127.0.0.1 whose connections are accepted by the system
// and never answered. Defined per platform.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  long long socket_ = -1;
  int port_ = 0;
};

// How many times `needle` occurs in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);

}  // namespace netcheck::testing_support
