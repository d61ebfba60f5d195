#include "alerts/view.h"

#include <nlohmann/json.hpp>

#include <map>

#include "alerts/detector.h"
#include "alerts/messages.h"

namespace collector {
namespace {

using json = nlohmann::ordered_json;

std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

json figure(const std::string& kind, const std::string& value) {
  if (value.empty()) return nullptr;
  const FigureValue v = figureValue(value);
  if (kind == kKindCarrier) return json{{"carrier", v.carrier}, {"share", v.share}};
  return v.share;
}

}  // namespace

std::string alertsJson(Store& store, std::int64_t limit) {
  const bool lite = store.dialect() == Dialect::sqlite;
  json changes = json::array();
  std::map<std::int64_t, std::size_t> index;
  store.query(std::string("SELECT id, kind, school_key, school, probe_server, before_value, after_value, before_reports,"
                          " after_reports, baseline_from, baseline_to, window_from, window_to, raised_at, recovered_at,"
                          " recovered_value FROM alert_changes ORDER BY COALESCE(recovered_at, raised_at) DESC, id DESC"
                          " LIMIT ") + (lite ? "?" : "$1"),
              {limit}, [&](const SqlRow& r) {
                const std::string& kind = r[1];
                // The link is the dashboard's own, so the hash alone: the
                // page adds nothing of the host.
                const std::string link = trendLink("", r[2], toInt(r[9]), toInt(r[12]));
                index[toInt(r[0])] = changes.size();
                changes.push_back({{"id", toInt(r[0])},
                                   {"kind", kind},
                                   {"school_key", r[2]},
                                   {"school", r[3]},
                                   {"probe_server", r[4]},
                                   {"before", figure(kind, r[5])},
                                   {"after", figure(kind, r[6])},
                                   {"before_reports", toInt(r[7])},
                                   {"after_reports", toInt(r[8])},
                                   {"baseline_from", toInt(r[9])},
                                   {"baseline_to", toInt(r[10])},
                                   {"window_from", toInt(r[11])},
                                   {"window_to", toInt(r[12])},
                                   {"raised_at", toInt(r[13])},
                                   {"recovered_at", r[14].empty() ? json(nullptr) : json(toInt(r[14]))},
                                   {"recovered", figure(kind, r[15])},
                                   {"trend", link.substr(link.find('#'))},
                                   {"deliveries", json::array()}});
              });
  if (!index.empty()) {
    // The deliveries of the changes shown: those of ids from the oldest
    // shown on, which are at most a few per change.
    std::int64_t oldest = index.begin()->first;
    store.query(std::string("SELECT change_id, event, target_label, state, attempts, last_error, updated_at"
                            " FROM alert_deliveries WHERE change_id >= ") + (lite ? "?" : "$1") +
                    " ORDER BY change_id, event DESC, target_label",
                {oldest}, [&](const SqlRow& r) {
                  const auto it = index.find(toInt(r[0]));
                  if (it == index.end()) return;
                  changes[it->second]["deliveries"].push_back({{"event", r[1]},
                                                               {"target", r[2]},
                                                               {"state", r[3] == "sending" ? "retrying" : r[3]},
                                                               {"attempts", toInt(r[4])},
                                                               {"last_error", r[5]},
                                                               {"updated_at", toInt(r[6])}});
                });
  }
  return json{{"changes", changes}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace collector
