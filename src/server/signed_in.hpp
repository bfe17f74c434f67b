#pragma once
// The answer to a successful sign-in.
#include "account/signin.hpp"
#include "config/config.hpp"
#include "http/response.hpp"

namespace kivaro::server {

// The session's cookie, then 200 {"session_id","user_id","username"}.
void writeSignedIn(http::Response& res, const account::SignedIn& in, const config::Config& cfg);

// The "sid" cookie naming the stored session `s`.
void setSessionCookie(http::Response& res, const session::Session& s, const config::Config& cfg);

}  // namespace kivaro::server
