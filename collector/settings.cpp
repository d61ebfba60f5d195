#include "settings.h"

#include "store/database_url.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace collector {
namespace {

using Setter = std::function<std::optional<std::string>(Settings&, const std::string&)>;

struct Option {
  const char* flag;     // "--port"
  const char* env;      // "NETCHECK_COLLECTOR_PORT"
  const char* argName;  // nullptr for a switch
  std::string help;
  Setter set;
};

template <typename T>
std::optional<T> number(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> setSwitch(bool& target, const std::string& value) {
  if (value == "1" || value == "true" || value == "yes" || value == "on") target = true;
  else if (value == "0" || value == "false" || value == "no" || value == "off") target = false;
  else return "expects true or false";
  return std::nullopt;
}

template <typename T>
Setter positive(T Settings::*field) {
  return [field](Settings& s, const std::string& v) -> std::optional<std::string> {
    const auto n = number<T>(v);
    if (!n || *n <= 0) return "expects a positive number";
    s.*field = *n;
    return std::nullopt;
  };
}

const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"--listen", "NETCHECK_COLLECTOR_LISTEN", "ADDR", "address to listen on (default 127.0.0.1)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (!canonicalAddress(v)) return "expects an IP address";
         s.listenAddress = v;
         return std::nullopt;
       }},
      {"--port", "NETCHECK_COLLECTOR_PORT", "PORT", "TCP port (default 8443; 0 picks a free one)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::uint16_t>(v);
         if (!n) return "expects a port number";
         s.port = *n;
         return std::nullopt;
       }},
      {"--data-dir", "NETCHECK_COLLECTOR_DATA_DIR", "DIR",
       "folder for the SQLite database and the generated certificate (default collector-data)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "expects a folder";
         s.dataDir = v;
         return std::nullopt;
       }},
      {"--database", "NETCHECK_COLLECTOR_DATABASE", "DB",
       "SQLite file path, or a postgresql:// URL (default DATA_DIR/reports.db)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "expects a file path or a postgresql:// URL";
         // The value itself is never repeated: it may hold a password.
         if (auto why = refusedDatabaseValue(v)) return "the value " + *why;
         s.database = v;
         return std::nullopt;
       }},
      {"--plain-http", "NETCHECK_COLLECTOR_PLAIN_HTTP", nullptr,
       "serve plain HTTP, for use behind a reverse proxy that ends TLS",
       [](Settings& s, const std::string& v) { return setSwitch(s.plainHttp, v); }},
      {"--cert", "NETCHECK_COLLECTOR_CERT", "FILE",
       "TLS certificate chain (PEM); without --cert and --key a self-signed pair for localhost is made in DATA_DIR",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.certFile = v;
         return std::nullopt;
       }},
      {"--key", "NETCHECK_COLLECTOR_KEY", "FILE", "TLS private key (PEM)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.keyFile = v;
         return std::nullopt;
       }},
      {"--trusted-proxy", "NETCHECK_COLLECTOR_TRUSTED_PROXIES", "CIDR[,CIDR...]",
       "reverse proxies whose X-Forwarded-For is believed (default: none)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         std::size_t start = 0;
         while (start <= v.size()) {
           const auto comma = v.find(',', start);
           const auto item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           const auto net = parseNetwork(item);
           if (!net) return "'" + item + "' is no address or CIDR range";
           s.trustedProxies.push_back(*net);
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
         return std::nullopt;
       }},
      {"--rate", "NETCHECK_COLLECTOR_RATE", "N",
       "requests per second allowed per client address, 0 for no limit (default 20)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         char* end = nullptr;
         const double n = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !std::isfinite(n) || n < 0) return "expects a number of at least 0";
         s.ratePerSecond = n;
         return std::nullopt;
       }},
      {"--burst", "NETCHECK_COLLECTOR_BURST", "N", "requests a client may send at once (default 200)",
       positive(&Settings::rateBurst)},
      {"--max-body", "NETCHECK_COLLECTOR_MAX_BODY", "BYTES", "largest report body (default 1048576)",
       positive(&Settings::maxBodyBytes)},
      {"--request-timeout", "NETCHECK_COLLECTOR_REQUEST_TIMEOUT_MS", "MS",
       "time for a client to send a whole request, for an idle connection, and for a reader to take\n"
       "      the next part of an answer (default 20000)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<long>(v);
         if (!n || *n <= 0) return "expects a positive number of milliseconds";
         s.requestTimeout = std::chrono::milliseconds(*n);
         return std::nullopt;
       }},
      {"--max-connections", "NETCHECK_COLLECTOR_MAX_CONNECTIONS", "N",
       "open connections at most; at the cap the connection that has done least makes room\n"
       "      (default 10000)",
       positive(&Settings::maxConnections)},
      {"--max-per-address", "NETCHECK_COLLECTOR_MAX_PER_ADDRESS", "N",
       "open connections per client address, 0 for no limit (default 64); at the limit the address's\n"
       "      own least busy connection makes room",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::size_t>(v);
         if (!n) return "expects a number of at least 0";
         s.maxPerAddress = *n;
         return std::nullopt;
       }},
      {"--ipv6-group-prefix", "NETCHECK_COLLECTOR_IPV6_GROUP_PREFIX", "BITS",
       "IPv6 clients share the limits per client address with their whole prefix of this length\n"
       "      (default 64: one home network; 128: each address on its own)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<unsigned>(v);
         if (!n || *n < 1 || *n > 128) return "expects a prefix length from 1 to 128";
         s.ipv6GroupPrefix = *n;
         return std::nullopt;
       }},
      {"--handshake-timeout", "NETCHECK_COLLECTOR_HANDSHAKE_TIMEOUT_MS", "MS",
       "time for a client to complete the TLS handshake (default 10000)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<long>(v);
         if (!n || *n <= 0) return "expects a positive number of milliseconds";
         s.handshakeTimeout = std::chrono::milliseconds(*n);
         return std::nullopt;
       }},
      {"--body-memory", "NETCHECK_COLLECTOR_BODY_MEMORY", "BYTES",
       "request bodies held in memory at once, in bytes; past it new bodies are answered 503\n"
       "      (default 268435456)",
       positive(&Settings::bodyMemory)},
      {"--connection-memory", "NETCHECK_COLLECTOR_CONNECTION_MEMORY", "BYTES",
       "memory the connections themselves may hold (buffers, TLS state, answers being written); past\n"
       "      it the least-done connections make room and newcomers are refused (default 536870912)",
       positive(&Settings::connectionMemory)},
      {"--threads", "NETCHECK_COLLECTOR_THREADS", "N",
       "network threads, 1 to " + std::to_string(kMaxThreads) + " (default 2)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<unsigned>(v);
         if (!n || *n < 1 || *n > kMaxThreads) return "expects a number from 1 to " + std::to_string(kMaxThreads);
         s.threads = *n;
         return std::nullopt;
       }},
      {"--commit", "NETCHECK_COLLECTOR_COMMIT", "group|each",
       "group: commit the reports that arrive together in one transaction (default); each: one per report",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v != "group" && v != "each") return "expects group or each";
         s.groupCommit = v == "group";
         return std::nullopt;
       }},
      {"--retention-days", "NETCHECK_COLLECTOR_RETENTION_DAYS", "N",
       "delete reports older than N days, in small batches in the background (default: keep all)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // Up to a thousand years keeps the cutoff far inside 64-bit milliseconds.
         const auto n = number<int>(v);
         if (!n || *n < 0 || *n > 365'000) return "expects a number of days from 0 (keep all) to 365000";
         s.retentionDays = *n;
         return std::nullopt;
       }},
      {"--admin-token-file", "NETCHECK_COLLECTOR_ADMIN_TOKEN_FILE", "FILE",
       "file holding the administrator token that opens the dashboard and the export",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.adminTokenFile = v;
         return std::nullopt;
       }},
      {"--admin-token", "NETCHECK_COLLECTOR_ADMIN_TOKEN", "TOKEN",
       "the administrator token itself; prefer the environment variable or --admin-token-file, since\n"
       "      a flag shows in the process list. Without a token the dashboard is disabled",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.adminToken = v;
         return std::nullopt;
       }},
      {"--web-dir", "NETCHECK_COLLECTOR_WEB_DIR", "DIR",
       "folder with the dashboard's files (default: the build tree's collector/web)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "expects a folder";
         s.webDir = v;
         return std::nullopt;
       }},
      {"--carrier-prefixes", "NETCHECK_COLLECTOR_CARRIER_PREFIXES", "DIR",
       "folder with cmcc.txt, ctcc.txt, cucc.txt and cernet.txt, one prefix a line: the carrier of each\n"
       "      report's public address (the same lists as the probe domain's DNS views); without it every\n"
       "      address is 未知",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "expects a folder";
         s.carrierPrefixesDir = v;
         return std::nullopt;
       }},
      {"--alert-check-seconds", "NETCHECK_COLLECTOR_ALERT_CHECK_SECONDS", "N",
       "look for changes in each school's DNS egress every N seconds, 0 for never (default 300)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::int64_t>(v);
         if (!n || *n < 0 || *n > 86'400) return "expects a number of seconds from 0 (never) to 86400";
         s.alertCheckSeconds = *n;
         return std::nullopt;
       }},
      {"--alert-window-hours", "NETCHECK_COLLECTOR_ALERT_WINDOW_HOURS", "N",
       "the recent window compared with the baseline, in hours (default 24)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::int64_t>(v);
         if (!n || *n < 1 || *n > 24 * 31) return "expects a number of hours from 1 to 744";
         s.alertWindowHours = *n;
         return std::nullopt;
       }},
      {"--alert-baseline-days", "NETCHECK_COLLECTOR_ALERT_BASELINE_DAYS", "N",
       "the baseline before the recent window, in days (default 7)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::int64_t>(v);
         if (!n || *n < 1 || *n > 365) return "expects a number of days from 1 to 365";
         s.alertBaselineDays = *n;
         return std::nullopt;
       }},
      {"--alert-min-reports", "NETCHECK_COLLECTOR_ALERT_MIN_REPORTS", "N",
       "reports a school needs in each window before its figures are compared (default 20)",
       positive(&Settings::alertMinReports)},
      {"--alert-threshold", "NETCHECK_COLLECTOR_ALERT_THRESHOLD", "POINTS",
       "how many percentage points a share must move to be a change (default 20)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         const auto n = number<std::int64_t>(v);
         if (!n || *n < 1 || *n > 100) return "expects a number of percentage points from 1 to 100";
         s.alertThresholdPoints = *n;
         return std::nullopt;
       }},
      {"--alert-webhook", "NETCHECK_COLLECTOR_ALERT_WEBHOOKS", "[FORMAT=]URL",
       "send each change to URL as a JSON POST; FORMAT json (default), wecom, dingtalk or feishu for\n"
       "      the group-chat robots. Repeatable; the variable takes several separated by blanks. The URL\n"
       "      holds the robot's key: prefer the variable to the flag, which shows in the process list",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         std::size_t start = 0;
         bool any = false;
         while (start < v.size()) {
           const auto end = v.find_first_of(" \t\r\n", start);
           const std::string item = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
           start = end == std::string::npos ? v.size() : end + 1;
           if (item.empty()) continue;
           // The value itself is never repeated: the key is in it.
           auto parsed = parseWebhook(item);
           if (!parsed.target) return parsed.error;
           s.alertWebhooks.push_back(std::move(*parsed.target));
           any = true;
         }
         if (!any) return "expects a URL";
         return std::nullopt;
       }},
      {"--public-url", "NETCHECK_COLLECTOR_PUBLIC_URL", "URL",
       "the address people open the collector at (https://host[:port]/), for the links in alert\n"
       "      messages (default: the address it listens on)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (!v.starts_with("https://") && !v.starts_with("http://")) return "expects an http:// or https:// URL";
         s.publicUrl = v;
         return std::nullopt;
       }},
  };
  return table;
}

