#pragma once
// Forward authentication: a reverse proxy asks, before passing a request on to an application,
// whether it comes from a live session, and hands the person's identity on in X-Auth-* headers.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "user/store.hpp"

namespace kivaro::server {

// Every value of "role" in a raw query, percent-decoded; a malformed escape drops that one value.
std::vector<std::string> requiredRoles(std::string_view query);

// /auth/verify (every method; the body is never read), behind the session middleware with a
// session::SessionUsers loader and no guard: without a session it answers 401, or a 302 to the
// sign-in page when a trusted proxy names an allowed address the person was going to.
http::Handler verify(user::Store users, const config::Config& cfg, logging::Logger log);

}  // namespace kivaro::server
