// HTTPS through libcurl's multi interface, driven from our own loop: that is
// how the caller gets the status before the body, reads the body at its own
// pace, and how one deadline covers everything.
#include "platform/https.h"

#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/gzip_decoder.h"
#include "text.h"

namespace netcheck::platform {

namespace {

// One multi handle for the process: its connection cache is the pool that
// both exchanges share, and it keeps the loaded CA store between them.
CURLM* sharedMulti() {
  static CURLM* multi = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return m;
  }();
  return multi;
}

// OpenSSL 3 takes tens of milliseconds to parse a whole CA bundle, most of
// a run's time. A hashed folder of the same certificates lets it read only
// the issuer it needs; Debian's update-ca-certificates writes both from one
// list. So where libcurl's default folder is hashed, it alone is our trust.
bool hasHashedCertificates(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.size() == 10 && name.ends_with(".0") &&
        name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The hashed default folder, or nothing to keep libcurl's own defaults.
const std::optional<std::string>& hashedDefaultFolder() {
  static const std::optional<std::string> folder = []() -> std::optional<std::string> {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->age < CURLVERSION_SEVENTH || !info->capath || !hasHashedCertificates(info->capath)) return std::nullopt;
    return std::string(info->capath);
  }();
  return folder;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

class CurlTransfer final : public HttpsBody {
 public:
  explicit CurlTransfer(const HttpsRequest& request) : request_(request) {}

  ~CurlTransfer() override {
    if (easy_) {
      curl_multi_remove_handle(sharedMulti(), easy_);
      curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headers_);
  }

  // Sets the transfer up and runs it until the answer's headers are in.
  HttpsResult start() {
    easy_ = curl_easy_init();
    if (!easy_) return failed("cannot create a transfer");
    configure();
    if (curl_multi_add_handle(sharedMulti(), easy_) != CURLM_OK) return failed("cannot start the transfer");
    if (!pump([this] { return headersDone_; })) return failed(error_);
    if (!headersDone_) return failed("the server closed the connection without an answer");
    HttpsResult result;
    result.response.emplace();
    result.response->status = status_;
    result.response->location = location_;
    return result;
  }

  BodyRead read(char* buffer, std::size_t size) override {
    if (!pump([this] { return pos_ < pending_.size(); })) return {.count = -1, .error = error_};
    if (pos_ >= pending_.size()) return {.count = 0, .error = {}};
    const std::size_t n = std::min(size, pending_.size() - pos_);
    std::memcpy(buffer, pending_.data() + pos_, n);
    pos_ += n;
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    return {.count = static_cast<std::ptrdiff_t>(n), .error = {}};
  }

  bool timedOut() const { return timedOut_; }

 private:
  HttpsResult failed(const std::string& cause) {
    HttpsResult result;
    result.error = cause;
    result.timedOut = timedOut_;
    return result;
  }

  void configure() {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_easy_setopt(e, CURLOPT_USERAGENT, request_.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connectTimeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer we give up on while the system resolver is still asking
    // would otherwise wait for that lookup (10 s and more with a silent DNS
    // server) before it lets go: leave the lookup to finish on its own.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif

    // libcurl ignores OpenSSL's variables; honour them as OpenSSL would, each
    // one replacing its own default location.
    const std::string certFile = environment("SSL_CERT_FILE");
    const std::string certDir = environment("SSL_CERT_DIR");
    if (!certFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, certFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, certFile.c_str());
    }
    if (!certDir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, certDir.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, certDir.c_str());
    }
    if (certFile.empty() && certDir.empty() && hashedDefaultFolder()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, hashedDefaultFolder()->c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, hashedDefaultFolder()->c_str());
    }

    // The caller chose the proxy; an empty one keeps libcurl from reading
    // the environment on its own.
    if (request_.proxy) {
      const HttpsProxy& p = *request_.proxy;
      const std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
      proxyUrl_ = p.scheme + "://" + host + ":" + std::to_string(p.port);
      curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl_.c_str());
      // Apart from the URL, so no text of libcurl's can carry them: Basic on
      // the CONNECT from the start, or the SOCKS login.
      if (p.username) {
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.username->c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.password.c_str());
      }
      // An HTTP proxy carries the TLS connection through a CONNECT tunnel; a
      // SOCKS proxy's connection is the tunnel.
      if (p.scheme == "http" || p.scheme == "https") {
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      }
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }

    // Nothing beyond the headers we mean to send: no Accept, no Expect.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    // Asked for and decoded by us, not libcurl: its decoder stops at the end
    // of the first gzip member and fails on the rest of the body.
    headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");
    for (const auto& [name, value] : request_.headers)
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (request_.body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data());
      if (request_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    } else if (request_.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      t->status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      t->location_.reset();
      t->gzip_.reset();
    } else if (trim(line).empty()) {
      // 1xx answers come before the real one.
      if (t->status_ >= 200) t->headersDone_ = true;
    } else if (startsWithIgnoringAsciiCase(line, "location:") && !t->location_) {
      t->location_ = std::string(trim(line.substr(9)));
    } else if (startsWithIgnoringAsciiCase(line, "content-encoding:") &&
               asciiLower(trim(line.substr(17))) == "gzip") {
      t->gzip_ = std::make_unique<GzipDecoder>();
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    if (!t->gzip_) {
      t->pending_.append(data, size * count);
    } else if (!t->gzip_->feed(std::string_view(data, size * count), t->pending_)) {
      return 0;  // ends the transfer; pump() tells why
    }
    return size * count;
  }

  // Runs the transfer until `ready()` holds or it ends; false (with error_)
  // when it failed or ran out of time.
  template <typename Ready>
  bool pump(Ready ready) {
    CURLM* multi = sharedMulti();
    for (;;) {
      if (ready()) return true;
      if (finished_) {
        if (gzip_ && !gzip_->error().empty()) {
          error_ = gzip_->error();
          return false;
        }
        if (result_ == CURLE_OK && gzip_ && !gzip_->complete()) {
          error_ = "gzip: unexpected end of the compressed body";
          return false;
        }
        if (result_ == CURLE_OK) return true;
        error_ = errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(result_));
        if (request_.proxy && (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_PROXY ||
                               result_ == CURLE_PROXY || result_ == CURLE_RECV_ERROR) && !headersDone_)
          error_ = "proxyconnect " + proxyUrl_ + ": " + error_;
        return false;
      }
      const auto now = Clock::now();
      if (now >= request_.deadline) {
        timedOut_ = true;
        error_ = headersDone_ ? "timed out reading the body" : "timed out awaiting the answer";
        return false;
      }
      if (tlsTooSlow(now)) {
        error_ = "TLS handshake timeout";
        return false;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || finished_) continue;
      // Wake up at least every 100 ms to keep an eye on our own limits.
      long waitMs = 100;
      if (request_.deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request_.deadline - now).count() + 1;
        waitMs = std::clamp<long>(static_cast<long>(left), 1, waitMs);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
  }

  // libcurl bounds the TLS handshake only by its connect timeout; we end it
  // ourselves once it has run longer than our own TLS bound since the TCP
  // connection (to the server or the proxy) was made.
  bool tlsTooSlow(Clock::time_point now) {
    if (headersDone_ || request_.scheme != "https") return false;
    curl_off_t connected = 0, pretransfer = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (connected == 0 || pretransfer != 0) return false;
    if (!tcpConnectedAt_) tcpConnectedAt_ = now;
    return now - *tcpConnectedAt_ > request_.tlsTimeout;
  }

  const HttpsRequest request_;  // a copy: the body outlives the caller's request
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string proxyUrl_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  int status_ = 0;
  std::optional<std::string> location_;
  std::unique_ptr<GzipDecoder> gzip_;  // for an answer sent gzip-encoded
  bool headersDone_ = false;
  bool finished_ = false;
  bool timedOut_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  std::size_t pos_ = 0;
  std::string error_;
  std::optional<Clock::time_point> tcpConnectedAt_;
};

}  // namespace

HttpsResult httpsExchange(const HttpsRequest& request) {
  auto transfer = std::make_unique<CurlTransfer>(request);
  HttpsResult result = transfer->start();
  if (result.response) result.response->body = std::move(transfer);
  return result;
}

}  // namespace netcheck::platform