std::string usage() {
  std::string text =
      "usage: netcheck-collector [OPTION...]\n"
      "       netcheck-collector import FILE.jsonl [--database DB] [--data-dir DIR] [--carrier-prefixes DIR]\n"
      "       netcheck-collector relabel [--database DB] [--data-dir DIR] [--carrier-prefixes DIR]\n"
      "Receives netcheck reports on POST /api/client_submit, answers GET /api/ip,\n"
      "and keeps every acknowledged report on disk. import loads a JSON Lines\n"
      "export back into the store, keeping ids and skipping those already there.\n"
      "relabel works out every stored report's carrier, probe server, probe outcome,\n"
      "egress match and school key again, after the prefix lists changed.\n\n";
  for (const auto& o : options()) {
    std::string left = std::string("  ") + o.flag + (o.argName ? std::string(" ") + o.argName : "");
    text += left + "\n      " + o.help + "\n      environment: " + o.env + "\n";
  }
  text += "  --help\n      this text\n";
  return text;
}

}  // namespace

bool flagTakesValue(const std::string& flag) {
  for (const auto& o : options())
    if (flag == o.flag) return o.argName != nullptr;
  return false;
}

SettingsOutcome parseSettings(const std::vector<std::string>& args, const EnvLookup& env) {
  Settings settings;
  // Environment first, then flags, so a flag overrides its variable.
  for (const auto& o : options()) {
    if (const auto value = env(o.env)) {
      if (auto error = o.set(settings, *value))
        return {std::nullopt, std::string(o.env) + ": " + *error + "\n", 2};
    }
  }
  // Webhooks given as flags take the place of those in the environment.
  bool webhookFlags = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {std::nullopt, usage(), 0};
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const Option* match = nullptr;
    for (const auto& o : options())
      if (name == o.flag) match = &o;
    if (!match) return {std::nullopt, "unknown option " + name + " (see --help)\n", 2};
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (!match->argName) {
      value = "true";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return {std::nullopt, name + " needs a value\n", 2};
    }
    if (name == "--alert-webhook" && !webhookFlags) {
      webhookFlags = true;
      settings.alertWebhooks.clear();
    }
    if (auto error = match->set(settings, value)) return {std::nullopt, name + ": " + *error + "\n", 2};
  }
  if (settings.certFile.empty() != settings.keyFile.empty())
    return {std::nullopt, "--cert and --key go together\n", 2};
  return {settings, {}, 0};
}

std::optional<std::string> adminTokenOf(const Settings& settings) {
  std::string token = settings.adminToken;
  if (!settings.adminTokenFile.empty()) {
    std::ifstream in(settings.adminTokenFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the admin token file " + settings.adminTokenFile);
    std::ostringstream text;
    text << in.rdbuf();
    token = text.str();
  }
  while (!token.empty() && std::string_view(" \t\r\n").find(token.back()) != std::string_view::npos) token.pop_back();
  if (token.empty()) {
    if (!settings.adminTokenFile.empty())
      throw std::runtime_error("the admin token file " + settings.adminTokenFile + " is empty");
    return std::nullopt;
  }
  return token;
}

std::string databaseOf(const Settings& settings) {
  return settings.database.empty() ? settings.dataDir + "/reports.db" : settings.database;
}

}  // namespace collector
