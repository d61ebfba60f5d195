#include "dashboard/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace collector {
namespace {

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Sessions beyond this many push out the oldest: logins are rare, and the
// map must not grow without bound.
constexpr std::size_t kMaxSessions = 1000;

}  // namespace

Auth::Auth(std::optional<std::string> adminToken, std::chrono::seconds sessionLifetime) : lifetime_(sessionLifetime) {
  if (adminToken && !adminToken->empty()) tokenDigest_ = sha256(*adminToken);
}

bool Auth::tokenMatches(std::string_view offered) const {
  if (!tokenDigest_) return false;
  // Comparing digests keeps the time independent of where the texts differ
  // and of their lengths.
  const std::string digest = sha256(offered);
  return CRYPTO_memcmp(digest.data(), tokenDigest_->data(), digest.size()) == 0;
}

std::string Auth::startSession() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session");
  const std::string value = hex(bytes, sizeof bytes);
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [now](const auto& s) { return s.second <= now; });
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[sha256(value)] = now + lifetime_;
  return value;
}

bool Auth::sessionValid(std::string_view cookie) {
  if (!enabled() || cookie.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(sha256(cookie));
  return it != sessions_.end() && it->second > Clock::now();
}

void Auth::endSession(std::string_view cookie) {
  std::lock_guard lock(mutex_);
  sessions_.erase(sha256(cookie));
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string sessionCookie(std::string_view value, bool secure, std::chrono::seconds maxAge) {
  return std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
         std::to_string(maxAge.count()) + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

}  // namespace collector
