// HTTPS through WinHTTP, synchronous, one request handle per exchange. WinHTTP
// follows no redirect and uses no proxy of its own here: both are the
// caller's decisions. gzip is decoded by our own decoder, since WinHTTP's
// own decompression is missing on older systems.
#include "platform/https.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "platform/gzip_decoder.h"
#include "platform/windows/wide.h"

namespace netcheck::platform {

namespace {

// One session per proxy choice (in practice one for the process): WinHTTP
// pools connections per session, so the report may go out on the connection
// the address request opened. The proxy is set on the session because not
// every WinHTTP (Wine's, for one) honours it on a single request.
HINTERNET sessionFor(const std::string& userAgent, const std::wstring& proxy) {
  static std::map<std::wstring, HINTERNET> sessions;
  if (const auto found = sessions.find(proxy); found != sessions.end()) return found->second;
  // The bypass decision was ours; WinHTTP gets no list of its own.
  HINTERNET s = proxy.empty() ? WinHttpOpen(toWide(userAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                              : WinHttpOpen(toWide(userAgent).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) return s;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
    WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // HTTP/2 where the system offers it; older ones refuse the option.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  sessions.emplace(proxy, s);
  return s;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

enum class Phase { connecting, awaiting, reading };

int millisecondsLeft(Clock::time_point deadline, std::chrono::milliseconds cap) {
  if (deadline == Clock::time_point::max()) return static_cast<int>(cap.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, cap.count()));
}

std::string systemText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE
                                                                                   : FORMAT_MESSAGE_FROM_SYSTEM);
  FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? toUtf8(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "system error" : out;
}

bool isTimeout(DWORD error) { return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT; }

// The cause in words a network engineer can act on. WinHTTP's codes are
// coarse (Wine reports every certificate failure as 12157 and time-outs as
// 10060), so the phase we were in and the request fill in what they cannot.
std::string describe(DWORD error, Phase phase, const HttpsRequest& request) {
  const std::string hostPort = request.host + ":" + std::to_string(request.port);
  const std::string code = " (error " + std::to_string(error) + ")";
  const std::string proxy =
      request.proxy ? "proxyconnect " + request.proxy->host + ":" + std::to_string(request.proxy->port) + ": " : "";
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return proxy + "could not resolve host " + (request.proxy ? request.proxy->host : request.host) + code;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return proxy + "could not connect to " +
             (request.proxy ? request.proxy->host + ":" + std::to_string(request.proxy->port) : hostPort) +
             ": connection refused or unreachable" + code;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return (phase == Phase::connecting ? "connection to " + hostPort + " reset before the answer"
                                         : std::string("connection reset by the server")) +
             code;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS handshake failed: certificate signed by an unknown authority" + code;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS handshake failed: certificate is not valid for " + request.host + code;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS handshake failed: certificate has expired or is not yet valid" + code;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "TLS handshake failed: certificate has been revoked" + code;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS handshake with " + hostPort + " failed: certificate rejected or no secure channel" + code;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response" + code;
    default:
      break;
  }
  if (isTimeout(error)) {
    switch (phase) {
      case Phase::connecting:
        return "timed out connecting to " + hostPort + " or in the TLS handshake" + code;
      case Phase::awaiting:
        return "timed out awaiting the answer" + code;
      case Phase::reading:
        return "timed out reading the body" + code;
    }
  }
  return systemText(error) + code;
}

class WinHttpBody final : public HttpsBody {
 public:
  WinHttpBody(Handle connection, Handle request, const HttpsRequest& call, bool gzip)
      : connection_(std::move(connection)), request_(std::move(request)), call_(call), gzip_(gzip) {}

