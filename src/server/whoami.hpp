#pragma once
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "user/store.hpp"

namespace kivaro::server {

struct SessionUser {
  user::User user;
  std::vector<std::string> roles;
};

// The user and roles of the session the middleware attached (read along with it by a
// session::SessionUsers loader, asked for here otherwise). nullopt after answering 401 (no
// session, or its user is gone) or 500 itself.
std::optional<SessionUser> sessionUser(http::Request& req, http::Response& res,
                                       const user::Store& users, const logging::Logger& log);

// GET /whoami, behind the session middleware (with a session::SessionUsers loader) and the guard.
http::Handler whoami(user::Store users, logging::Logger log);

}  // namespace kivaro::server
