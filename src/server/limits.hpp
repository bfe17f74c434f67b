#pragma once
// Per-address limits on the routes that start a ceremony.
#include <chrono>
#include <cstdint>
#include <string>

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "ratelimit/limiter.hpp"

namespace kivaro::server {

// Counts requests under prefix + ":ip:" + the client address as ratelimit::AddressKey counts it;
// the identity when `limit` is zero or less. Refusals are counted under the limiter `prefix`.
http::Middleware perIPLimiter(const logging::Logger& log, const ratelimit::Limiter& limiter,
                              std::string prefix, std::int64_t limit,
                              std::chrono::milliseconds window,
                              const metrics::Registry& counted);

}  // namespace kivaro::server
