#include "ratelimit/limiter.hpp"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/quote.hpp"
#include "http/response.hpp"
#include "ratelimit/scripts.hpp"

namespace kivaro::ratelimit {

namespace {

std::string nowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// One EVAL, with the script text every time. A nil reply is a failed call, not a reply to parse.
Result<std::chrono::seconds> evalWait(const redis::Client& rdb, std::string_view script,
                                      std::string_view key, std::vector<std::string> args,
                                      std::string_view context) {
  auto reply = rdb.Eval(script, {std::string(key)}, args);
  if (!reply) return Up(reply, context);
  if (reply->IsNil()) return Wrap(Error::Fail("nil reply"), context);
  return parseRetryAfter(*reply);
}

}  // namespace

Result<std::chrono::seconds> parseRetryAfter(const redis::Reply& reply) {
  const std::string* text = reply.Str();
  if (!text) {
    const char* type = reply.IsNil() ? "nil" : reply.Int() ? "integer" : "array";
    return Fail(std::string("unexpected return type ") + type);
  }
  if (*text == "OK") return std::chrono::seconds(0);
  std::int64_t secs = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, secs, 10);
  if (ec == std::errc::result_out_of_range)
    return Fail("parse retry-after " + quote::Text(*text) + ": value out of range");
  if (ec != std::errc() || end != last || first == last)
    return Fail("parse retry-after " + quote::Text(*text) + ": invalid syntax");
  return std::chrono::seconds(secs);
}

// The client bounds every call with its own I/O timeout, so the request context is not consulted.
Result<std::chrono::seconds> Limiter::Allow(const Context&, std::string_view key,
                                            std::int64_t limit,
                                            std::chrono::milliseconds window) const {
  // A fresh member per event, so events in the same millisecond are all counted.
  auto member = crypto::NewUUIDv4();
  if (!member) return Up(member, "eval allow");
  return evalWait(*rdb_, scripts::kAllow, key,
                  {nowMillis(), std::to_string(window.count()), std::to_string(limit), *member},
                  "eval allow");
}

Result<std::chrono::seconds> Limiter::Check(const Context&, std::string_view key,
                                            std::int64_t limit,
                                            std::chrono::milliseconds window) const {
  return evalWait(*rdb_, scripts::kCheck, key,
                  {nowMillis(), std::to_string(window.count()), std::to_string(limit)},
                  "eval check");
}

Status Limiter::Record(const Context&, std::string_view key,
                       std::chrono::milliseconds window) const {
  auto member = crypto::NewUUIDv4();
  if (!member) return Up(member, "eval record");
  auto wait = evalWait(*rdb_, scripts::kRecord, key,
                       {nowMillis(), std::to_string(window.count()), *member}, "eval record");
  if (!wait) return Up(wait);
  return {};
}

void RespondLimited(http::Response& res, std::chrono::seconds retryAfter) {
  res.headers.Set("Retry-After", std::to_string(retryAfter.count()));
  http::PlainError(res, 429, "rate limited");
}

http::Middleware Limiter::Middleware(KeyFunc keyFn, std::int64_t limit,
                                     std::chrono::milliseconds window,
                                     const logging::Logger& log) const {
  if (limit <= 0) return [](http::Handler next) { return next; };
  return [self = *this, keyFn = std::move(keyFn), limit, window,
          log](http::Handler next) -> http::Handler {
    return [self, keyFn, limit, window, log, next = std::move(next)](http::Request& req,
                                                                     http::Response& res) {
      const std::string key = keyFn(req);
      if (key.empty()) return next(req, res);
      auto wait = self.Allow(req.ctx, key, limit, window);
      if (!wait) {
        // Fail open: a Redis outage must not lock every caller out.
        log.Warn("ratelimit: failed (failing open)", {{"error", wait.error().message()}, {"key", key}});
        return next(req, res);
      }
      if (*wait > std::chrono::seconds(0)) return RespondLimited(res, *wait);
      next(req, res);
    };
  };
}

}  // namespace kivaro::ratelimit
