// netcheck-collector: receives netcheck reports and keeps them.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <variant>

#include "alerts/monitor.h"
#include "carrier_prefixes.h"
#include "dashboard/assets.h"
#include "dashboard/import.h"
#include "http/message.h"
#include "http/server.h"
#include "store/database_url.h"
#include "store/retention.h"

namespace {

// Ten thousand open connections need more descriptors than a default login
// gives; take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// PostgreSQL's messages run over several lines; a start-up error is one.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "; ";
      while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == ' ' ||
                                     text[i + 1] == '\t'))
        ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The prefix lists --carrier-prefixes names, read once at start: a line that
// does not parse stops the start with its file and line, rather than
// labelling addresses wrongly for as long as the collector runs.
std::shared_ptr<const netcheck::CarrierPrefixes> carrierPrefixesOf(const collector::Settings& settings) {
  if (settings.carrierPrefixesDir.empty()) return nullptr;
  auto loaded = netcheck::loadCarrierPrefixes(settings.carrierPrefixesDir);
  if (const auto* error = std::get_if<netcheck::PrefixListError>(&loaded))
    throw std::runtime_error("the carrier prefix lists: " + error->message);
  return std::make_shared<const netcheck::CarrierPrefixes>(std::move(std::get<netcheck::CarrierPrefixes>(loaded)));
}

collector::StoreSettings storeSettingsOf(const collector::Settings& settings) {
  return collector::StoreSettings{collector::databaseOf(settings), settings.groupCommit, 256,
                                  carrierPrefixesOf(settings)};
}

// The data folder, when the store is the SQLite file in it.
void makeDataDir(const collector::Settings& settings) {
  if (!settings.database.empty()) return;
  std::filesystem::create_directories(settings.dataDir);
  ::chmod(settings.dataDir.c_str(), 0700);
}

// netcheck-collector relabel [flags]: works out the derived columns of every
// stored report again with the prefix lists the flags name.
int relabel(const collector::Settings& settings) {
  using namespace collector;
  try {
    makeDataDir(settings);
    auto store = openStore(storeSettingsOf(settings));
    const auto summary = relabelReports(*store, false, 1000, [](const RelabelSummary& s) {
      if (s.reports % 100000 == 0) std::cerr << "relabelled " << s.reports << " reports so far\n";
    });
    store->close();
    std::cout << "relabelled " << summary.reports << " reports in " << store->describe() << ", " << summary.changed
              << " changed\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "netcheck-collector relabel: " << oneLine(redactSecrets(e.what(), settings.database)) << "\n";
    return 1;
  }
}

// netcheck-collector import FILE.jsonl [flags]: loads an export back into the
// store the flags name. Exit status 0 when every line went in or was there
// already, 1 when a line was refused or the store failed.
int importFile(const collector::Settings& settings, const std::string& file) {
  using namespace collector;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    makeDataDir(settings);
    auto store = openStore(storeSettingsOf(settings));
    const auto summary = importLines(*store, in, std::cerr, file);
    store->close();
    std::cout << "imported " << summary.written << " reports into " << store->describe() << ", skipped "
              << summary.skipped << " already stored, refused " << summary.refused << " lines\n";
    return summary.refused == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "netcheck-collector import: " << oneLine(redactSecrets(e.what(), settings.database)) << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace collector;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> importing;
  bool relabelling = false;
  if (!args.empty() && args.front() == "relabel") {
    relabelling = true;
    args.erase(args.begin());
  } else if (!args.empty() && args.front() == "import") {
    if (args.size() < 2 || args[1].starts_with("--")) {
      std::fputs("netcheck-collector: usage: netcheck-collector import FILE.jsonl [--database DB] [--data-dir DIR]"
                 " [--carrier-prefixes DIR]\n",
                 stderr);
      return 2;
    }
    importing = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  const auto outcome = parseSettings(args, [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  if (!outcome.settings) {
    if (outcome.exitStatus == 0) {
      std::fputs(outcome.message.c_str(), stdout);
    } else {
      std::fputs(("netcheck-collector: " + outcome.message).c_str(), stderr);
    }
    return outcome.exitStatus;
  }
  const Settings& settings = *outcome.settings;
  if (importing) return importFile(settings, *importing);
  if (relabelling) return relabel(settings);
  raiseDescriptorLimit();
  try {
    if (adminTokenOf(settings)) {
      // Better to refuse to start than to serve a login page that is not there.
      const auto missing = missingWebFiles(loadWebAssets(settings.webDir));
      if (!missing.empty())
        throw std::runtime_error("the dashboard's files are missing from " + settings.webDir + " (" + missing +
                                 "); point --web-dir at the folder that holds them");
    }
    // Before anything is made or opened: a broken list is the likelier mistake.
    auto prefixes = carrierPrefixesOf(settings);
    std::filesystem::create_directories(settings.dataDir);
    ::chmod(settings.dataDir.c_str(), 0700);
    std::optional<TlsFiles> tls;
    if (!settings.plainHttp) {
      if (settings.certFile.empty()) {
        tls = ensureSelfSignedPair(settings.dataDir);
        std::cout << (tls->generated ? "Generated a self-signed certificate for localhost.\n" : "")
                  << "CA file for clients: " << std::filesystem::absolute(tls->caFile).string() << "\n";
      } else {
        tls = TlsFiles{settings.certFile, settings.keyFile, "", false};
      }
    }
    auto store = openStore(StoreSettings{databaseOf(settings), settings.groupCommit, 256, std::move(prefixes)});
    Server server(settings, *store, tls);
    server.stopOnSignals();
    std::optional<Retention> retention;
    if (settings.retentionDays > 0)
      retention.emplace(*store, RetentionSettings{settings.retentionDays}, unixMillisNow,
                        [](const std::string& line) { std::cerr << "netcheck-collector: " << line << "\n"; });
    const std::string base = std::string(tls ? "https://" : "http://") +
                             (settings.listenAddress.find(':') != std::string::npos ? "[" + settings.listenAddress + "]"
                                                                                     : settings.listenAddress) +
                             ":" + std::to_string(server.port()) + "/";
    // Change detection and its messages, on a thread of their own.
    std::optional<AlertMonitor> alerts;
    if (settings.alertCheckSeconds > 0) {
      MonitorSettings m;
      m.detection = AlertSettings{settings.alertCheckSeconds, settings.alertWindowHours, settings.alertBaselineDays,
                                  settings.alertMinReports, settings.alertThresholdPoints};
      m.webhooks = settings.alertWebhooks;
      m.dashboardUrl = settings.publicUrl.empty() ? base : settings.publicUrl;
      alerts.emplace(*store, m, [](const std::string& line) { std::cerr << "netcheck-collector: " << line << "\n"; });
      alerts->start();
    }
    std::cout << "netcheck-collector listening on " << base << "\n"
              << "Reports are stored in " << store->describe() << "\n"
              << (adminTokenOf(settings) ? "Dashboard: " + base + "dashboard/ (log in with the administrator token)\n"
                                         : std::string("Dashboard disabled: no administrator token is set "
                                                       "(NETCHECK_COLLECTOR_ADMIN_TOKEN or --admin-token-file)\n"))
              << std::flush;
    server.run();
    alerts.reset();
    retention.reset();
    store->close();
    std::cout << "netcheck-collector stopped; every acknowledged report is stored.\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "netcheck-collector: " << oneLine(redactSecrets(e.what(), settings.database)) << "\n";
    return 1;
  }
}
