/*
 * Puts a session's signed cookie on an answer and reads the id back from a later request, using
 * the same HMAC key from the configuration both times.
 */
#include "server/signed_in.hpp"

#include <boost/json.hpp>

#include "server/json.hpp"
#include "session/cookie.hpp"

namespace kivaro::server {

// The cookie takes its expiry from the stored session, so both end together.
void setSessionCookie(http::Response& res, const session::Session& s, const config::Config& cfg) {
  session::SetCookie(res, s.ID, cfg.SessionHMACKey, s.ExpiresAt, cfg.CookieSecure(),
                     cfg.CookieDomain);
}

void writeSignedIn(http::Response& res, const account::SignedIn& in, const config::Config& cfg) {
  setSessionCookie(res, in.session, cfg);
  writeJSON(res, 200,
            boost::json::object{{"user_id", in.user.ID}, {"username", in.user.Username}});
}

std::string carriedSession(const http::Request& req, const config::Config& cfg) {
  auto id = session::IDFromRequest(req, cfg.SessionHMACKey);
  return id ? std::move(*id) : std::string();
}

}  // namespace kivaro::server
