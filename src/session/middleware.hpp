#pragma once
// Attaches the session named by a valid "sid" cookie to the request, and the guard that needs one.
#include <functional>
#include <string_view>

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "session/store.hpp"

namespace kivaro::session {

// How the live session a verified cookie names is found: ErrNotFound when there is none. It may
// leave more on the request for the handlers behind (see SessionUsers).
using Loader = std::function<Result<Session>(http::Request& req, std::string_view id)>;

// Never ends a request itself: it only attaches a session and, when the cookie names no live
// row, adds the clearing cookie (for `cookieDomain`, as the cookie was issued). The logger is
// copied (loggers share their sink).
http::Middleware Middleware(Loader load, std::string_view hmacKey, const logging::Logger& log,
                            std::string_view cookieDomain = {});
// Finds sessions with store.Get.
http::Middleware Middleware(Store store, std::string_view hmacKey, const logging::Logger& log,
                            std::string_view cookieDomain = {});

// 401 "unauthorized" unless an earlier Middleware attached a session.
http::Handler Require(http::Handler next);

}  // namespace kivaro::session
