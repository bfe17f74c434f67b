/*
 * Builds a middleware that limits requests per client address, or passes handlers through
 * untouched when the limit is off.
 */
#include "server/limits.hpp"

#include "ratelimit/address.hpp"
#include "server/client.hpp"

namespace kivaro::server {

http::Middleware perIPLimiter(const logging::Logger& log, const ratelimit::Limiter& limiter,
                              std::string prefix, std::int64_t limit,
                              std::chrono::milliseconds window,
                              const metrics::Registry& counted) {
  if (limit <= 0) return [](http::Handler next) { return next; };
  // Must come before the lambda below, which moves prefix away and would leave an empty name to
  // count under.
  auto refused = counted.RateLimited(prefix);
  return limiter.Middleware(
      [prefix = std::move(prefix)](const http::Request& req) {
        return prefix + ":ip:" + ratelimit::AddressKey(clientIP(req));
      },
      limit, window, log, refused);
}

}  // namespace kivaro::server
