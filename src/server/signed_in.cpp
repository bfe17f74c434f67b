/*
 * Answers a successful sign-in: writeSignedIn hands the stored session to setSessionCookie, then
 * writes the JSON body, so the cookie and the body's session_id are made from the same ID.
 */
#include "server/signed_in.hpp"

#include <boost/json.hpp>

#include "server/json.hpp"
#include "session/cookie.hpp"

namespace kivaro::server {

void setSessionCookie(http::Response& res, const session::Session& s, const config::Config& cfg) {
  // The cookie takes the stored session's own expiry.
  session::SetCookie(res, s.ID, cfg.SessionHMACKey, s.ExpiresAt, cfg.CookieSecure(),
                     cfg.CookieDomain);
}

void writeSignedIn(http::Response& res, const account::SignedIn& in, const config::Config& cfg) {
  setSessionCookie(res, in.session, cfg);
  writeJSON(res, 200,
            boost::json::object{{"session_id", in.session.ID},
                                {"user_id", in.user.ID},
                                {"username", in.user.Username}});
}

}  // namespace kivaro::server
