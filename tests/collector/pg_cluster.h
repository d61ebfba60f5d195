#pragma once
// A throwaway PostgreSQL cluster on loopback for one test process: made with
// initdb in a temporary folder, listening on a free port and a socket in that
// folder, run as the postgres user when we are root (the server refuses to
// run as root), and removed again at the end.
#include <string>

namespace collector::test {

class PgCluster {
 public:
  PgCluster();  // throws std::runtime_error with the server's log when it cannot start
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& url() const { return url_; }
  // A fresh, empty database in this cluster, by URL.
  std::string newDatabase(const std::string& name);

  // An outage: the server stops (fast shutdown) and comes back on the same port.
  void stop();
  void start();
  // A crash: every server process is killed at once, and WAL that was not
  // yet written out is lost; start() then recovers from what is on disk.
  void crash();
  // A line of postgresql.conf ("name = value"), in force at once.
  void configure(const std::string& line);

 private:
  std::string dir_;
  std::string url_;
  int port_ = 0;
  std::string run(const std::string& command) const;
};

}  // namespace collector::test
