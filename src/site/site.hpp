#pragma once
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"

namespace kivaro::site {

struct Site {
  // The router with every route, wrapped in the global pipeline; owns the router.
  http::Handler handler;
  // The requests `handler` answers without waiting, for http::ServerOptions::quick.
  std::function<bool(const http::Request&)> quick;
  // GET /readyz in full (each store's failure), for the metrics listener alone.
  http::Handler readinessDetail;
};

// The logger, pool and client must outlive what it returns, and so must `counted`, which, when
// given, counts every answer by route and every sign-in.
[[nodiscard]] Result<Site> New(const config::Config& cfg, const logging::Logger& log,
                               const postgres::Pool& pg, const redis::Client& rc,
                               const metrics::Registry* counted = nullptr);

}  // namespace kivaro::site
