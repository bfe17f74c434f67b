#pragma once
// The answer to a successful sign-in.
#include <string>

#include "account/signin.hpp"
#include "config/config.hpp"
#include "http/response.hpp"

namespace kivaro::server {

// The session's cookie, then 200 {"user_id","username"}. The session's id stays in the cookie,
// out of reach of the page's script.
void writeSignedIn(http::Response& res, const account::SignedIn& in, const config::Config& cfg);

// The id of the session the request's "sid" cookie names when its signature holds, else empty;
// for Attempt::carriedSession.
std::string carriedSession(const http::Request& req, const config::Config& cfg);

// The "sid" cookie naming the stored session `s`.
void setSessionCookie(http::Response& res, const session::Session& s, const config::Config& cfg);

}  // namespace kivaro::server
