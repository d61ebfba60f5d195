#pragma once
// The collector's settings: command-line flags, each with an environment
// variable of the same meaning (the flag wins). Nothing secret is built in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alerts/messages.h"
#include "http/client_address.h"

namespace collector {

// More network threads than this only add contention: the store's writer is
// one thread, and a handful serve tens of thousands of connections.
inline constexpr unsigned kMaxThreads = 64;

struct Settings {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 8443;
  std::string dataDir = "collector-data";
  std::string database;  // empty: DATA_DIR/reports.db
  bool plainHttp = false;  // behind a reverse proxy that ends TLS
  std::string certFile;
  std::string keyFile;
  std::vector<IpNetwork> trustedProxies;
  double ratePerSecond = 20;
  double rateBurst = 200;
  std::size_t maxBodyBytes = 1 << 20;
  std::chrono::milliseconds requestTimeout{20000};
  std::size_t maxConnections = 10000;
  std::size_t maxPerAddress = 64;  // 0: no limit
  // IPv6 clients count per prefix of this length for the limits per client.
  unsigned ipv6GroupPrefix = 64;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::size_t bodyMemory = std::size_t{256} << 20;  // bytes of request bodies held at once
  std::size_t connectionMemory = std::size_t{512} << 20;  // bytes the connections themselves hold at once
  unsigned threads = 2;
  bool groupCommit = true;
  int retentionDays = 0;  // 0: reports are kept for ever
  // The dashboard's login: the token itself (environment), or a file that
  // holds it. Neither set: the dashboard stays off.
  std::string adminToken;
  std::string adminTokenFile;
  std::string webDir = NETCHECK_COLLECTOR_WEB_DIR;  // the dashboard's files
  // The folder of per-carrier prefix lists (cmcc.txt, ...); empty: every
  // public address is 未知.
  std::string carrierPrefixesDir;
  // Change detection and its messages (alerts/).
  std::int64_t alertCheckSeconds = 300;  // 0: no checks
  std::int64_t alertWindowHours = 24;
  std::int64_t alertBaselineDays = 7;
  std::int64_t alertMinReports = 20;
  std::int64_t alertThresholdPoints = 20;
  std::vector<WebhookTarget> alertWebhooks;
  // The address people open the dashboard at, for the messages' links;
  // empty: the address the collector listens on.
  std::string publicUrl;
};

// Either settings to run with, or a text to print and the exit status to end
// with (--help: the usage and 0; a bad flag: the reason and 2).
struct SettingsOutcome {
  std::optional<Settings> settings;
  std::string message;
  int exitStatus = 0;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

SettingsOutcome parseSettings(const std::vector<std::string>& args, const EnvLookup& env);

// Whether a flag ("--port", without "=VALUE") takes the argument after it as
// its value, so a command can tell its own arguments from the flags'.
bool flagTakesValue(const std::string& flag);

// The administrator token from the settings or its file (trailing line
// breaks and blanks dropped); nothing when neither is set. Throws
// std::runtime_error when the file cannot be read or holds no token.
std::optional<std::string> adminTokenOf(const Settings& settings);

// The SQLite file when no database is named.
std::string databaseOf(const Settings& settings);

}  // namespace collector
