#include "server/refusals.hpp"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "account/errors.hpp"
#include "audit/audit.hpp"
#include "common/encoding.hpp"
#include "server/json.hpp"
#include "ratelimit/limiter.hpp"
#include "user/user.hpp"

namespace kivaro::server {

namespace {

using account::Method;

struct Row {
  // Points at a namespace-scope sentinel, which lives as long as the table, so the row owns
  // nothing. Refusal dereferences it without a null check, so each row must name one.
  const Sentinel* error;
  std::optional<Method> only;  // nullopt: every method
  Answer answer;
};

// First match wins. Where passkeys and codes answer differently, both rows stand side by side.
const Row kTable[] = {
    {&ErrInvalidBody, {}, {400, "invalid body", {}}},
    {&ErrEmailRequired, {}, {400, "email is required", {}}},
    {&ErrCeremonyFieldsRequired, {}, {400, "txn_id and response are required", {}}},
    {&ErrCodeFieldsRequired, {}, {400, "email and code are required", {}}},

    {&account::ErrInviteRequired, Method::Passkey,
     {403, "registration requires an invite", audit::DetailNoInviteToken}},
    {&account::ErrInviteRequired, Method::Code, {403, "registration requires an invite", {}}},
    {&account::ErrInvalidInvite, Method::Passkey,
     {400, "invalid or expired invite", audit::DetailInvalidInvite}},
    {&account::ErrInvalidInvite, Method::Code, {400, "invalid or expired invite", {}}},
    {&account::ErrTaken, Method::Passkey,
     {409, "email or username already taken", audit::DetailEmailOrUsernameTaken}},
    {&account::ErrTaken, Method::Code, {409, "email or username already taken", {}}},
    {&account::ErrAlreadyActive, Method::Passkey,
     {409, "account already exists; use /auth/webauthn/login", audit::DetailAccountAlreadyActive}},
    {&account::ErrAlreadyActive, Method::Code, {409, "account already exists; use /login", {}}},
    // The invitation's name is shown to the person in the user package's own words.
    {&user::ErrUsernameLength, {}, {400, user::ErrUsernameLength.message, {}}},
    {&user::ErrUsernameInvalid, {}, {400, user::ErrUsernameInvalid.message, {}}},
    {&user::ErrUsernameStart, {}, {400, user::ErrUsernameStart.message, {}}},
    {&user::ErrUsernameReserved, {}, {400, user::ErrUsernameReserved.message, {}}},

    // A sign-in without an address answers in its own words, and names the credential it did
    // not know so the page can tell the password manager to stop offering it.
    {&account::ErrUnknownUserHandle, Method::Discoverable,
     {401, "unknown credential", audit::DetailUserHandleNotFound, true}},
    {&account::ErrUnknownCredential, {},
     {401, "unknown credential", audit::DetailUnknownCredential, true}},
    {&account::ErrAssertionRejected, Method::Discoverable,
     {401, "invalid credentials", audit::DetailAssertionVerificationFailed}},
    {&account::ErrNotActive, Method::Discoverable,
     {403, "account not active", audit::DetailAccountPending}},

    // Every sign-in and set-up step, whatever the method, and audited by each.
    {&account::ErrAccountDisabled, {}, {403, "account disabled", audit::DetailAccountDisabled}},
    {&account::ErrNotActive, Method::Passkey,
     {403, "account registration incomplete; add another authenticator",
      audit::DetailAccountPending}},
    {&account::ErrNotActive, Method::Code, {403, "account registration incomplete", {}}},
    {&account::ErrUnknownTransaction, {},
     {400, "transaction expired or unknown", audit::DetailTxnExpiredOrUnknown}},
    {&account::ErrUnknownUserHandle, {}, {401, "login failed", audit::DetailUserHandleNotFound}},
    {&account::ErrMalformedCredential, {}, {400, "invalid credential response", {}}},
    {&account::ErrCredentialRejected, {},
     {400, "credential verification failed", audit::DetailCredentialVerificationFailed}},
    {&account::ErrMalformedAssertion, {},
     {400, "invalid assertion response", audit::DetailMalformedAssertion}},
    {&account::ErrAssertionRejected, {},
     {401, "login failed", audit::DetailAssertionVerificationFailed}},
    {&account::ErrNoSecret, {}, {400, "no TOTP secret found; start setup first", {}}},
    {&account::ErrInvalidCredentials, {}, {401, "invalid credentials", {}}},
    {&account::ErrInvalidCode, {}, {401, "invalid code", audit::DetailTOTPCodeInvalid}},
    // The detail carries the wait; see refuse.
    {&account::ErrRateLimited, {}, {429, "rate limited", "rate-limited"}},
    {&account::ErrAccountRateLimited, {}, {429, "rate limited", "account rate-limited"}},
    {&account::ErrUnavailable, {}, {503, "try again later", {}}},
    // No row: the lock's own event was recorded once, as it locked.
    {&account::ErrCodeSignInLocked, {}, {429, "code sign-in locked", {}}},

    // A signed-in person managing their account.
    {&ErrCodeRequired, {}, {400, "code is required", {}}},
    {&account::ErrSignInTooOld, {},
     {403, "sign in again to change sign-in methods", audit::DetailSignInNotRecent}},
    {&account::ErrSessionNotFound, {}, {404, "session not found", audit::DetailSessionNotFound}},
    {&account::ErrPasskeyNotFound, {}, {404, "passkey not found", audit::DetailPasskeyNotFound}},
    {&account::ErrInvalidName, {}, {400, "invalid name", audit::DetailInvalidName}},
    {&account::ErrLastSignInMethod, {},
     {409, "cannot remove your last sign-in method", audit::DetailLastSignInMethod}},
    {&account::ErrNoApp, {}, {404, "authenticator app not found", audit::DetailNoApp}},
};

// Picks the counter from the audit type. Just the two finishing steps match, so a refused begin,
// such as register_begin, falls through both branches and is not counted as an outcome.
void counted(const account::Tally& t, Method m, std::string_view auditType, account::Outcome o) {
  if (auditType == audit::TypeLoginFinish) t.SignIn(m, o);
  else if (auditType == audit::TypeRegisterFinish) t.Registration(m, o);
}

}  // namespace

// Returns the first row whose method is unset or equal to `m` and whose sentinel `e` matches, so a
// narrowed row must stand above the general row for the same error or it is not reached.
// ErrAssertionRejected shows this: with Discoverable it stops at "invalid credentials", with
// Passkey it passes that row and ends at "login failed".
Answer Refusal(const Error& e, Method m) {
  for (const auto& row : kTable)
    if ((!row.only || *row.only == m) && e.is(*row.error)) return row.answer;
  // Also reached when an error has rows but none for `m`: ErrInviteRequired is listed for Passkey
  // and Code, so with Discoverable it ends here. The empty detail means refuse records no audit
  // row.
  return {500, "internal server error", {}};
}

void refuse(http::Response& res, const Error& e, Method m, const account::Deps& d,
            const account::Attempt& at, std::string_view auditType) {
  const Answer a = Refusal(e, m);
  const bool accountLimited = e.is(account::ErrAccountRateLimited);
  const bool limited = accountLimited || e.is(account::ErrRateLimited);
  counted(d.tally, m, auditType, a.status >= 500 ? account::Outcome::Failed : account::Outcome::Refused);
  if (limited) d.tally.BudgetSpent(accountLimited);
  // A spent budget is audited at its first refusal only: the requests after it cost the sender
  // nothing, so each must cost the trail nothing either. They are all counted above.
  if (!a.detail.empty() && !auditType.empty() && (!limited || at.firstRefusal))
    account::Record(d, at, auditType, at.userID, false,
                    accountLimited ? audit::DetailAccountRateLimited(at.retryAfter)
                    : limited      ? audit::DetailRateLimited(at.retryAfter)
                                   : std::string(a.detail));
  if (limited) return ratelimit::RespondLimited(res, at.retryAfter);
  if (a.names_credential) {
    boost::json::object body;
    if (!at.credentialID.empty())
      body["credential_id"] = encoding::Base64URLEncode(at.credentialID);
    body["error"] = a.text;
    return writeJSON(res, a.status, body);
  }
  http::PlainError(res, a.status, a.text);
}

}  // namespace kivaro::server
