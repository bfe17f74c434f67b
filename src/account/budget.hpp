#pragma once
// The sign-in failure budgets: one per address and account, and for codes one per account
// across every address. A failure is reserved before a secret is compared, and taken back when
// the secret was right, so concurrent guesses never overdraw a budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "account/invited.hpp"
#include "authn/state.hpp"
#include "ratelimit/limiter.hpp"
#include "totp/store.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// "login:finish:ip:" + client address (as the per-address budgets count it) + ":email:" + the
// account's stored e-mail.
std::string LoginFinishBucket(const Attempt& at, std::string_view email);
// "login:finish:ip:" + client address (as the per-address budgets count it): a sign-in that names
// no account until its assertion is read can only be budgeted by where it comes from.
std::string LoginFinishAddressBucket(const Attempt& at);
// "login:finish:account:" + the account's stored e-mail.
std::string AccountFailureBucket(std::string_view email);

// One attempt's reserved failure; empty when no budget applies or a passkey attempt went on
// without Redis.
struct FailureHold {
  std::vector<ratelimit::Budget> budgets;
  std::optional<std::size_t> account;  // index of the account-wide budget
  ratelimit::Reservation reservation;
};

// Reserves one failure for `u` before its secret is compared. `area` starts the log lines
// ("login", "totp login", "totp setup"). A code draws on the account-wide budget as well, and
// is refused with ErrUnavailable when Redis cannot answer; a passkey attempt then goes on
// (a signature cannot be guessed). Refusals: ErrRateLimited, ErrAccountRateLimited (wait in
// at.retryAfter), ErrUnavailable.
[[nodiscard]] Result<FailureHold> ReserveFailure(const Deps& d, Attempt& at, const user::User& u,
                                                 Method m, std::string_view area);

// Reserves one failed code for the address a person typed, before any account is looked up: an
// address without an account is charged and answered alike. The budgets are those ReserveFailure
// draws on for Method::Code, keyed by the address as user::Store::EmailKey normalises it (an
// account's stored e-mail). Refusals: those of ReserveFailure.
[[nodiscard]] Result<FailureHold> ReserveCodeFailure(const Deps& d, Attempt& at,
                                                     std::string_view email, std::string_view area);

// What a code sign-in's reserved failure `h` becomes once the code is judged against `u`'s app:
// `step` is the time step it matched (unset: none). A matched step is claimed for `u` and, when
// the claim is fresh, the failure goes back in the same round trip; otherwise it stands. Answers
// whether the code signs in: matched and not used before. Refusals: ErrUnavailable when the
// claim cannot be made.
[[nodiscard]] Result<bool> SettleCode(const Deps& d, const Attempt& at, const FailureHold& h,
                                      const user::User& u, std::optional<std::uint64_t> step,
                                      std::string_view area);

// A code that confirmed an app for `userID` was right: the failure `h` goes back and the code's
// time step `step` is claimed as a sign-in claims it, so the code signs in nowhere afterwards;
// `dropKey`, unless empty, is deleted in the same round trip. A failure is only logged
// ("<area>: ratelimit release failed").
void ReleaseConfirmed(const Deps& d, const Attempt& at, const FailureHold& h, std::int64_t userID,
                      std::uint64_t step, std::string_view area, std::string_view dropKey = {});

// Wrong codes in a row lock code sign-in: the count is kept with the account's app (in
// PostgreSQL, so it outlives every window) and reaches Deps::cfg.TOTPMaxFailures at most once.
// Locked tells whether `app` is locked; CountWrongCode adds one for `u` and, for the one that
// locks, warns and records the lock. A failure to count is only logged.
bool Locked(const Deps& d, const totp::Store::App& app);
void CountWrongCode(const Deps& d, const Attempt& at, const user::User& u, std::string_view area);

// A passkey sign-in's ceremony state, taken out of Redis in the same round trip as the failure
// its finish reserves: the begin wrote the account's e-mail into the state, which names the
// budget. `reserved` is empty when the state named no account or no budget applies.
struct TakenSignIn {
  authn::CeremonyState state;
  std::optional<Result<ratelimit::Reservation>> reserved;
};
// Takes the sign-in ceremony `txnID`. ErrUnknownTransaction when there is none (or Redis cannot
// answer), as TakeCeremony.
[[nodiscard]] Result<TakenSignIn> TakeSignIn(const Deps& d, const Attempt& at,
                                             std::string_view txnID);
// The failure `t` reserved, now that the account `u` is read, answered as ReserveFailure answers
// for a passkey: reserved afresh when the state named no account or another e-mail than `u`'s.
[[nodiscard]] Result<FailureHold> HoldTaken(const Deps& d, Attempt& at, const user::User& u,
                                            TakenSignIn t);
// Refused before the budget counts (no such account, or one that may not sign in): the failure
// `t` reserved is taken back.
void ReleaseTaken(const Deps& d, const Attempt& at, const TakenSignIn& t);

// Reserves one failed passkey sign-in against the client address's own budget, for a sign-in
// that names no account before its assertion is read, and, once the budget admits it, takes the
// state of the discoverable ceremony `txnID` in the same round trip. Goes on when Redis cannot
// answer the budget, like every passkey attempt. Refusals: ErrRateLimited (wait in
// at.retryAfter); the state's own (ErrUnknownTransaction, as TakeCeremony) comes in `state`.
struct AddressHold {
  FailureHold hold;
  Result<authn::CeremonyState> state;
};
[[nodiscard]] Result<AddressHold> ReserveAddressFailure(const Deps& d, Attempt& at,
                                                        std::string_view area,
                                                        std::string_view txnID);

// A finish that names no live ceremony (a transaction never begun, expired, or used): one failure
// charged to the client address's own budget, as a sign-in without an address is charged, so
// that made-up transactions cost their sender what wrong signatures cost. Answers
// ErrUnknownTransaction while the budget has room, then ErrRateLimited (wait in at.retryAfter);
// goes on when Redis cannot answer, like every passkey attempt. `area` starts the log lines.
[[nodiscard]] Error UnknownCeremony(const Deps& d, Attempt& at, std::string_view area);

// A code for an app waiting to be set up: its sealed secret, kept in Redis under `key`, read
// and, when there is one, one failure reserved as ReserveFailure reserves it for a code, in one
// round trip. `sealed` empty: nothing waits, nothing reserved. With `paid`, a failure the step
// reserved already, nothing more is reserved and `paid` is the hold answered, whether or not a
// secret waits. Refusals: ReserveFailure's; a failed read is logged ("<area>: read pending secret
// failed") and returned.
struct WaitingSecret {
  std::optional<std::string> sealed;
  FailureHold hold;
};
[[nodiscard]] Result<WaitingSecret> ReserveReadingSecret(
    const Deps& d, Attempt& at, const user::User& u, std::string_view key, std::string_view area,
    const std::optional<FailureHold>& paid = std::nullopt);
// The secret was right (or was never judged): the reserved failure is taken back. A failure to
// take it back is only logged.
void ReleaseFailure(const Deps& d, const Attempt& at, const FailureHold& h, std::string_view area);

// The secret was wrong: the reserved failure stands. Warns once when it was the last the
// account-wide budget had room for.
void FailureStands(const Deps& d, const FailureHold& h, const user::User& u);

}  // namespace kivaro::account