  BodyRead read(char* buffer, std::size_t size) override {
    if (!gzip_) return readRaw(buffer, size);
    while (decodedPos_ >= decoded_.size()) {
      decoded_.clear();
      decodedPos_ = 0;
      const BodyRead raw = readRaw(compressed_, sizeof compressed_);
      if (raw.count < 0) return raw;
      if (raw.count == 0)
        return gunzip_.complete() ? BodyRead{.count = 0, .error = {}}
                                  : BodyRead{.count = -1, .error = "gzip: unexpected end of the compressed body"};
      if (!gunzip_.feed(std::string_view(compressed_, static_cast<std::size_t>(raw.count)), decoded_))
        return {.count = -1, .error = gunzip_.error()};
    }
    const std::size_t n = std::min(size, decoded_.size() - decodedPos_);
    std::memcpy(buffer, decoded_.data() + decodedPos_, n);
    decodedPos_ += n;
    return {.count = static_cast<std::ptrdiff_t>(n), .error = {}};
  }

 private:
  BodyRead readRaw(char* buffer, std::size_t size) {
    if (call_.deadline != Clock::time_point::max() && Clock::now() >= call_.deadline)
      return {.count = -1, .error = "timed out reading the body"};
    const int left = millisecondsLeft(call_.deadline, std::chrono::milliseconds(INT_MAX));
    WinHttpSetTimeouts(request_.h, left, left, left, left);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.h, &available))
      return {.count = -1, .error = describe(GetLastError(), Phase::reading, call_)};
    if (available == 0) return {.count = 0, .error = {}};
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, available, 1u << 20}));
    if (!WinHttpReadData(request_.h, buffer, want, &got))
      return {.count = -1, .error = describe(GetLastError(), Phase::reading, call_)};
    return {.count = static_cast<std::ptrdiff_t>(got), .error = {}};
  }

  Handle connection_;
  Handle request_;
  HttpsRequest call_;
  bool gzip_;
  GzipDecoder gunzip_;
  std::string decoded_;
  std::size_t decodedPos_ = 0;
  char compressed_[16384];
};

// WinHTTP times each step on its own: the name resolution, the TCP connect,
// and every send and receive of the TLS handshake. It cannot say "30 s for
// resolving and connecting together" or "10 s for the whole handshake", so
// those bounds are kept as deadlines, the way the caller's overall deadline
// is: each step's timeout is what is left until its phase's deadline, set
// again from the status callback as WinHTTP enters a phase, and a handshake
// that ends past its deadline fails the exchange.
class PhaseClock {
 public:
  explicit PhaseClock(const HttpsRequest& call)
      : connectBy(std::min(call.deadline, Clock::now() + call.connectTimeout)),
        deadline_(call.deadline),
        tls_(call.tlsTimeout) {}

  const Clock::time_point connectBy;  // name resolution and TCP connect, together
  bool lateHandshake = false;

  // A handshake step's own bound: never more than the handshake may take.
  std::chrono::milliseconds tlsStepBound() const {
    return std::chrono::milliseconds(millisecondsLeft(std::min(deadline_, Clock::now() + tls_), tls_));
  }

  void setStepTimeouts(HINTERNET request, Clock::time_point connectUntil, std::chrono::milliseconds step) const {
    const int connectMs = millisecondsLeft(connectUntil, std::chrono::milliseconds(INT_MAX));
    const int stepMs = static_cast<int>(step.count());
    WinHttpSetTimeouts(request, connectMs, connectMs, stepMs, stepMs);
    // Some WinHTTPs (Wine's among them) wait for the handshake's reads under
    // the response timeout, not the receive one.
    DWORD handshakeWait = static_cast<DWORD>(stepMs);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &handshakeWait, sizeof handshakeWait);
  }

  static void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (context) reinterpret_cast<PhaseClock*>(context)->entered(request, status);
  }

 private:
  void entered(HINTERNET request, DWORD status) {
    const auto now = Clock::now();
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        // The name is resolved: the connect gets what is left of their
        // shared bound.
        setStepTimeouts(request, connectBy, tlsStepBound());
        break;
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        // Windows says so once TCP is up, before the handshake: the
        // handshake's deadline starts here. Others (Wine) say so only after
        // the handshake, whose steps were then bounded one by one: a connect
        // and handshake that ended past both bounds together had a handshake
        // that took too long.
        handshakeBy_ = std::min(deadline_, now + tls_);
        setStepTimeouts(request, connectBy, std::chrono::milliseconds(millisecondsLeft(*handshakeBy_, tls_)));
        if (now > connectBy + tls_) lateHandshake = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        if (handshakeBy_ && now > *handshakeBy_) lateHandshake = true;
        handshakeBy_.reset();
        break;
      default:
        break;
    }
  }

  const Clock::time_point deadline_;
  const std::chrono::milliseconds tls_;
  std::optional<Clock::time_point> handshakeBy_;
};

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

