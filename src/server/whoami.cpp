/*
 * Resolves the session attached to a request into its user and roles, and answers whoami with them
 * as JSON. When the lookup fails it has already written the error response, so a caller that gets
 * an empty result must return without writing another.
 */
#include "server/whoami.hpp"

#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/json.hpp"
#include "session/handle.hpp"
#include "session/session.hpp"
#include "session/session_users.hpp"

namespace kivaro::server {

std::optional<SessionUser> sessionUser(http::Request& req, http::Response& res,
                                       const user::Store& users, const logging::Logger& log) {
  const auto s = session::FromContext(req);
  if (!s) {
    http::PlainError(res, 401, "unauthorized");
    return std::nullopt;
  }
  // Read along with the session when its loader could; asked for here otherwise.
  const auto* loaded = session::SessionUsers::UserOf(req);
  // The pair is taken by value, so moving out of it at the end leaves what the loader holds
  // untouched.
  auto [u, roles] = loaded ? *loaded : users.GetWithRoles(req.ctx, s->UserID);
  // Must come before the general check below, which would turn a missing user into a 500. Here the
  // session stands for nobody any more, so the answer is 401.
  if (!u && u.error().is(user::ErrNotFound)) {
    log.Warn("session references missing user", {{"user_id", s->UserID}, {"session", session::PublicHandle(s->ID)}});
    http::PlainError(res, 401, "unauthorized");
    return std::nullopt;
  }
  if (!u) {
    log.Error("user lookup failed", {{"error", u.error()}, {"user_id", s->UserID}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  if (!roles) {
    log.Error("roles lookup failed", {{"error", roles.error()}, {"user_id", u->ID}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  return SessionUser{.user = std::move(*u), .roles = std::move(*roles)};
}

http::Handler whoami(user::Store users, logging::Logger log) {
  return [users, log](http::Request& req, http::Response& res) {
    // The guard in front lets only requests with a session through.
    auto found = sessionUser(req, res, users, log);
    if (!found) return;
    const auto& [u, roles] = *found;
    boost::json::value roleList = nullptr;  // no role at all reads as null, not []
    if (!roles.empty()) {
      boost::json::array a;
      for (const auto& r : roles) a.emplace_back(r);
      roleList = std::move(a);
    }
    writeJSON(res, 200,
              boost::json::object{{"email", u.Email},
                                  {"roles", std::move(roleList)},
                                  {"user_id", u.ID},
                                  {"username", u.Username}});
  };
}

}  // namespace kivaro::server
