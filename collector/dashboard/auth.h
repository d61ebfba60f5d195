#pragma once
// Who may see the dashboard: whoever knows the administrator token, which the
// operator sets (nothing is built in). A correct token buys a session: a
// random cookie value, kept in the store only as its SHA-256, so that every
// instance on the same database honours it, a restart logs nobody out, and
// neither the table nor a lookup's timing gives a usable value away.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace collector {

class Auth {
 public:
  // Wall time: expiries are compared by every instance, and across restarts.
  using Clock = std::chrono::system_clock;

  // No token: the dashboard is off.
  Auth(std::optional<std::string> adminToken, std::chrono::seconds sessionLifetime, Store& store);

  bool enabled() const { return tokenDigest_.has_value(); }
  // Compares in constant time whatever the lengths.
  bool tokenMatches(std::string_view offered) const;
  // A new session's cookie value (64 hex digits). These three throw
  // std::runtime_error when the store fails.
  std::string startSession();
  bool sessionValid(std::string_view cookieValue);
  void endSession(std::string_view cookieValue);
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::optional<std::string> tokenDigest_;
  std::chrono::seconds lifetime_;
  Store& store_;
};

// The value of one cookie in a Cookie header, if it is there.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);
// Set-Cookie for the session: HttpOnly, SameSite=Strict, Secure over HTTPS.
std::string sessionCookie(std::string_view value, bool secure, std::chrono::seconds maxAge);

inline constexpr std::string_view kSessionCookie = "netcheck_session";

}  // namespace collector