HttpsResult failure(std::string cause, bool timedOut = false) {
  HttpsResult result;
  result.error = std::move(cause);
  result.timedOut = timedOut;
  return result;
}

}  // namespace

HttpsResult httpsExchange(const HttpsRequest& call) {
  // WinHTTP speaks to HTTP proxies only; it has no SOCKS client.
  if (call.proxy && call.proxy->scheme != "http")
    return failure("proxyconnect " + call.proxy->host + ":" + std::to_string(call.proxy->port) +
                   ": WinHTTP cannot use a \"" + call.proxy->scheme + "\" proxy; it reaches proxies over plain HTTP only");
  std::wstring proxyName;
  if (call.proxy) {
    const std::string host = call.proxy->host.find(':') != std::string::npos ? "[" + call.proxy->host + "]"
                                                                              : call.proxy->host;
    proxyName = toWide(host + ":" + std::to_string(call.proxy->port));
  }
  HINTERNET session = sessionFor(call.userAgent, proxyName);
  if (!session) return failure("cannot open a WinHTTP session (error " + std::to_string(GetLastError()) + ")");

  const bool v6 = call.host.find(':') != std::string::npos;
  Handle connection(WinHttpConnect(session, toWide(v6 ? "[" + call.host + "]" : call.host).c_str(),
                                   static_cast<INTERNET_PORT>(call.port), 0));
  if (!connection.h) return failure(describe(GetLastError(), Phase::connecting, call));
  Handle request(WinHttpOpenRequest(connection.h, toWide(call.method).c_str(), toWide(call.target).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    call.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!request.h) return failure(describe(GetLastError(), Phase::connecting, call));

  // No cookies, no credentials, no redirects of WinHTTP's own. The one login
  // we ever give is the proxy's, from its URL: Basic, given before the first
  // request so the CONNECT can carry it, and kept for the proxy's challenge
  // where a WinHTTP sends it only then.
  const bool proxyLogin = call.proxy && call.proxy->username;
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!proxyLogin) features |= WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (proxyLogin)
    WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          toWide(*call.proxy->username).c_str(), toWide(call.proxy->password).c_str(), nullptr);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);

  std::wstring headers = L"Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : call.headers) headers += toWide(name + ": " + value) + L"\r\n";

  // Connection and TLS under the client's own bounds, and never past the
  // caller's deadline.
  PhaseClock phases(call);
  phases.setStepTimeouts(request.h, phases.connectBy, phases.tlsStepBound());
  WinHttpSetStatusCallback(request.h, &PhaseClock::onStatus,
                           WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  const DWORD bodySize = call.body ? static_cast<DWORD>(call.body->size()) : 0;
  void* body = call.body ? const_cast<char*>(call.body->data()) : WINHTTP_NO_REQUEST_DATA;
  const auto tlsStep = phases.tlsStepBound();
  const auto sendStart = Clock::now();
  const BOOL sent = WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(-1L), body, bodySize, bodySize,
                                       reinterpret_cast<DWORD_PTR>(&phases));
  const DWORD sendError = sent ? ERROR_SUCCESS : GetLastError();
  // The phases are over, and `phases` is about to go.
  WinHttpSetStatusCallback(request.h, nullptr, 0, 0);
  const auto tlsMs = call.tlsTimeout.count();
  const std::string tlsTooSlow = "TLS handshake with " + call.host + ":" + std::to_string(call.port) +
                                 " took longer than " +
                                 (tlsMs % 1000 == 0 ? std::to_string(tlsMs / 1000) + " s" : std::to_string(tlsMs) + " ms");
  if (!sent) {
    const bool late = call.deadline != Clock::time_point::max() && Clock::now() >= call.deadline;
    if (phases.lateHandshake && !late) return failure(tlsTooSlow + " (error " + std::to_string(sendError) + ")");
    // Wine reports a handshake that ran out of time as a secure-channel
    // error (12157), just like a rejected certificate; the clock tells them
    // apart.
    const bool ranOut = Clock::now() - sendStart >= tlsStep * 9 / 10;
    if (!isTimeout(sendError) && ranOut &&
        (sendError == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || sendError == ERROR_WINHTTP_SECURE_FAILURE ||
         sendError == ERROR_WINHTTP_CONNECTION_ERROR))
      return failure("TLS handshake with " + call.host + ":" + std::to_string(call.port) + " timed out (error " +
                         std::to_string(sendError) + ")",
                     late);
    return failure(describe(sendError, Phase::connecting, call), isTimeout(sendError) && late);
  }
  if (phases.lateHandshake) return failure(tlsTooSlow);

  const DWORD waitMs = call.deadline == Clock::time_point::max()
                           ? INFINITE
                           : static_cast<DWORD>(millisecondsLeft(call.deadline, std::chrono::milliseconds(INT_MAX)));
  // INFINITE reads as -1 here, which WinHTTP takes as no limit.
  const int connectMs = millisecondsLeft(call.deadline, call.connectTimeout);
  WinHttpSetTimeouts(request.h, connectMs, connectMs, static_cast<int>(waitMs), static_cast<int>(waitMs));
  DWORD responseWait = waitMs;
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseWait, sizeof responseWait);
  if (!WinHttpReceiveResponse(request.h, nullptr)) {
    const DWORD error = GetLastError();
    const bool late = call.deadline != Clock::time_point::max() && Clock::now() >= call.deadline;
    return failure(describe(error, Phase::awaiting, call), isTimeout(error) && late);
  }

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure("malformed HTTP response: no status code");
  // A WinHTTP that did not send the proxy's login before its challenge gets
  // it now, once; the answer to that is the answer.
  if (status == HTTP_STATUS_PROXY_AUTH_REQ && proxyLogin) {
    WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          toWide(*call.proxy->username).c_str(), toWide(call.proxy->password).c_str(), nullptr);
    if (!WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(-1L), body, bodySize, bodySize, 0) ||
        !WinHttpReceiveResponse(request.h, nullptr)) {
      const DWORD error = GetLastError();
      const bool late = call.deadline != Clock::time_point::max() && Clock::now() >= call.deadline;
      return failure(describe(error, Phase::awaiting, call), isTimeout(error) && late);
    }
    size = sizeof status;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failure("malformed HTTP response: no status code");
  }
  // Through a tunnel only the proxy asks for a login: its refusal is a failed
  // connection, not the server's answer.
  if (status == HTTP_STATUS_PROXY_AUTH_REQ && call.proxy)
    return failure("proxyconnect " + call.proxy->host + ":" + std::to_string(call.proxy->port) +
                   ": Proxy Authentication Required" + (proxyLogin ? " (the login in the proxy URL was refused)" : ""));

  HttpsResult result;
  result.response.emplace();
  result.response->status = static_cast<int>(status);
  if (const auto location = queryText(request.h, WINHTTP_QUERY_LOCATION)) result.response->location = toUtf8(*location);
  const auto encoding = queryText(request.h, WINHTTP_QUERY_CONTENT_ENCODING);
  const bool gzip = encoding && _wcsicmp(encoding->c_str(), L"gzip") == 0;
  result.response->body = std::make_unique<WinHttpBody>(std::move(connection), std::move(request), call, gzip);
  return result;
}

}  // namespace netcheck::platform
