/*
 * Builds a handler that signs in whichever user the body names, with no credential asked for. A
 * request passes the environment check, body decoding and user lookup before a session is issued,
 * and a failure at one of these steps answers with a plain error and goes no further.
 */
#include "server/debug_handler.hpp"

#include <boost/json.hpp>

#include "account/new_session.hpp"
#include "http/response.hpp"
#include "server/body.hpp"
#include "server/client.hpp"
#include "server/json.hpp"
#include "server/signed_in.hpp"
#include "session/handle.hpp"

namespace kivaro::server {

http::Handler debugSession(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    // The route exists only in development; this guards a wiring mistake as well.
    if (!d->cfg.IsDev()) return http::PlainError(res, 404, "not available");
    // Stays 0 when the body has no user_id or a null one; the lookup below then runs with 0.
    std::int64_t userID = 0;
    if (!decodeBody(req, {{"user_id", &userID}})) return http::PlainError(res, 400, "invalid body");

    const auto at = attempt(req);
    auto u = d->users.Get(at.ctx, userID);
    // Tested before the general failure, so a missing user gives 404 and is not logged as an
    // error.
    if (!u && u.error().is(user::ErrNotFound)) return http::PlainError(res, 404, "user not found");
    if (!u) {
      d->log.Error("debug: user lookup failed", {{"error", u.error()}, {"user_id", userID}});
      return http::PlainError(res, 500, "internal server error");
    }
    auto s = account::IssueSession(*d, at, userID, "debug");
    if (!s) return http::PlainError(res, 500, "internal server error");
    setSessionCookie(res, *s, d->cfg);
    d->log.Info("debug: session issued",
                {{"user_id", userID}, {"session", session::PublicHandle(s->ID)}});
    writeJSON(res, 201,
              boost::json::object{{"expires_at", timefmt::RFC3339NanoLocal(s->ExpiresAt)},
                                  {"session_id", s->ID},
                                  {"user_id", userID}});
  };
}

}  // namespace kivaro::server
