#include "dashboard/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "text.h"

namespace collector {
namespace {

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hexSha256(std::string_view text) {
  return netcheck::hexOf(sha256(text));
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Auth::Clock::now().time_since_epoch()).count();
}

}  // namespace

Auth::Auth(std::optional<std::string> adminToken, std::chrono::seconds sessionLifetime, Store& store)
    : lifetime_(sessionLifetime), store_(store) {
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
  const std::string value = netcheck::hexOf(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const std::int64_t now = nowMs();
  store_.execute(pruneSessionsSql(store_.dialect()), {now});
  store_.execute(saveSessionSql(store_.dialect()),
                 {hexSha256(value), now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count()});
  return value;
}

bool Auth::sessionValid(std::string_view cookie) {
  if (!enabled() || cookie.empty()) return false;
  bool found = false;
  store_.query(sessionValidSql(store_.dialect()), {hexSha256(cookie), nowMs()}, [&](const SqlRow&) { found = true; });
  return found;
}

void Auth::endSession(std::string_view cookie) { store_.execute(deleteSessionSql(store_.dialect()), {hexSha256(cookie)}); }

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
