#pragma once
// Where a person may be sent after signing in. One rule, here, for the sign-in page (which asks
// through /api/redirect-check) and for /auth/verify's redirect.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// A path on this site ("/x", never "//x" or with a backslash), or an absolute URL whose scheme
// is https (http too in "dev") and whose host KIVARO_REDIRECT_HOSTS allows. Anything a browser
// could read differently from this check (controls, blanks, backslashes, user info, escapes in
// the host, non-ASCII) is refused.
bool returnAllowed(std::string_view rd, const config::Config& cfg);

// Every byte outside the unreserved set escaped, for a query value.
std::string queryEscape(std::string_view s);

// GET /api/redirect-check?rd=...: 200 {"allowed": bool}.
http::Handler redirectCheck(const config::Config& cfg);

}  // namespace kivaro::server
