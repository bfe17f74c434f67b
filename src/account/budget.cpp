#include "account/budget.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "account/batch.hpp"
#include "account/ceremony.hpp"
#include "account/errors.hpp"
#include "authn/state.hpp"
#include "ratelimit/address.hpp"
#include "totp/used_codes.hpp"

namespace kivaro::account {

namespace {
constexpr std::chrono::hours kFailureWindow{1};
}  // namespace

std::string LoginFinishBucket(const Attempt& at, std::string_view email) {
  return "login:finish:ip:" + ratelimit::AddressKey(at.client.RealIP) + ":email:" + std::string(email);
}

std::string LoginFinishAddressBucket(const Attempt& at) {
  return "login:finish:ip:" + ratelimit::AddressKey(at.client.RealIP);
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
  at.firstRefusal = r.firstRefusal;
  return Error(h.account == r.spent ? ErrAccountRateLimited : ErrRateLimited);
}

// The budgets a failure with `m` of the account whose stored e-mail is `email` is counted against.
FailureHold budgetsOf(const Deps& d, const Attempt& at, std::string_view email, Method m) {
  FailureHold h;
  if (const auto limit = d.cfg.RateLimit.LoginFinishPerHour; limit > 0)
    h.budgets.push_back({LoginFinishBucket(at, email), limit});
  if (const auto limit = d.cfg.RateLimit.AccountFailuresPerHour; m == Method::Code && limit > 0) {
    h.account = h.budgets.size();
    h.budgets.push_back({AccountFailureBucket(email), limit});
  }
  return h;
}

// The client address's own budget, for a failure that names no account.
FailureHold addressBudget(const Deps& d, const Attempt& at) {
  FailureHold h;
  if (const auto limit = d.cfg.RateLimit.LoginFinishPerHour; limit > 0)
    h.budgets.push_back({LoginFinishAddressBucket(at), limit});
  return h;
}

// What the limiter answered `r` for one failure against `h`'s budgets makes of the attempt.
// `userID` is only logged: 0 while no account is known.
Result<FailureHold> held(const Deps& d, Attempt& at, FailureHold h, Result<ratelimit::Reservation> r,
                         Method m, std::string_view area, std::int64_t userID) {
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

// Reserves one failure against `h`'s budgets.
Result<FailureHold> reserve(const Deps& d, Attempt& at, FailureHold h, Method m,
                            std::string_view area, std::int64_t userID) {
  if (h.budgets.empty()) return h;
  auto r = d.limiter.Reserve(at.ctx, h.budgets, kFailureWindow);
  return held(d, at, std::move(h), std::move(r), m, area, userID);
}

}  // namespace

Result<FailureHold> ReserveFailure(const Deps& d, Attempt& at, const user::User& u, Method m,
                                   std::string_view area) {
  return reserve(d, at, budgetsOf(d, at, u.Email, m), m, area, u.ID);
}

namespace {

// A spent budget's audit row still names the account, when there is one: the answer is the same
// either way, and the operator reads whose budget it was.
void attribute(const Deps& d, Attempt& at, const std::string& emailKey) {
  auto answers = Read(d, at, {user::Store::GetByEmailStatement(emailKey)});
  if (auto u = user::Store::GetByEmailFrom(answers[0])) at.userID = u->ID;
}

}  // namespace

Result<FailureHold> ReserveCodeFailure(const Deps& d, Attempt& at, std::string_view email,
                                       std::string_view area) {
  // An address no row can hold is still charged, under its text as typed.
  const auto key = user::Store::EmailKey(email);
  const std::string charged = key ? *key : std::string(email);
  auto hold = reserve(d, at, budgetsOf(d, at, charged, Method::Code), Method::Code, area, 0);
  // A spent budget's refusals after its first in the window write no row: they need no account.
  if (!hold && key && !hold.error().is(ErrUnavailable) &&
      (at.firstRefusal ||
       !(hold.error().is(ErrRateLimited) || hold.error().is(ErrAccountRateLimited))))
    attribute(d, at, *key);
  return hold;
}

Result<bool> SettleCode(const Deps& d, const Attempt& at, const FailureHold& h,
                        const user::User& u, std::optional<std::uint64_t> step,
                        std::string_view area) {
  if (!step) {
    FailureStands(d, h, u);
    return false;
  }
  auto fresh = h.budgets.empty()
                   ? d.usedCodes.Claim(u.ID, *step)
                   : d.limiter.ClaimReleasing(at.ctx, h.budgets, h.reservation,
                                              totp::UsedCodes::Key(u.ID, *step),
                                              totp::UsedCodes::kTTL);
  if (!fresh) {
    // Without the record a watched code could be used again: refuse rather than fail open.
    d.log.Warn(std::string(area) + ": replay check failed", {{"error", fresh.error()}});
    return Unexpected(ErrUnavailable);
  }
  if (!*fresh) FailureStands(d, h, u);
  return *fresh;
}

void ReleaseConfirmed(const Deps& d, const Attempt& at, const FailureHold& h, std::int64_t userID,
                      std::uint64_t step, std::string_view area, std::string_view dropKey) {
  if (auto ok = d.limiter.ReleaseClaiming(at.ctx, h.budgets, h.reservation,
                                          totp::UsedCodes::Key(userID, step),
                                          totp::UsedCodes::kTTL, dropKey);
      !ok)
    d.log.Warn(std::string(area) + ": ratelimit release failed", {{"error", ok.error()}});
}

bool Locked(const Deps& d, const totp::Store::App& app) {
  return app.failures >= d.cfg.TOTPMaxFailures;
}

void CountWrongCode(const Deps& d, const Attempt& at, const user::User& u, std::string_view area) {
  const std::string line = std::string(area) + ": count wrong code failed";
  Writes w(d, at);
  const auto counted = w.Add(totp::Store::CountFailureStatement(u.ID), "count wrong code",
                             [&d, &line](const Error& e) { d.log.Error(line, {{"error", e}}); });
  auto sent = w.Send();
  if (!sent) return;
  auto failures = totp::Store::FailuresFrom((*sent)[counted]);
  if (!failures) {
    // The app went between the read and the count: nothing left to lock.
    if (!failures.error().is(totp::ErrNotFound)) d.log.Error(line, {{"error", failures.error()}});
    return;
  }
  // Concurrent failures each see their own count, so exactly one sees the limit.
  if (*failures != d.cfg.TOTPMaxFailures) return;
  d.log.Warn("totp: code sign-in locked", {{"user_id", u.ID}, {"failures", *failures}});
  Record(d, at, audit::TypeLoginFinish, u.ID, false, std::string(audit::DetailCodeSignInLocked));
}

Result<TakenSignIn> TakeSignIn(const Deps& d, const Attempt& at, std::string_view txnID) {
  // The budgets' keys end in the account's e-mail, which the script reads from the state.
  std::vector<ratelimit::Budget> prefixes = budgetsOf(d, at, "", Method::Passkey).budgets;
  auto taken = d.limiter.TakeReserve(at.ctx, CeremonyKey(CeremonyKind::Login, txnID),
                                     authn::kAccountMember, prefixes, kFailureWindow);
  if (!taken || !taken->value) return Unexpected(ErrUnknownTransaction);
  TakenSignIn out;
  out.reserved = std::move(taken->reservation);
  auto state = authn::UnmarshalState(*taken->value);
  if (!state) {
    ReleaseTaken(d, at, out);
    return Unexpected(ErrUnknownTransaction);
  }
  out.state = std::move(*state);
  return out;
}

Result<FailureHold> HoldTaken(const Deps& d, Attempt& at, const user::User& u, TakenSignIn t) {
  if (!t.reserved || t.state.Account != u.Email) {
    ReleaseTaken(d, at, t);
    return ReserveFailure(d, at, u, Method::Passkey, "login");
  }
  return held(d, at, budgetsOf(d, at, u.Email, Method::Passkey), std::move(*t.reserved),
              Method::Passkey, "login", u.ID);
}

void ReleaseTaken(const Deps& d, const Attempt& at, const TakenSignIn& t) {
  if (!t.reserved || !*t.reserved) return;
  FailureHold h = budgetsOf(d, at, t.state.Account, Method::Passkey);
  h.reservation = **t.reserved;
  ReleaseFailure(d, at, h, "login");
}

Result<AddressHold> ReserveAddressFailure(const Deps& d, Attempt& at, std::string_view area,
                                          std::string_view txnID) {
  FailureHold h = addressBudget(d, at);
  if (h.budgets.empty())
    return AddressHold{.hold = std::move(h),
                       .state = TakeCeremony(d, at, CeremonyKind::Discoverable, txnID)};
  auto r = d.limiter.ReserveTake(at.ctx, h.budgets, kFailureWindow,
                                 CeremonyKey(CeremonyKind::Discoverable, txnID));
  if (!r) {
    // The budget fails open, as for any passkey attempt; the ceremony is then taken on its own.
    auto open = held(d, at, std::move(h), std::unexpected(r.error()), Method::Discoverable, area,
                     at.userID);
    if (!open) return std::unexpected(open.error());
    return AddressHold{.hold = std::move(*open),
                       .state = TakeCeremony(d, at, CeremonyKind::Discoverable, txnID)};
  }
  auto hold = held(d, at, std::move(h), std::move(r->reservation), Method::Discoverable, area,
                   at.userID);
  if (!hold) return std::unexpected(hold.error());
  // As TakeCeremony: whatever keeps the state from being had makes the transaction unknown.
  auto state = r->value ? authn::UnmarshalState(*r->value) : Unexpected(ErrUnknownTransaction);
  if (!state) state = Unexpected(ErrUnknownTransaction);
  return AddressHold{.hold = std::move(*hold), .state = std::move(state)};
}

Error UnknownCeremony(const Deps& d, Attempt& at, std::string_view area) {
  auto hold = reserve(d, at, addressBudget(d, at), Method::Passkey, area, at.userID);
  if (!hold) return hold.error();
  return Error(ErrUnknownTransaction);
}

Result<WaitingSecret> ReserveReadingSecret(const Deps& d, Attempt& at, const user::User& u,
                                           std::string_view key, std::string_view area,
                                           const std::optional<FailureHold>& paid) {
  FailureHold h = paid ? FailureHold{} : budgetsOf(d, at, u.Email, Method::Code);
  auto r = d.limiter.ReadReserve(at.ctx, h.budgets, kFailureWindow, key);
  if (!r) {
    d.log.Error(std::string(area) + ": read pending secret failed", {{"error", r.error()}});
    return Wrap(r.error(), "read pending secret");
  }
  if (paid) return WaitingSecret{.sealed = std::move(r->value), .hold = *paid};
  if (!r->value) return WaitingSecret{};
  auto hold = held(d, at, std::move(h), std::move(r->reservation), Method::Code, area, u.ID);
  if (!hold) return std::unexpected(hold.error());
  return WaitingSecret{.sealed = std::move(r->value), .hold = std::move(*hold)};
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
