#include "account/budget.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "account/errors.hpp"
#include "ratelimit/address.hpp"
#include "totp/used_codes.hpp"

namespace kivaro::account {

namespace {
constexpr std::chrono::hours kFailureWindow{1};
}  // namespace

std::string LoginFinishBucket(const Attempt& at, std::string_view email) {
  return "login:finish:ip:" + ratelimit::AddressKey(at.client.IP) + ":email:" + std::string(email);
}

std::string LoginFinishAddressBucket(const Attempt& at) {
  return "login:finish:ip:" + ratelimit::AddressKey(at.client.IP);
}

std::string AccountFailureBucket(std::string_view email) {
  return "login:finish:account:" + std::string(email);
}

namespace {

// A spent budget's refusal: logged, its wait handed to the caller.
Error refused(const Deps& d, Attempt& at, const FailureHold& h, const ratelimit::Reservation& r,
              std::string_view area, std::int64_t userID) {
  d.log.Info(std::string(area) + ": rate-limited", {{"user_id", userID}, {"retry_after", r.wait}});
  at.retryAfter = r.wait;
  return Error(h.account == r.spent ? ErrAccountRateLimited : ErrRateLimited);
}

// The budgets a failure of `u` with `m` is counted against.
FailureHold budgetsOf(const Deps& d, const Attempt& at, const user::User& u, Method m) {
  FailureHold h;
  if (const auto limit = d.cfg.RateLimit.LoginFinishPerHour; limit > 0)
    h.budgets.push_back({LoginFinishBucket(at, u.Email), limit});
  if (const auto limit = d.cfg.RateLimit.AccountFailuresPerHour; m == Method::Code && limit > 0) {
    h.account = h.budgets.size();
    h.budgets.push_back({AccountFailureBucket(u.Email), limit});
  }
  return h;
}

// Reserves one failure against `h`'s budgets. `userID` is only logged: 0 while no account is known.
Result<FailureHold> reserve(const Deps& d, Attempt& at, FailureHold h, Method m,
                            std::string_view area, std::int64_t userID) {
  if (h.budgets.empty()) return h;

  auto r = d.limiter.Reserve(at.ctx, h.budgets, kFailureWindow);
  if (!r) {
    // Nothing else stands between a code and a sweep of the code space, so codes wait for Redis.
    if (m == Method::Code) {
      d.log.Warn(std::string(area) + ": ratelimit check failed", {{"error", r.error()}});
      return Unexpected(ErrUnavailable);
    }
    d.log.Warn(std::string(area) + ": ratelimit check failed (failing open)", {{"error", r.error()}});
    return FailureHold{};
  }
  if (r->Admitted()) {
    h.reservation = std::move(*r);
    return h;
  }
  return std::unexpected(refused(d, at, h, *r, area, userID));
}

}  // namespace

Result<FailureHold> ReserveFailure(const Deps& d, Attempt& at, const user::User& u, Method m,
                                   std::string_view area) {
  return reserve(d, at, budgetsOf(d, at, u, m), m, area, u.ID);
}

Result<bool> SpendCode(const Deps& d, Attempt& at, const user::User& u,
                       std::optional<std::uint64_t> step, std::string_view area) {
  FailureHold h = budgetsOf(d, at, u, Method::Code);
  if (h.budgets.empty()) {
    if (!step) return false;
    auto fresh = d.usedCodes.Claim(u.ID, *step);
    if (!fresh) {
      // Without the record a watched code could be used again: refuse rather than fail open.
      d.log.Warn(std::string(area) + ": replay check failed", {{"error", fresh.error()}});
      return Unexpected(ErrUnavailable);
    }
    return *fresh;
  }
  if (!step) {
    auto hold = reserve(d, at, std::move(h), Method::Code, area, u.ID);
    if (!hold) return std::unexpected(hold.error());
    FailureStands(d, *hold, u);
    return false;
  }
  auto r = d.limiter.ReserveClaim(at.ctx, h.budgets, kFailureWindow, totp::UsedCodes::Key(u.ID, *step),
                                  totp::UsedCodes::kTTL);
  if (!r) {
    // Nothing else stands between a code and a sweep of the code space, so codes wait for Redis.
    d.log.Warn(std::string(area) + ": ratelimit check failed", {{"error", r.error()}});
    return Unexpected(ErrUnavailable);
  }
  if (!r->reservation.Admitted())
    return std::unexpected(refused(d, at, h, r->reservation, area, u.ID));
  if (r->fresh) return true;
  h.reservation = std::move(r->reservation);
  FailureStands(d, h, u);
  return false;
}

Result<FailureHold> ReserveAddressFailure(const Deps& d, Attempt& at, std::string_view area) {
  FailureHold h;
  if (const auto limit = d.cfg.RateLimit.LoginFinishPerHour; limit > 0)
    h.budgets.push_back({LoginFinishAddressBucket(at), limit});
  return reserve(d, at, std::move(h), Method::Discoverable, area, at.userID);
}

void ReleaseFailure(const Deps& d, const Attempt& at, const FailureHold& h,
                    std::string_view area) {
  if (auto ok = d.limiter.Release(at.ctx, h.budgets, h.reservation); !ok)
    d.log.Warn(std::string(area) + ": ratelimit release failed", {{"error", ok.error()}});
}

void FailureStands(const Deps& d, const FailureHold& h, const user::User& u) {
  // Only the failure that used the last unit warns, not every refusal after it.
  if (h.account && *h.account < h.reservation.left.size() && h.reservation.left[*h.account] == 0)
    d.log.Warn("totp: account budget spent", {{"user_id", u.ID}});
}

}  // namespace kivaro::account
