#pragma once
#include "common/error.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"

namespace kivaro::site {

// The whole HTTP handler: router with every route, wrapped in the global pipeline. The returned
// handler owns the router; the logger, pool and client must outlive it.
Result<http::Handler> New(const config::Config& cfg, const logging::Logger& log,
                          const postgres::Pool& pg, const redis::Client& rc);

}  // namespace kivaro::site
