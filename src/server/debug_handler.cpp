#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/auth_handler.hpp"
#include "server/body.hpp"
#include "server/respond.hpp"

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
  const auto s = issueSession(req, res, sessions, cfg, log, userID, "debug");
  if (!s) return;
  log.Info("debug: session issued", {{"user_id", userID}, {"session_id", s->ID}});
  writeJSON(res, 201,
            boost::json::object{{"expires_at", timefmt::RFC3339NanoLocal(s->ExpiresAt)},
                                {"session_id", s->ID},
                                {"user_id", userID}});
}

}  // namespace kivaro::server
