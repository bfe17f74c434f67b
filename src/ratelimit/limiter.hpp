#pragma once
// Sliding-window event counts in Redis: one sorted set per key, one member per counted event.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "redis/client.hpp"

namespace kivaro::ratelimit {

// The key a request is counted under; empty means the request is not limited.
using KeyFunc = std::function<std::string(const http::Request&)>;

class Limiter {
 public:
  explicit Limiter(const redis::Client& rdb) : rdb_(&rdb) {}

  // Admits and counts one event, or returns the wait (at least one second) without counting.
  // A zero wait means admitted. Errors: "eval allow: ...".
  [[nodiscard]] Result<std::chrono::seconds> Allow(const Context& ctx, std::string_view key,
                                                   std::int64_t limit,
                                                   std::chrono::milliseconds window) const;
  // Like Allow but never adds an event. Errors: "eval check: ...".
  [[nodiscard]] Result<std::chrono::seconds> Check(const Context& ctx, std::string_view key,
                                                   std::int64_t limit,
                                                   std::chrono::milliseconds window) const;
  // Adds one event whatever the budget says. Errors: "eval record: ...".
  [[nodiscard]] Status Record(const Context& ctx, std::string_view key,
                              std::chrono::milliseconds window) const;

  // Counts every admitted request under keyFn's key and answers 429 once the budget is spent.
  // A limit of zero or less switches limiting off: the wrapper then hands requests on untouched
  // and never touches Redis. The logger is copied (loggers share their sink).
  http::Middleware Middleware(KeyFunc keyFn, std::int64_t limit, std::chrono::milliseconds window,
                              const logging::Logger& log) const;

 private:
  const redis::Client* rdb_;  // shared and safe for concurrent use; the limiter holds nothing else
};

inline Limiter New(const redis::Client& rdb) { return Limiter(rdb); }

// "Retry-After" with the whole seconds, then the plain-text 429 "rate limited".
void RespondLimited(http::Response& res, std::chrono::seconds retryAfter);

// A script's reply: "OK" is a zero wait, other text a whole number of seconds.
// Errors: "parse retry-after \"<text>\": ..." and "unexpected return type <type>".
[[nodiscard]] Result<std::chrono::seconds> parseRetryAfter(const redis::Reply& reply);

}  // namespace kivaro::ratelimit
