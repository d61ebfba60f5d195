#pragma once
// What a change says, and how each receiver wants it said: a plain JSON
// object, or the text and markdown messages of the group-chat robots campus
// IT teams use (WeCom, DingTalk, Feishu), in Chinese.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collector {

enum class WebhookFormat { json, wecom, dingtalk, feishu };

// Where to send and in what shape. The URL is a secret: the robots' keys
// are in it, so only `label` is ever shown.
struct WebhookTarget {
  WebhookFormat format = WebhookFormat::json;
  std::string url;
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string label;   // "wecom https://qyapi.weixin.qq.com/…"
  // A digest of format and URL: what the store knows the target by.
  std::string id;
};

// "[json|wecom|dingtalk|feishu=]http(s)://host[:port]/path?query"; an error
// that repeats nothing of the URL past its host.
struct WebhookParse {
  std::optional<WebhookTarget> target;
  std::string error;
};
WebhookParse parseWebhook(std::string_view spec);

std::string_view formatName(WebhookFormat format);

// One change, raised or recovered, as the messages tell it.
struct AlertEvent {
  std::string event;  // "raised" or "recovered"
  std::int64_t changeId = 0;
  std::string kind;   // kKindMismatch, kKindFailure, kKindCarrier
  std::string schoolKey;
  std::string school;
  std::string probeServer;  // empty: every server of the school
  std::string before;       // as Finding keeps them
  std::string after;
  std::string recovered;    // the figure it came back to
  std::int64_t beforeReports = 0;
  std::int64_t afterReports = 0;
  std::int64_t baselineFrom = 0;
  std::int64_t baselineTo = 0;
  std::int64_t windowFrom = 0;
  std::int64_t windowTo = 0;
  std::int64_t at = 0;  // raised or recovered, Unix ms
  std::string link;     // the school's 趋势 on the window
};

// The request body for a format.
std::string messageBody(WebhookFormat format, const AlertEvent& event);
// The Chinese text the robots show (markdown when `markdown`).
std::string messageText(const AlertEvent& event, bool markdown);

// Whether a receiver took the message: a 2xx answer, and for the robots a
// body whose error code is 0 (they answer 200 to a bad key or a rate limit).
bool accepted(WebhookFormat format, unsigned status, std::string_view body);

// The dashboard's 趋势 view of a school from one time to another, by the
// days of China Standard Time that the network team reads.
std::string trendLink(const std::string& dashboardBase, const std::string& schoolKey, std::int64_t fromMs,
                      std::int64_t toMs);

}  // namespace collector
