#pragma once
// Where every component is built, once, and every sign-in and account route registered.
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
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
  // Null: nothing is counted.
  const metrics::Registry* Metrics = nullptr;
};

// What Mount hands back so the site can protect its own routes with what the handlers use.
struct Auth {
  http::Middleware SessionMiddleware;
  // SessionMiddleware whose loader also reads the session's user and roles, in the session's own
  // round trip once the session is known (session::SessionUsers), for handlers that need the user.
  http::Middleware SessionWithUser;
  http::Middleware RequireSession;
  user::Store Users;
  logging::Logger Log;
  // GET /readyz with each store's failure in full, sharing the public route's pings: for the
  // operator's listener, never the public one.
  http::Handler ReadinessDetail;
};

// Its only error is "webauthn config: ...".
[[nodiscard]] Result<Auth> Mount(http::Router& mux, const Deps& deps);

}  // namespace kivaro::server
