#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/auth_handler.hpp"
#include "server/body.hpp"
#include "server/respond.hpp"
#include "session/cookie.hpp"

namespace kivaro::server {

void debugHandler::createSession(http::Request& req, http::Response& res) const {
  // The route exists only in development; this guards a wiring mistake as well.
  if (!cfg.IsDev()) return http::PlainError(res, 404, "not available");
  std::int64_t userID = 0;
  if (!decodeBody(req, {{"user_id", &userID}})) return http::PlainError(res, 400, "invalid body");

  auto u = users.Get(req.ctx, userID);
  if (!u && u.error().is(user::ErrNotFound)) return http::PlainError(res, 404, "user not found");
  if (!u) {
    log.Error("debug: user lookup failed", {{"error", u.error()}, {"user_id", userID}});
    return http::PlainError(res, 500, "internal server error");
  }
  auto id = session::GenerateID();
  if (!id) return http::PlainError(res, 500, "internal server error");
  const auto now = timefmt::Now();
  const session::Session s{.ID = *id,
                           .UserID = userID,
                           .CreatedAt = now,
                           .ExpiresAt = now + cfg.SessionTTL,
                           .IP = clientIP(req),
                           .UserAgent = std::string(req.headers.Get("User-Agent")),
                           .Revoked = false};
  if (auto ok = sessions.Create(req.ctx, s); !ok) {
    log.Error("debug: session create failed", {{"error", ok.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  session::SetCookie(res, s.ID, cfg.SessionHMACKey, s.ExpiresAt, cfg.CookieSecure());
  log.Info("debug: session issued", {{"user_id", userID}, {"session_id", s.ID}});
  writeJSON(res, 201,
            boost::json::object{{"expires_at", timefmt::RFC3339NanoLocal(s.ExpiresAt)},
                                {"session_id", s.ID},
                                {"user_id", userID}});
}

}  // namespace kivaro::server
