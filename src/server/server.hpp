#pragma once
// The HTTP front: global pipeline, shared answers, component wiring.
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "user/store.hpp"

namespace kivaro::server {

// What the site hands to Mount. The referenced objects outlive every handler.
struct Deps {
  config::Config Config;
  const logging::Logger& Log;
  const postgres::Pool& Postgres;
  const redis::Client& Redis;
};

// What Mount hands back so the site can protect its own routes.
struct Auth {
  http::Middleware SessionMiddleware;
  // SessionMiddleware whose loader also reads the session's user and roles, in the session's own
  // round trip once the session is known (SessionUsers), for handlers that need the user.
  http::Middleware SessionWithUser;
  http::Middleware RequireSession;
  // The same store the handlers use.
  std::optional<user::Store> Users;
  const logging::Logger* Log = nullptr;
};

// Builds every component once and registers the sign-in and account routes on mux.
// Its only error is "webauthn config: ...".
Result<Auth> Mount(http::Router& mux, const Deps& deps);

// securityHeaders(csrfCheck(AllowedOrigins)(maxBodySize(1 MiB)(next))).
http::Middleware GlobalMiddleware(const config::Config& cfg);

}  // namespace kivaro::server
