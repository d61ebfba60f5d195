#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <variant>

#include "dashboard/import.h"
#include "ingest/pipeline.h"
#include "store/database_url.h"

namespace collector {
namespace {

StoreSettings storeSettingsOf(const Settings& settings) {
  return StoreSettings{databaseOf(settings), settings.groupCommit, 256};
}

// The data folder, when the store is the SQLite file in it.
void makeDataDir(const Settings& settings) {
  if (!settings.database.empty()) return;
  std::filesystem::create_directories(settings.dataDir);
  ::chmod(settings.dataDir.c_str(), 0700);
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// At most about once a second, and only for a person watching.
class Progress {
 public:
  Progress() : shown_(isatty(STDERR_FILENO) == 1), began_(Clock::now()), last_(began_) {}
  bool due() {
    if (!shown_ || Clock::now() - last_ < std::chrono::seconds(1)) return false;
    last_ = Clock::now();
    return true;
  }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  Clock::time_point began_, last_;
};

}  // namespace

std::shared_ptr<const netcheck::CarrierPrefixes> carrierPrefixesOf(const Settings& settings) {
  if (settings.carrierPrefixesDir.empty()) return nullptr;
  auto loaded = netcheck::loadCarrierPrefixes(settings.carrierPrefixesDir);
  if (const auto* error = std::get_if<netcheck::PrefixListError>(&loaded))
    throw std::runtime_error("the carrier prefix lists: " + error->message);
  return std::make_shared<const netcheck::CarrierPrefixes>(std::move(std::get<netcheck::CarrierPrefixes>(loaded)));
}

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

int importCommand(const std::vector<std::string>& args) {
  // FILE is the one argument that is neither a flag nor a flag's value.
  std::vector<std::string> flags;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("-") && args[i] != "-") {
      flags.push_back(args[i]);
      if (args[i].find('=') == std::string::npos && flagTakesValue(args[i]) && i + 1 < args.size())
        flags.push_back(args[++i]);
    } else {
      files.push_back(args[i]);
    }
  }
  const auto outcome = parseSettings(flags, environment);
  if (!outcome.settings) {
    std::fputs(outcome.exitStatus == 0 ? outcome.message.c_str() : ("netcheck-collector: " + outcome.message).c_str(),
               outcome.exitStatus == 0 ? stdout : stderr);
    return outcome.exitStatus;
  }
  if (files.size() != 1) {
    std::fputs("netcheck-collector: usage: netcheck-collector import FILE.jsonl [--database DB] [--data-dir DIR]"
               " [--carrier-prefixes DIR] [--max-body BYTES]\n",
               stderr);
    return 2;
  }
  const Settings& settings = *outcome.settings;
  const std::string& file = files.front();
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    const ReportPipeline pipeline(carrierPrefixesOf(settings), settings.maxBodyBytes);
    makeDataDir(settings);
    auto store = openReportStore(storeSettingsOf(settings), pipeline);
    Progress progress;
    const auto show = [&](const ImportSummary& s) {
      if (!progress.due()) return;
      std::cerr << "read " << s.lines << " lines, stored " << s.written << ", refused " << s.refused << ", "
                << static_cast<long long>(static_cast<double>(s.lines) / std::max(progress.seconds(), 1e-3))
                << " lines/s\n";
    };
    const auto summary = importLines(*store, pipeline, in, std::cerr, file, kImportBlock, show);
    store->close();
    std::cout << "imported " << summary.written << " reports into " << store->describe() << ", skipped "
              << summary.skipped << " already stored, refused " << summary.refused << " lines, in "
              << static_cast<long long>(progress.seconds() * 1000) / 1000.0 << " s\n";
    return summary.refused == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "netcheck-collector import: " << oneLine(redactSecrets(e.what(), settings.database)) << "\n";
    return 1;
  }
}

int relabelCommand(const Settings& settings) {
  try {
    const ReportPipeline pipeline(carrierPrefixesOf(settings), settings.maxBodyBytes);
    makeDataDir(settings);
    auto store = openStore(storeSettingsOf(settings));
    Progress progress;
    const auto summary = pipeline.relabel(*store, false, 1000, [&](const RelabelSummary& s) {
      if (progress.due()) std::cerr << "relabelled " << s.reports << " reports so far, " << s.changed << " changed\n";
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

}  // namespace collector
