#pragma once
// Sliding-window event counts in Redis: one sorted set per key, one member per counted event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "redis/client.hpp"

namespace kivaro::ratelimit {

// The key a request is counted under; empty means the request is not limited.
using KeyFunc = std::function<std::string(const http::Request&)>;

// One budget an event is counted against: at most `limit` events under `key` per window.
struct Budget {
  std::string key;
  std::int64_t limit = 0;
};

// The answer to Reserve. When admitted, the event stands in every budget until it leaves the
// window or is released.
struct Reservation {
  std::chrono::seconds wait{0};  // zero: admitted; else the wait, at least one second
  std::size_t spent = 0;         // with a wait: the index of the first budget found spent
  // With a wait: the spent budget's first refusal in a window. A caller that records refusals
  // records this one, so a flood of refused requests leaves one record per budget and window.
  bool firstRefusal = false;
  std::vector<std::int64_t> left;  // when admitted: each budget's room after this event
  std::string member;              // the event, for Release
  bool Admitted() const { return wait.count() == 0; }
};

class Limiter {
 public:
  explicit Limiter(const redis::Client& rdb) : rdb_(&rdb) {}

  // Counts one event against every budget at once, or against none when one of them is spent
  // (checked in order; the first spent one is reported). One atomic step in Redis, so
  // concurrent callers never overdraw a budget. Errors: "eval reserve: ...".
  [[nodiscard]] Result<Reservation> Reserve(const Context& ctx, const std::vector<Budget>& budgets,
                                            std::chrono::milliseconds window) const;
  // Reserve and, in the same atomic step, once admitted, take the value under `takeKey` out of
  // Redis (GETDEL): for a step that pays for every attempt before it looks at anything. A
  // refusal takes nothing. `budgets` may be empty (then only the value is taken).
  // Errors: "eval reserve: ...".
  struct Reserved {
    Reservation reservation;
    std::optional<std::string> value;  // nullopt: refused, or nothing was under the key
  };
  [[nodiscard]] Result<Reserved> ReserveTake(const Context& ctx, const std::vector<Budget>& budgets,
                                             std::chrono::milliseconds window,
                                             std::string_view takeKey) const;
  // Takes the value under `key` out of Redis (GETDEL) and, in the same atomic step, reserves as
  // Reserve does against `prefixes`, each key completed by the string the value (a JSON object)
  // holds in its member `subjectMember`: a value written at one step can name the budgets its
  // next step draws on, which then costs one round trip for both. The reservation is absent when
  // the value names no subject or there are no budgets; a budget's own failure comes back as its
  // error while the value is still taken. Errors (of the step as a whole): "eval take: ...".
  struct Taken {
    std::optional<std::string> value;  // nullopt: nothing was under the key
    std::optional<Result<Reservation>> reservation;
  };
  [[nodiscard]] Result<Taken> TakeReserve(const Context& ctx, std::string_view key,
                                          std::string_view subjectMember,
                                          const std::vector<Budget>& prefixes,
                                          std::chrono::milliseconds window) const;
  // Reads the value under `readKey` and, in the same atomic step, when there is one, reserves as
  // Reserve does: for a secret kept in Redis, judged only once the attempt is paid for. Nothing
  // is reserved without a value; a budget's own failure comes back as its error beside the value.
  // Errors (of the step as a whole): "eval read: ...".
  struct Read {
    std::optional<std::string> value;  // nullopt: nothing under the key, nothing reserved
    Result<Reservation> reservation = Reservation{};
  };
  [[nodiscard]] Result<Read> ReadReserve(const Context& ctx, const std::vector<Budget>& budgets,
                                         std::chrono::milliseconds window,
                                         std::string_view readKey) const;
  // For a secret judged right once its attempt was paid for: SETs `claimKey` NX with `claimTTL`
  // and, in the same atomic step, when the claim is fresh, takes the event `r` back as Release
  // would. True for a fresh claim; otherwise the event stands. `budgets` may be empty (then only
  // the claim is made). Errors: "eval claim: ...".
  [[nodiscard]] Result<bool> ClaimReleasing(const Context& ctx, const std::vector<Budget>& budgets,
                                            const Reservation& r, std::string_view claimKey,
                                            std::chrono::seconds claimTTL) const;
  // Release, and in the same step SETs `claimKey` with `claimTTL` whether or not it was claimed
  // before, and deletes `dropKey` unless it is empty: the end of an attempt whose secret was right
  // and is used up. Errors: "eval release: ...".
  [[nodiscard]] Status ReleaseClaiming(const Context& ctx, const std::vector<Budget>& budgets,
                                       const Reservation& r, std::string_view claimKey,
                                       std::chrono::seconds claimTTL,
                                       std::string_view dropKey = {}) const;
  // Takes an admitted event back from the budgets it was counted against.
  // Errors: "eval release: ...".
  [[nodiscard]] Status Release(const Context& ctx, const std::vector<Budget>& budgets,
                               const Reservation& r) const;
  // Reserve against one budget: the wait, zero when admitted. Errors: "eval allow: ...".
  [[nodiscard]] Result<std::chrono::seconds> Allow(const Context& ctx, std::string_view key,
                                                   std::int64_t limit,
                                                   std::chrono::milliseconds window) const;

  // Counts every admitted request under keyFn's key and answers 429 once the budget is spent,
  // counting that refusal in `refused`. A limit of zero or less switches limiting off: the
  // wrapper then hands requests on untouched and never touches Redis. The logger is copied
  // (loggers share their sink).
  http::Middleware Middleware(KeyFunc keyFn, std::int64_t limit, std::chrono::milliseconds window,
                              const logging::Logger& log, metrics::Counter refused = {}) const;

 private:
  Result<Reservation> reserve(const std::vector<Budget>& budgets, std::chrono::milliseconds window,
                              std::string_view context) const;

  const redis::Client* rdb_;  // shared and safe for concurrent use; the limiter holds nothing else
};

inline Limiter New(const redis::Client& rdb) { return Limiter(rdb); }

// "Retry-After" with the whole seconds, then the plain-text 429 "rate limited".
void RespondLimited(http::Response& res, std::chrono::seconds retryAfter);

// The reserve script's reply for `budgets` budgets: {0, room...} or {index, wait, first}.
// Errors: "unexpected reply" for any other shape.
[[nodiscard]] Result<Reservation> parseReservation(const redis::Reply& reply, std::size_t budgets);

}  // namespace kivaro::ratelimit
