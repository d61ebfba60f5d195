#include "alerts/messages.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "alerts/detector.h"
#include "text.h"

namespace collector {
namespace {

using json = nlohmann::ordered_json;

// The network team reads times in China Standard Time.
constexpr std::int64_t kChinaOffsetMs = 8 * 3'600'000;

std::string chinaTime(std::int64_t ms, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>((ms + kChinaOffsetMs) / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string percentText(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", share * 100);
  return text;
}

std::string hexDigest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return netcheck::hexOf(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

const char* kindName(const std::string& kind) {
  if (kind == kKindMismatch) return "DNS 出口与流量出口不一致的比例";
  if (kind == kKindFailure) return "探测失败的比例";
  return "解析结果的主要运营商";
}

// "教育网（92%）" or "35%".
std::string figureText(const std::string& kind, const std::string& value) {
  if (value.empty()) return "无";
  const FigureValue v = figureValue(value);
  return kind == kKindCarrier ? v.carrier + "（" + percentText(v.share) + "）" : percentText(v.share);
}

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A figure for the plain JSON body: a share as a number, a carrier as an
// object with its share.
json figureJson(const std::string& kind, const std::string& value) {
  if (value.empty()) return nullptr;
  const FigureValue v = figureValue(value);
  if (kind == kKindCarrier) return json{{"carrier", v.carrier}, {"share", v.share}};
  return v.share;
}

std::string percentEncoded(std::string_view text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A school name as typed by students goes into markdown: the characters that
// would make it a link or emphasis are dropped, and it is kept short.
std::string plainName(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) != 0x80 && ++chars > 64) {
      out += "…";
      break;
    }
    if (c < 0x20 || std::string_view("[]()<>*_`#|\\~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string_view formatName(WebhookFormat format) {
  switch (format) {
    case WebhookFormat::wecom: return "wecom";
    case WebhookFormat::dingtalk: return "dingtalk";
    case WebhookFormat::feishu: return "feishu";
    case WebhookFormat::json: break;
  }
  return "json";
}

WebhookParse parseWebhook(std::string_view spec) {
  WebhookTarget t;
  const auto eq = spec.find('=');
  const auto scheme = spec.find("://");
  if (eq != std::string_view::npos && (scheme == std::string_view::npos || eq < scheme)) {
    const std::string_view name = spec.substr(0, eq);
    if (name == "json") t.format = WebhookFormat::json;
    else if (name == "wecom") t.format = WebhookFormat::wecom;
    else if (name == "dingtalk") t.format = WebhookFormat::dingtalk;
    else if (name == "feishu") t.format = WebhookFormat::feishu;
    else return {std::nullopt, "the format must be json, wecom, dingtalk or feishu"};
    spec.remove_prefix(eq + 1);
  }
  t.url = std::string(spec);
  std::string_view rest = spec;
  if (rest.starts_with("https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return {std::nullopt, "expects an http:// or https:// URL"};
  }
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (path.find('#') != std::string_view::npos) path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) return {std::nullopt, "a user name or password in the URL is not supported"};
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {std::nullopt, "the URL's host is not valid"};
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(":")) return {std::nullopt, "the URL's host is not valid"};
    t.port = authority.empty() ? "" : std::string(authority.substr(1));
  } else {
    const auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    t.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty() || t.port.find_first_not_of("0123456789") != std::string::npos || t.port.size() > 5 ||
      std::stoi(t.port) < 1 || std::stoi(t.port) > 65535)
    return {std::nullopt, "the URL's host or port is not valid"};
  for (const char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {std::nullopt, "the URL holds blanks or control characters"};
  t.target = path.starts_with("?") ? "/" + std::string(path) : std::string(path);
  // Only the scheme and host are ever shown: the path and query carry keys.
  t.label = std::string(formatName(t.format)) + " " + (t.tls ? "https://" : "http://") +
            (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + "/…";
  t.id = hexDigest(std::string(formatName(t.format)) + " " + t.url);
  return {t, {}};
}

std::string trendLink(const std::string& dashboardBase, const std::string& schoolKey, std::int64_t fromMs,
                      std::int64_t toMs) {
  std::string base = dashboardBase;
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "dashboard/#/trend?school_key=" + percentEncoded(schoolKey) +
         "&from=" + chinaTime(fromMs, "%Y-%m-%d") + "&to=" + chinaTime(toMs - 1, "%Y-%m-%d");
}

std::string messageText(const AlertEvent& e, bool markdown) {
  const bool raised = e.event == "raised";
  const std::string school = plainName(e.school);
  const std::string where = e.probeServer.empty() ? "" : "（解析服务器 " + plainName(e.probeServer) + "）";
  const std::string title = std::string("netcheck ") + (raised ? "发现变化：" : "已恢复：") + school + where;
  const std::string window = chinaTime(e.windowFrom, "%m-%d %H:%M") + " 至 " + chinaTime(e.windowTo, "%m-%d %H:%M");
  const std::string baseline = chinaTime(e.baselineFrom, "%m-%d %H:%M") + " 至 " + chinaTime(e.baselineTo, "%m-%d %H:%M");
  std::string lines[6];
  lines[0] = std::string("变化：") + kindName(e.kind) + " " + figureText(e.kind, e.before) + " → " +
             figureText(e.kind, e.after);
  lines[1] = "最近：" + window + "（北京时间），" + std::to_string(e.afterReports) + " 份报告";
  lines[2] = "基线：" + baseline + "，" + std::to_string(e.beforeReports) + " 份报告";
  if (!raised) lines[3] = "现在：" + figureText(e.kind, e.recovered) + "，已回到变化前的水平";
  lines[4] = "趋势：" + e.link;
  std::string out = markdown ? "### " + title + "\n" : title + "\n";
  for (const auto& line : lines)
    if (!line.empty()) out += (markdown ? "> " : "") + line + "\n";
  if (markdown) {
    // The link as a link, for the clients that show markdown.
    out.erase(out.rfind("> 趋势："));
    out += "> [查看趋势](" + e.link + ")\n";
  }
  return out;
}

std::string messageBody(WebhookFormat format, const AlertEvent& e) {
  switch (format) {
    case WebhookFormat::wecom:
      return dumped(json{{"msgtype", "markdown"}, {"markdown", {{"content", messageText(e, true)}}}});
    case WebhookFormat::dingtalk: {
      // The title is what the chat list shows; DingTalk's keyword check
      // reads it too, and "netcheck" is in both.
      const std::string title = std::string("netcheck ") + (e.event == "raised" ? "发现变化" : "已恢复") + "：" +
                                plainName(e.school);
      return dumped(json{{"msgtype", "markdown"}, {"markdown", {{"title", title}, {"text", messageText(e, true)}}}});
    }
    case WebhookFormat::feishu:
      return dumped(json{{"msg_type", "text"}, {"content", {{"text", messageText(e, false)}}}});
    case WebhookFormat::json: break;
  }
  return dumped(json{{"event", e.event},
                     {"id", e.changeId},
                     {"kind", e.kind},
                     {"school_key", e.schoolKey},
                     {"school", e.school},
                     {"probe_server", e.probeServer.empty() ? json(nullptr) : json(e.probeServer)},
                     {"before", figureJson(e.kind, e.before)},
                     {"after", figureJson(e.kind, e.after)},
                     {"recovered", e.recovered.empty() ? json(nullptr) : figureJson(e.kind, e.recovered)},
                     {"before_reports", e.beforeReports},
                     {"after_reports", e.afterReports},
                     {"baseline", {{"from", e.baselineFrom}, {"to", e.baselineTo}}},
                     {"window", {{"from", e.windowFrom}, {"to", e.windowTo}}},
                     {"at", e.at},
                     {"link", e.link},
                     {"text", messageText(e, false)}});
}

bool accepted(WebhookFormat format, unsigned status, std::string_view body) {
  if (status < 200 || status > 299) return false;
  if (format == WebhookFormat::json) return true;
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  const auto zero = [&](const char* name) {
    const auto it = answer.find(name);
    return it != answer.end() && it->is_number_integer() && it->get<long long>() == 0;
  };
  if (format == WebhookFormat::feishu) return zero("code") || (!answer.contains("code") && zero("StatusCode"));
  return zero("errcode");
}

}  // namespace collector
