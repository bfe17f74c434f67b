#include "account/budget.hpp"

#include <chrono>

#include "account/errors.hpp"

namespace kivaro::account {

namespace {
constexpr std::chrono::hours kFailureWindow{1};
}  // namespace

std::string LoginFinishBucket(const Attempt& at, std::string_view email) {
  return "login:finish:ip:" + at.client.IP + ":email:" + std::string(email);
}

Status WithinFailureBudget(const Deps& d, Attempt& at, const user::User& u,
                           std::string_view area) {
  const std::int64_t limit = d.cfg.RateLimit.LoginFinishPerHour;
  if (limit <= 0) return {};
  auto wait = d.limiter.Check(at.ctx, LoginFinishBucket(at, u.Email), limit, kFailureWindow);
  if (!wait) {
    d.log.Warn(std::string(area) + ": ratelimit check failed (failing open)",
               {{"error", wait.error()}});
    return {};
  }
  if (wait->count() <= 0) return {};
  d.log.Info(std::string(area) + ": rate-limited", {{"user_id", u.ID}, {"retry_after", *wait}});
  at.retryAfter = *wait;
  return Unexpected(ErrRateLimited);
}

void ChargeFailure(const Deps& d, const Attempt& at, std::string_view email,
                   std::string_view area) {
  if (d.cfg.RateLimit.LoginFinishPerHour <= 0) return;
  const std::string key = LoginFinishBucket(at, email);
  if (auto ok = d.limiter.Record(at.ctx, key, kFailureWindow); !ok)
    d.log.Warn(std::string(area) + ": ratelimit record failed", {{"error", ok.error()}, {"key", key}});
}

}  // namespace kivaro::account
