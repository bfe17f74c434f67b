#pragma once
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "user/store.hpp"

namespace kivaro::server {

// GET /whoami, behind the session middleware (with a session::SessionUsers loader) and the guard.
http::Handler whoami(user::Store users, logging::Logger log);

}  // namespace kivaro::server
