#include "dashboard/routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "alerts/metrics.h"
#include "alerts/view.h"
#include "dashboard/aliases.h"
#include "dashboard/export.h"
#include "dashboard/report_json.h"
#include "text.h"

namespace collector {
namespace {

using json = nlohmann::ordered_json;
using netcheck::hexDigit;

// Scripts, styles and data only from us; nothing inline, no frames, no
// plugins. A school name that slipped into markup would still not run.
const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

const char* const kDisabledText =
    "仪表板未启用：管理员令牌未设置。\n"
    "The dashboard is disabled: no administrator token is set. Start the collector with "
    "NETCHECK_COLLECTOR_ADMIN_TOKEN in its environment or --admin-token-file FILE.\n";

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Response jsonResponse(unsigned status, const json& value) {
  Response r;
  r.status = status;
  r.body = dumped(value);
  return r;
}

Response redirect(const std::string& location) {
  Response r;
  r.status = 302;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", location);
  return r;
}

std::optional<std::int64_t> integer(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string parameter(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// A text parameter for an exact match: keys and server names are cut to
// 256 bytes when stored, so anything longer cannot match and is refused
// rather than sent to the database.
constexpr std::size_t kMaxExactText = 256;

bool textParameter(const std::map<std::string, std::string>& query, const std::string& name, std::string& out) {
  out = parameter(query, name);
  return out.size() <= kMaxExactText;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

json summaryJson(const ReportSummary& r) {
  return {{"id", r.id},         {"received_at", r.receivedAtMs}, {"client_ip", r.clientAddress},
          {"school", r.school}, {"local_ip", r.localIp},         {"public_ip", r.publicIp},
          {"outbound_if", r.outboundIf}, {"c4_result", r.c4Result}, {"probe_failed", r.probeFailed}};
}

json countsJson(const std::map<std::string, std::int64_t>& counts) {
  json out = json::object();
  for (const auto& [name, n] : counts) out[name] = n;
  return out;
}

// The share of reports whose DNS egress is not the traffic egress, among
// those where both carriers are known; null when there are none.
json mismatchShare(const EgressCounts& c) {
  const std::int64_t known = c.match + c.mismatch;
  if (known == 0) return nullptr;
  return static_cast<double>(c.mismatch) / static_cast<double>(known);
}

void putEgress(json& out, const EgressCounts& c) {
  out["match"] = c.match;
  out["mismatch"] = c.mismatch;
  out["unknown"] = c.unknown;
  out["mismatch_share"] = mismatchShare(c);
}

json schoolEgressJson(const SchoolEgress& s) {
  json row = {{"school_key", s.schoolKey}, {"school", s.school}, {"reports", s.reports}};
  putEgress(row, s.counts);
  return row;
}

// ---- /dashboard/api/*: one handler per view -----------------------------------

// What a view's handler is given: the filter (already checked), the whole
// query for its own parameters, and the viewer's zone in minutes east of UTC
// (0 for views that take none).
struct ApiCall {
  Store& store;
  const ReportFilter& filter;
  const std::map<std::string, std::string>& query;
  std::int64_t utcOffsetMinutes = 0;
};

// The survey views pick a school by its group key ("school_key") and a time
// range by from/to; the list's other terms do not apply to them.
ViewFilter viewFilterOf(const ReportFilter& f) { return {f.schoolKey, f.fromMs, f.toMs}; }

Response overviewData(const ApiCall& call) {
  const Overview o = overview(call.store, call.filter, call.utcOffsetMinutes);
  json days = json::array();
  for (const auto& [day, n] : o.perDay) days.push_back({{"day", day}, {"reports", n}});
  json bySchool = json::object();
  for (const auto& [school, counts] : o.carriersBySchool) bySchool[school] = countsJson(counts);
  return jsonResponse(200, json{{"reports", o.reports},
                                {"failed_probes", o.failedProbes},
                                {"per_day", days},
                                {"carriers", countsJson(o.carriers)},
                                {"carriers_by_school", bySchool}});
}

Response schoolsData(const ApiCall& call) {
  json rows = json::array();
  const auto egress = egressCountsBySchool(call.store, call.filter);
  for (const auto& s : schools(call.store, call.filter)) {
    json dns = json::array();
    for (const auto& [server, n] : s.dnsServers) dns.push_back({{"server", server}, {"reports", n}});
    json names = json::array();
    for (const auto& [name, n] : s.names) names.push_back({{"name", name}, {"reports", n}});
    rows.push_back({{"school", s.school},
                    {"school_key", s.schoolKey},
                    {"names", names},
                    {"reports", s.reports},
                    {"public_addresses", s.publicAddresses},
                    {"failed_probes", s.failedProbes},
                    {"last_received_at", s.lastReceivedMs},
                    {"carriers", countsJson(s.carriers)},
                    {"dns_servers", dns}});
    if (const auto e = egress.find(s.schoolKey); e != egress.end()) putEgress(rows.back(), e->second);
  }
  return jsonResponse(200, json{{"schools", rows}});
}

Response reportsData(const ApiCall& call) {
  // Pages are reached by key: "before" the oldest id of the page shown
  // (the next page) or "after" its newest (the previous one).
  const auto size = integer(parameter(call.query, "size")).value_or(50);
  PageKey key;
  for (auto [name, field] : {std::pair{"before", &key.before}, std::pair{"after", &key.after}}) {
    const std::string text = parameter(call.query, name);
    if (text.empty()) continue;
    const auto id = integer(text);
    if (!id || *id < 0) return jsonError(400, "分页参数无效");
    *field = *id;
  }
  if (size < 1 || size > 500 || (key.before && key.after)) return jsonError(400, "分页参数无效");
  const ReportList list = listReports(call.store, call.filter, key, size);
  json rows = json::array();
  for (const auto& s : list.page) rows.push_back(summaryJson(s));
  return jsonResponse(200, json{{"total", list.total}, {"size", size}, {"reports", rows}});
}

Response reportData(const ApiCall& call) {
  const auto id = integer(parameter(call.query, "id"));
  if (!id) return jsonError(400, "报告编号无效");
  const auto record = reportById(call.store, *id);
  if (!record) return jsonError(404, "没有这份报告");
  return jsonResponse(200, reportJson(*record, TimeForm::unixMs));
}

Response egressData(const ApiCall& call) {
  const ViewFilter filter = viewFilterOf(call.filter);
  const EgressView v = egressView(call.store, filter);
  json out = {{"school_key", filter.schoolKey}};
  out["reports"] = v.counts.match + v.counts.mismatch + v.counts.unknown;
  putEgress(out, v.counts);
  json matrix = json::array();
  for (const auto& [cell, n] : v.matrix)
    matrix.push_back({{"answer_carrier", cell.first}, {"public_carrier", cell.second}, {"reports", n}});
  out["matrix"] = matrix;
  out["public_carriers"] = countsJson(v.publicCarriers);
  // Every school of the time range, for the table and the school picker.
  json schoolsJson = json::array();
  for (const auto& s : egressBySchool(call.store, ViewFilter{"", filter.fromMs, filter.toMs}))
    schoolsJson.push_back(schoolEgressJson(s));
  out["schools"] = schoolsJson;
  return jsonResponse(200, out);
}

Response resolversData(const ApiCall& call) {
  json rows = json::array();
  for (const auto& r : resolverRows(call.store, viewFilterOf(call.filter)))
    rows.push_back({{"school_key", r.schoolKey},
                    {"school", r.school},
                    {"server", r.probeServer},
                    {"reports", r.reports},
                    {"carriers", countsJson(r.carriers)},
                    {"outcomes", countsJson(r.outcomes)}});
  return jsonResponse(200, json{{"rows", rows}});
}

Response failuresData(const ApiCall& call) {
  const FailureView v = failureView(call.store, viewFilterOf(call.filter), call.utcOffsetMinutes);
  json days = json::array();
  for (const auto& [day, outcomes] : v.perDay) days.push_back({{"day", day}, {"outcomes", countsJson(outcomes)}});
  json schoolsJson = json::array();
  for (const auto& s : v.schools) {
    const auto it = v.bySchool.find(s.schoolKey);
    schoolsJson.push_back({{"school_key", s.schoolKey},
                           {"school", s.school},
                           {"reports", s.reports},
                           {"outcomes", it == v.bySchool.end() ? json::object() : countsJson(it->second)}});
  }
  return jsonResponse(200, json{{"per_day", days}, {"schools", schoolsJson}});
}

Response alertsData(const ApiCall& call) {
  Response r;
  r.body = alertsJson(call.store, 500);
  return r;
}

Response trendData(const ApiCall& call) {
  const ViewFilter filter = viewFilterOf(call.filter);
  json days = json::array();
  for (const auto& d : trendView(call.store, filter, call.utcOffsetMinutes)) {
    json day = {{"day", d.day}, {"reports", d.reports}, {"carriers", countsJson(d.carriers)}};
    putEgress(day, d.counts);
    days.push_back(day);
  }
  return jsonResponse(200, json{{"school_key", filter.schoolKey}, {"days", days}});
}

struct ApiRoute {
  std::string_view path;
  // Whether tz (the viewer's zone, minutes east of UTC; 0 when absent) is
  // checked: more than 14 hours from UTC is refused. The overview, the
  // failures chart and the trend count days in it; the other survey views
  // check it as well.
  bool zoned;
  Response (*handle)(const ApiCall&);
};

constexpr ApiRoute kApiRoutes[] = {
    {"/dashboard/api/overview", true, overviewData},   {"/dashboard/api/schools", false, schoolsData},
    {"/dashboard/api/reports", false, reportsData},    {"/dashboard/api/report", false, reportData},
    {"/dashboard/api/egress", true, egressData},       {"/dashboard/api/resolvers", true, resolversData},
    {"/dashboard/api/failures", true, failuresData},   {"/dashboard/api/trend", true, trendData},
    {"/dashboard/api/alerts", false, alertsData},
};

}  // namespace

std::map<std::string, std::string> queryParameters(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (!pair.empty())
      out[percentDecoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<ReportFilter> filterOf(const std::map<std::string, std::string>& query) {
  ReportFilter f;
  f.school = parameter(query, "school");
  f.carrier = parameter(query, "carrier");
  for (auto [name, field] : {std::pair{"from", &f.fromMs}, std::pair{"to", &f.toMs}}) {
    const std::string text = parameter(query, name);
    if (text.empty()) continue;
    const auto n = integer(text);
    if (!n) return std::nullopt;
    *field = *n;
  }
  if (!textParameter(query, "server", f.probeServer) || !textParameter(query, "school_key", f.schoolKey))
    return std::nullopt;
  f.probeOutcome = parameter(query, "outcome");
  if (!f.probeOutcome.empty() &&
      std::find(kProbeOutcomes.begin(), kProbeOutcomes.end(), f.probeOutcome) == kProbeOutcomes.end())
    return std::nullopt;
  const std::string failed = parameter(query, "failed");
  if (failed == "1") f.probeFailed = true;
  else if (failed == "0") f.probeFailed = false;
  else if (!failed.empty()) return std::nullopt;
  return f;
}

Dashboard::Dashboard(Store& store, Auth& auth, Metrics& metrics, RateLimiter& limiter, WebAssets assets,
                     OpenConnections openConnections)
    : store_(store), auth_(auth), metrics_(metrics), limiter_(limiter), assets_(std::move(assets)),
      openConnections_(std::move(openConnections)) {}

Response Dashboard::handle(const Request& request) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method == "GET";
  Response r;
  if (path == "/healthz" && get) {
    r = healthz();
  } else if (path == "/metrics" && get) {
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics_.render(openConnections_()) + alertMetricsText();
  } else if ((path == "/" || path == "/dashboard") && get) {
    r = redirect("/dashboard/");
  } else if (!path.starts_with("/dashboard/")) {
    r = jsonError(404, "no such endpoint");
  } else if (!auth_.enabled()) {
    r.status = 503;
    r.contentType = "text/plain; charset=utf-8";
    r.body = kDisabledText;
  } else if (path == "/dashboard/login") {
    r = request.method == "POST" ? login(request) : jsonError(405, "use POST");
  } else if (path == "/dashboard/logout") {
    r = request.method == "POST" ? logout(request) : jsonError(405, "use POST");
  } else if (!get && !(request.method == "POST" && isAliasPath(path))) {
    r = jsonError(405, "use GET");
  } else if (path == "/dashboard/") {
    r = page("index.html");
  } else if (path == "/dashboard/app.js" || path == "/dashboard/style.css" || path == "/dashboard/echarts.min.js") {
    r = page(path.substr(std::string_view("/dashboard/").size()));
  } else if (!auth_.sessionValid(cookieValue(request.cookie, kSessionCookie).value_or(""))) {
    r = jsonError(401, "请先登录");
  } else if (isAliasPath(path)) {
    r = aliases(request, path, queryParameters(target));
  } else if (path.starts_with("/dashboard/api/")) {
    r = data(path, queryParameters(target));
  } else if (path == "/dashboard/export.csv" || path == "/dashboard/export.jsonl") {
    r = exportList(path, queryParameters(target));
  } else {
    r = jsonError(404, "no such endpoint");
  }
  if (path != "/metrics" && path != "/healthz") {
    r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    // Once a browser has seen the dashboard over HTTPS it never tries plain
    // HTTP for this host again, so a login cannot be sent in the clear.
    if (request.secureTransport) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  }
  return r;
}

Response Dashboard::page(std::string_view name) const {
  const auto it = assets_.files.find(std::string(name));
  if (it == assets_.files.end()) {
    Response r;
    r.status = 404;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "仪表板文件缺失 / dashboard file missing: " + assets_.folder + "/" + std::string(name) + "\n";
    return r;
  }
  Response r;
  r.contentType = it->second.contentType;
  r.sharedBody = it->second.bytes;
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

Response Dashboard::login(const Request& request) {
  if (!limiter_.allow(request.clientAddress)) return jsonError(429, "尝试过于频繁，请稍后再试");
  constexpr std::string_view bearer = "Bearer ";
  const std::string_view header = request.authorization;
  if (!header.starts_with(bearer) || !auth_.tokenMatches(header.substr(bearer.size())))
    return jsonError(401, "令牌不正确");
  Response r = jsonResponse(200, json{{"status", "ok"}});
  r.headers.emplace_back("Set-Cookie", sessionCookie(auth_.startSession(), request.secureTransport, auth_.lifetime()));
  return r;
}

Response Dashboard::logout(const Request& request) {
  if (const auto cookie = cookieValue(request.cookie, kSessionCookie)) auth_.endSession(*cookie);
  Response r = jsonResponse(200, json{{"status", "ok"}});
  r.headers.emplace_back("Set-Cookie", sessionCookie("", request.secureTransport, std::chrono::seconds(0)));
  return r;
}

Response Dashboard::data(std::string_view path, const std::map<std::string, std::string>& query) {
  const auto filter = filterOf(query);
  if (!filter) return jsonError(400, "筛选条件无效");
  const auto route = std::find_if(std::begin(kApiRoutes), std::end(kApiRoutes),
                                  [&](const ApiRoute& r) { return r.path == path; });
  if (route == std::end(kApiRoutes)) return jsonError(404, "no such endpoint");
  ApiCall call{store_, *filter, query};
  if (route->zoned) {
    call.utcOffsetMinutes = integer(parameter(query, "tz")).value_or(0);
    if (call.utcOffsetMinutes < -14 * 60 || call.utcOffsetMinutes > 14 * 60) return jsonError(400, "时区无效");
  }
  return route->handle(call);
}

Response Dashboard::exportList(std::string_view path, const std::map<std::string, std::string>& query) {
  const auto filter = filterOf(query);
  if (!filter) return jsonError(400, "筛选条件无效");
  const bool csv = path.ends_with(".csv");
  // redact=1: addresses cut to /24 and /48, no raw bodies; for handing an
  // export to people who need the picture but not who sent what.
  const std::string redactParameter = parameter(query, "redact");
  if (redactParameter != "" && redactParameter != "0" && redactParameter != "1") return jsonError(400, "redact 只能是 0 或 1");
  const bool redacted = redactParameter == "1";
  Response r;
  r.contentType = csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
  r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"netcheck-reports") +
                                                    (redacted ? "-redacted." : ".") + (csv ? "csv" : "jsonl") + "\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.stream = exportProducer(store_, *filter, csv ? ExportFormat::csv : ExportFormat::jsonLines, 1000, redacted);
  return r;
}

// School name merges, for the administrator (behind the same login):
//   GET  /dashboard/api/aliases
//        {"aliases":[{"alias":KEY,"school":KEY,"created_at":MS}, ...]}
//   POST /dashboard/api/aliases?alias=NAME&school=NAME
//        merges NAME alias into school NAME: 200 {"alias":KEY,"school":KEY,
//        "created_at":MS}; 400/409 {"error":...} when refused
//   POST /dashboard/api/aliases/remove?alias=NAME
//        undoes it: 200 {"removed":true}, 404 when it was not merged
// Names may be typed as seen or given as keys (the schools API's school_key);
// both are folded to keys. The POSTs carry their values in the query string
// and no body, and must say Content-Type: application/json: a page on another
// site can send neither that type nor the SameSite=Strict session cookie
// without the browser asking first, and we never say yes.
bool Dashboard::isAliasPath(std::string_view path) {
  return path == "/dashboard/api/aliases" || path == "/dashboard/api/aliases/remove";
}

Response Dashboard::aliases(const Request& request, std::string_view path,
                            const std::map<std::string, std::string>& query) {
  const auto aliasJson = [](const SchoolAlias& a) {
    return json{{"alias", a.aliasKey}, {"school", a.schoolKey}, {"created_at", a.createdAtMs}};
  };
  if (request.method == "GET") {
    if (path != "/dashboard/api/aliases") return jsonError(405, "use POST");
    json list = json::array();
    for (const auto& a : listAliases(store_)) list.push_back(aliasJson(a));
    return jsonResponse(200, json{{"aliases", list}});
  }
  std::string type = request.contentType.substr(0, request.contentType.find(';'));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type != "application/json") return jsonError(415, "请以 Content-Type: application/json 提交");
  if (path == "/dashboard/api/aliases/remove") {
    const auto removed = removeAlias(store_, parameter(query, "alias"));
    if (const auto* refusal = std::get_if<AliasRefusal>(&removed)) return jsonError(refusal->status, refusal->message);
    if (!std::get<bool>(removed)) return jsonError(404, "这个名称没有被合并");
    return jsonResponse(200, json{{"removed", true}});
  }
  const auto added = addAlias(store_, parameter(query, "alias"), parameter(query, "school"), unixMillisNow());
  if (const auto* refusal = std::get_if<AliasRefusal>(&added)) return jsonError(refusal->status, refusal->message);
  return jsonResponse(200, aliasJson(std::get<SchoolAlias>(added)));
}

Response Dashboard::healthz() {
  try {
    store_.query("SELECT COUNT(*) FROM schema_migrations", {}, [](const SqlRow&) {});
    return jsonResponse(200, json{{"status", "ok"}});
  } catch (const std::exception&) {
    return jsonResponse(503, json{{"status", "store unavailable"}});
  }
}

}  // namespace collector
