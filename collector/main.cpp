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
#include "app.h"
#include "carrier_prefixes.h"
#include "dashboard/assets.h"
#include "commands.h"
#include "ingest/pipeline.h"
#include "http/message.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace collector;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "import") return importCommand({args.begin() + 1, args.end()});
  bool relabelling = false;
  if (!args.empty() && args.front() == "relabel") {
    relabelling = true;
    args.erase(args.begin());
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
  if (relabelling) return relabelCommand(settings);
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
    auto store = openReportStore(StoreSettings{databaseOf(settings), settings.groupCommit, 256},
                                 ReportPipeline(prefixes, settings.maxBodyBytes));
    App app(settings, *store, tls, prefixes);
    Server& server = app.server();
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
