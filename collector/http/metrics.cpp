#include "http/metrics.h"

#include <cstdio>

namespace collector {
namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void Histogram::observe(double seconds) {
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      ++counts_[i];
      break;
    }
  }
  ++count_;
  sum_ += seconds;
}

std::string Histogram::render(std::string_view name, std::string_view labels) const {
  const std::string sep = labels.empty() ? "" : ",";
  std::string out;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += counts_[i];
    out += std::string(name) + "_bucket{" + std::string(labels) + sep + "le=\"" + number(kBounds[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += std::string(name) + "_bucket{" + std::string(labels) + sep + "le=\"+Inf\"} " + std::to_string(count_) + "\n";
  std::string braces;
  if (!labels.empty()) braces.append("{").append(labels).append("}");
  out += std::string(name) + "_sum" + braces + " " + number(sum_) + "\n";
  out += std::string(name) + "_count" + braces + " " + std::to_string(count_) + "\n";
  return out;
}

std::string_view handlerOf(std::string_view path) {
  if (path == "/api/client_submit") return "submit";
  if (path == "/api/ip") return "ip";
  if (path == "/healthz") return "healthz";
  if (path == "/metrics") return "metrics";
  if (path.starts_with("/dashboard/export")) return "export";
  if (path.starts_with("/dashboard/api/")) return "dashboard_api";
  if (path == "/" || path.starts_with("/dashboard")) return "dashboard";
  return "other";
}

std::string_view refusalReason(unsigned status) {
  switch (status) {
    case 400: return "invalid_body";
    case 405: return "wrong_method";
    case 413: return "too_large";
    case 415: return "wrong_content_type";
    case 429: return "rate_limited";
    case 431: return "header_too_large";
    case 503: return "store_failed";
    default: return "other";
  }
}

void Metrics::observeRequest(std::string_view path, unsigned status, double seconds) {
  const std::string_view handler = handlerOf(path);
  std::lock_guard lock(mutex_);
  requests_[std::string(handler)].observe(seconds);
  if (handler != "submit") return;
  if (status == 200) ++accepted_;
  else ++refused_[std::string(refusalReason(status))];
}

void Metrics::observeIncompleteReport() {
  std::lock_guard lock(mutex_);
  ++refused_["incomplete"];
}

void Metrics::observeCommit(double seconds, bool committed) {
  std::lock_guard lock(mutex_);
  commits_.observe(seconds);
  ++commitResults_[committed ? "committed" : "failed"];
}

std::string Metrics::render(std::size_t openConnections) const {
  std::lock_guard lock(mutex_);
  std::string out =
      "# HELP netcheck_reports_accepted_total Reports stored and answered 200.\n"
      "# TYPE netcheck_reports_accepted_total counter\n"
      "netcheck_reports_accepted_total " + std::to_string(accepted_) + "\n"
      "# HELP netcheck_reports_refused_total Report submissions refused, by reason.\n"
      "# TYPE netcheck_reports_refused_total counter\n";
  for (const auto& [reason, n] : refused_)
    out += "netcheck_reports_refused_total{reason=\"" + reason + "\"} " + std::to_string(n) + "\n";
  out += "# HELP netcheck_http_request_duration_seconds Time from a request's header to its answer.\n"
         "# TYPE netcheck_http_request_duration_seconds histogram\n";
  for (const auto& [handler, h] : requests_)
    out += h.render("netcheck_http_request_duration_seconds", "handler=\"" + handler + "\"");
  out += "# HELP netcheck_store_commit_duration_seconds Time of one store transaction (a group of reports).\n"
         "# TYPE netcheck_store_commit_duration_seconds histogram\n" +
         commits_.render("netcheck_store_commit_duration_seconds", "") +
         "# HELP netcheck_store_commits_total Store transactions, by result.\n"
         "# TYPE netcheck_store_commits_total counter\n";
  for (const auto& [result, n] : commitResults_)
    out += "netcheck_store_commits_total{result=\"" + result + "\"} " + std::to_string(n) + "\n";
  out += "# HELP netcheck_open_connections Client connections open now.\n"
         "# TYPE netcheck_open_connections gauge\n"
         "netcheck_open_connections " + std::to_string(openConnections) + "\n";
  return out;
}

}  // namespace collector
