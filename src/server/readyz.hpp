#pragma once
// Readiness: whether the stores this service cannot work without answer now.
#include "http/handler.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"

namespace kivaro::server {

// 200 {"status":"ready"} when PostgreSQL and Redis each answer a ping within a second; else 503
// with "ok" or the failure for each. The pool and the client must outlive the handler.
http::Handler readyz(const postgres::Pool& pg, const redis::Client& rc);

}  // namespace kivaro::server
