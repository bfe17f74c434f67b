#pragma once
// A browser session: one row of `sessions`, its sentinels, and the per-request carrier.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "http/request.hpp"

namespace kivaro::session {

inline constexpr std::size_t SessionIDBytes = 32;

// The request has no "sid" cookie, or its value has no ".".
inline constexpr Sentinel ErrNoSession{"no session cookie"};
inline constexpr Sentinel ErrInvalidSignature{"invalid session signature"};
// No usable row: no such id, expired, or revoked.
inline constexpr Sentinel ErrNotFound{"session not found"};

struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  timefmt::Time CreatedAt{};
  timefmt::Time ExpiresAt{};
  std::string IP;
  std::string UserAgent;
  bool Revoked = false;
};

// Attaches a copy of `s` to the request for the handlers that run after the middleware.
void WithSession(http::Request& req, Session s);
// The attached session, or nullopt when the request is anonymous.
[[nodiscard]] std::optional<Session> FromContext(const http::Request& req);

}  // namespace kivaro::session
