#include "alerts/monitor.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>

#include "alerts/metrics.h"
#include "alerts/webhook_client.h"

namespace collector {
namespace {

std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

std::string randomName() {
  std::random_device random;
  char text[32];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// The columns of a change that a message is made from, in this order.
const char* const kChangeColumns =
    "c.id, c.kind, c.school_key, c.school, c.probe_server, c.before_value, c.after_value, c.before_reports,"
    " c.after_reports, c.baseline_from, c.baseline_to, c.window_from, c.window_to, c.raised_at, c.recovered_at,"
    " c.recovered_value";

AlertEvent eventOf(const SqlRow& row, std::size_t first, const std::string& event, const std::string& dashboardUrl) {
  AlertEvent e;
  e.event = event;
  e.changeId = toInt(row[first]);
  e.kind = row[first + 1];
  e.schoolKey = row[first + 2];
  e.school = row[first + 3];
  e.probeServer = row[first + 4];
  e.before = row[first + 5];
  e.after = row[first + 6];
  e.beforeReports = toInt(row[first + 7]);
  e.afterReports = toInt(row[first + 8]);
  e.baselineFrom = toInt(row[first + 9]);
  e.baselineTo = toInt(row[first + 10]);
  e.windowFrom = toInt(row[first + 11]);
  e.windowTo = toInt(row[first + 12]);
  e.at = event == "raised" ? toInt(row[first + 13]) : toInt(row[first + 14]);
  e.recovered = row[first + 15];
  e.link = trendLink(dashboardUrl, e.schoolKey, e.baselineFrom, e.windowTo);
  return e;
}

// What a receiver's refusal says, short: the status, and a robot's own
// error code and text (never anything of the URL).
std::string refusalText(const PostResult& r) {
  if (r.status == 0) return r.error;
  std::string out = "HTTP " + std::to_string(r.status);
  const auto answer = nlohmann::json::parse(r.body, nullptr, false);
  if (answer.is_object()) {
    for (const char* code : {"errcode", "code", "StatusCode"})
      if (answer.contains(code) && answer[code].is_number_integer()) {
        out += std::string(", ") + code + " " + std::to_string(answer[code].get<long long>());
        break;
      }
    for (const char* text : {"errmsg", "msg", "StatusMessage"})
      if (answer.contains(text) && answer[text].is_string()) {
        out += " " + answer[text].get<std::string>().substr(0, 120);
        break;
      }
  }
  return out;
}

}  // namespace

AlertMonitor::AlertMonitor(Store& store, MonitorSettings settings, Log log, std::string instance)
    : store_(store), settings_(std::move(settings)), log_(std::move(log)),
      instance_(instance.empty() ? randomName() : std::move(instance)) {}

AlertMonitor::~AlertMonitor() { stop(); }

std::string AlertMonitor::sql(const std::string& text) const {
  if (store_.dialect() == Dialect::sqlite) return text;
  std::string out;
  int n = 0;
  for (const char c : text) out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
  return out;
}

// The lease is held for a while past each renewal: long enough to outlast
// one delivery attempt (renewals stop while it runs), short enough that
// another collector takes over soon after this one is gone.
bool AlertMonitor::holdLease(std::int64_t nowMs) {
  const std::int64_t until = nowMs + 2 * settings_.attemptLimit.count() + 30'000;
  return store_.execute(sql("UPDATE alert_lease SET holder = ?, expires_at = ? WHERE name = 'alerts'"
                            " AND (holder = ? OR expires_at < ?)"),
                        {instance_, until, instance_, nowMs}) == 1;
}

AlertMonitor::CheckOutcome AlertMonitor::check(std::int64_t nowMs) {
  CheckOutcome outcome;
  if (!holdLease(nowMs)) return outcome;
  outcome.leader = true;
  const auto started = std::chrono::steady_clock::now();
  struct Open {
    std::int64_t id;
    std::string before;
  };
  std::map<std::string, Open> open;
  store_.query("SELECT id, open_key, before_value FROM alert_changes WHERE open_key IS NOT NULL", {},
               [&](const SqlRow& row) { open[row[1]] = {toInt(row[0]), row[2]}; });
  // Changes recovered within the baseline's reach: the baseline still holds
  // the changed figures, so the return to the old level looks like a move
  // of its own, and is none.
  std::map<std::string, std::string> settled;
  const std::int64_t reach = (settings_.detection.baselineDays * 24 + settings_.detection.windowHours + 24) * 3'600'000;
  store_.query(sql("SELECT change_key, before_value FROM alert_changes WHERE recovered_at >= ? ORDER BY recovered_at"),
               {nowMs - reach}, [&](const SqlRow& row) { settled[row[0]] = row[1]; });
  const auto insert = sql(
      "INSERT INTO alert_changes (change_key, open_key, school_key, school, probe_server, kind, before_value,"
      " after_value, before_reports, after_reports, baseline_from, baseline_to, window_from, window_to, raised_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (open_key) DO NOTHING");
  const auto recover = sql(
      "UPDATE alert_changes SET recovered_at = ?, recovered_value = ?, open_key = NULL WHERE id = ? AND open_key IS NOT NULL");
  for (const Finding& f : measureChanges(store_, settings_.detection, nowMs)) {
    const std::string key = f.key();
    if (const auto it = open.find(key); it != open.end()) {
      if (hasRecovered(f, it->second.before, settings_.detection.thresholdPoints) &&
          store_.execute(recover, {nowMs, f.after, it->second.id}) == 1)
        ++outcome.recovered;
    } else if (f.moved) {
      if (const auto back = settled.find(key);
          back != settled.end() && hasRecovered(f, back->second, settings_.detection.thresholdPoints))
        continue;
      // The unique open_key keeps a second raise of an open change out,
      // whichever collector tries it.
      if (store_.execute(insert, {key, key, f.schoolKey, f.school, f.probeServer, f.kind, f.before, f.after,
                                  f.beforeReports, f.afterReports, f.baselineFrom, f.baselineTo, f.windowFrom, f.windowTo, nowMs}) == 1)
        ++outcome.raised;
    }
  }
  queue(nowMs);
  alertCounters().checks++;
  alertCounters().raised += outcome.raised;
  alertCounters().recovered += outcome.recovered;
  alertCounters().lastCheckMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started).count();
  return outcome;
}

// A delivery row per change event and webhook, then the event marked
// queued. A crash between the two only repeats inserts that are already
// there, which the primary key turns away.
void AlertMonitor::queue(std::int64_t nowMs) {
  const auto add = sql(
      "INSERT INTO alert_deliveries (change_id, event, target, target_label, state, attempts, next_attempt_at,"
      " last_error, updated_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, '', ?) ON CONFLICT DO NOTHING");
  for (const char* event : {"raised", "recovered"}) {
    const bool raised = std::string_view(event) == "raised";
    std::vector<std::int64_t> ids;
    store_.query(raised ? "SELECT id FROM alert_changes WHERE raised_queued = 0 ORDER BY id"
                        : "SELECT id FROM alert_changes WHERE recovered_at IS NOT NULL AND recovered_queued = 0 ORDER BY id",
                 {}, [&](const SqlRow& row) { ids.push_back(toInt(row[0])); });
    for (const std::int64_t id : ids) {
      for (const auto& hook : settings_.webhooks) store_.execute(add, {id, event, hook.id, hook.label, nowMs, nowMs});
      store_.execute(sql(raised ? "UPDATE alert_changes SET raised_queued = 1 WHERE id = ?"
                                : "UPDATE alert_changes SET recovered_queued = 1 WHERE id = ?"),
                     {id});
    }
  }
}

int AlertMonitor::deliverDue(std::int64_t nowMs) {
  if (settings_.webhooks.empty() || !holdLease(nowMs)) return 0;
  // A claim left by a collector that died in the middle of an attempt: the
  // message may or may not have arrived, and one more is better than none.
  store_.execute(sql("UPDATE alert_deliveries SET state = 'retrying' WHERE state = 'sending' AND updated_at < ?"),
                 {nowMs - 2 * settings_.attemptLimit.count() - 30'000});
  struct Due {
    std::string target;
    int attempts;
    AlertEvent event;
  };
  std::vector<Due> due;
  store_.query(sql(std::string("SELECT d.target, d.attempts, d.event, ") + kChangeColumns +
                   " FROM alert_deliveries d JOIN alert_changes c ON c.id = d.change_id"
                   " WHERE d.state IN ('pending', 'retrying') AND d.next_attempt_at <= ?"
                   " ORDER BY d.change_id, d.event DESC LIMIT 100"),
               {nowMs}, [&](const SqlRow& row) {
                 due.push_back({row[0], int(toInt(row[1])), eventOf(row, 3, row[2], settings_.dashboardUrl)});
               });
  int sent = 0;
  const auto claim = sql("UPDATE alert_deliveries SET state = 'sending', updated_at = ? WHERE change_id = ? AND event = ?"
                         " AND target = ? AND state IN ('pending', 'retrying')");
  const auto settle = sql("UPDATE alert_deliveries SET state = ?, attempts = ?, next_attempt_at = ?, last_error = ?,"
                          " updated_at = ? WHERE change_id = ? AND event = ? AND target = ?");
  for (const Due& d : due) {
    const WebhookTarget* hook = nullptr;
    for (const auto& h : settings_.webhooks)
      if (h.id == d.target) hook = &h;
    if (!hook) continue;  // a webhook another collector's settings name
    // Attempts take a while; the lease is renewed before each, and the
    // sending stops when another collector has it.
    const std::int64_t at = std::max(nowMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch()).count());
    if (!holdLease(at)) break;
    if (store_.execute(claim, {nowMs, d.event.changeId, d.event.event, d.target}) != 1) continue;
    const PostResult result = postJson(*hook, messageBody(hook->format, d.event), settings_.attemptLimit);
    const int attempts = d.attempts + 1;
    const std::int64_t done = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
    if (accepted(hook->format, result.status, result.body)) {
      store_.execute(settle, {"sent", attempts, nowMs, "", std::max(done, nowMs), d.event.changeId, d.event.event, d.target});
      alertCounters().sent++;
      ++sent;
      continue;
    }
    const std::string why = refusalText(result);
    const bool last = attempts >= settings_.maxAttempts;
    const std::int64_t backoff = settings_.firstBackoff.count() << std::min(attempts - 1, 20);
    store_.execute(settle, {last ? "failed" : "retrying", attempts, nowMs + backoff, why, std::max(done, nowMs),
                            d.event.changeId, d.event.event, d.target});
    (last ? alertCounters().failed : alertCounters().retried)++;
    if (log_)
      log_("alert " + std::to_string(d.event.changeId) + " (" + d.event.event + ") to " + hook->label + ": attempt " +
           std::to_string(attempts) + " of " + std::to_string(settings_.maxAttempts) + " failed: " + why +
           (last ? "; giving up" : "; trying again in " + std::to_string(backoff / 1000) + " s"));
  }
  return sent;
}

void AlertMonitor::start() {
  thread_ = std::thread([this] { run(); });
}

void AlertMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AlertMonitor::run() {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t nextCheck = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // A failing store is logged once per check and tried again at the
    // next: the monitor never stops on its own.
    if (now() >= nextCheck) {
      nextCheck = now() + settings_.detection.checkSeconds * 1000;
      try {
        check(now());
      } catch (const std::exception& e) {
        alertCounters().checkErrors++;
        if (log_) log_(std::string("alert check failed: ") + e.what());
      }
    }
    try {
      deliverDue(now());
    } catch (const std::exception& e) {
      if (log_) log_(std::string("alert delivery failed: ") + e.what());
    }
    lock.lock();
    const auto wait = std::min<std::int64_t>(std::max<std::int64_t>(nextCheck - now(), 0), 1000);
    wake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stopping_; });
  }
}

}  // namespace collector
