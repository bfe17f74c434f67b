#include "account/signin.hpp"

#include <chrono>
#include <optional>

#include "account/budget.hpp"
#include "account/errors.hpp"
#include "account/invited.hpp"
#include "account/new_session.hpp"
#include "account/webauthn_user.hpp"
#include "session/handle.hpp"
#include "totp/totp.hpp"

namespace kivaro::account {

namespace {

// The session a sign-in ends in, announced in the log (by its public handle, never its id) and
// in the audit trail. `area` starts the log lines.
Result<SignedIn> signedIn(const Deps& d, const Attempt& at, user::User u, std::string_view area,
                          std::string_view detail) {
  auto s = IssueSession(d, at, u.ID, area);
  if (!s) return std::unexpected(s.error());
  d.log.Info(std::string(area) + ": success",
             {{"user_id", u.ID}, {"session", session::PublicHandle(s->ID)}});
  Record(d, at, audit::TypeLoginFinish, u.ID, true, std::string(detail));
  return SignedIn{.user = std::move(u), .session = std::move(*s)};
}

}  // namespace

Result<Begun> BeginPasskeySignIn(const Deps& d, Attempt& at, std::string_view email) {
  auto u = d.users.GetByEmail(at.ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) {
    // The id is stored nowhere, so the finish fails as an unknown transaction.
    auto txnID = authn::NewTxnID();
    if (!txnID) return Wrap(txnID.error(), "new transaction id");
    return Begun{.options = boost::json::object{{"publicKey", boost::json::object{}}},
                 .txnID = std::move(*txnID)};
  }
  if (!u) {
    d.log.Error("login: get user failed", {{"error", u.error()}});
    return Wrap(u.error(), "get user");
  }
  at.userID = u->ID;
  if (u->Status != user::StatusActive) return Unexpected(ErrNotActive);
  auto begun = BeginCeremony(d, at, *u, CeremonyKind::Login);
  if (!begun) return std::unexpected(begun.error());
  Record(d, at, audit::TypeLoginBegin, u->ID, true, std::string(audit::DetailChallengeIssued));
  return begun;
}

Result<SignedIn> FinishPasskeySignIn(const Deps& d, Attempt& at, std::string_view txnID,
                                     std::string_view response) {
  const auto state = TakeCeremony(d, at, CeremonyKind::Login, txnID);
  if (!state) return std::unexpected(state.error());
  auto u = d.users.GetByHandle(at.ctx, state->UserID);
  if (!u) {
    d.log.Warn("login: user lookup by handle failed", {{"error", u.error()}});
    return Unexpected(ErrUnknownUserHandle);
  }
  at.userID = u->ID;
  // Before the assertion is even parsed: a spent budget must not become a signature oracle.
  auto hold = ReserveFailure(d, at, *u, Method::Passkey, "login");
  if (!hold) return std::unexpected(hold.error());
  auto creds = d.users.ListCredentials(at.ctx, u->ID);
  if (!creds) {
    d.log.Error("login: list credentials failed", {{"error", creds.error()}});
    ReleaseFailure(d, at, *hold, "login");
    return Wrap(creds.error(), "list credentials");
  }
  auto parsed = authn::ParseAssertionResponse(response);
  if (!parsed) {
    FailureStands(d, *hold, *u);
    return Unexpected(ErrMalformedAssertion);
  }
  auto verified = d.authn.FinishLogin(webAuthnUser(*u, *creds), *state, *parsed);
  if (!verified) {
    d.log.Warn("login: assertion verification failed",
               {{"error", verified.error()}, {"user_id", u->ID}});
    FailureStands(d, *hold, *u);
    return Unexpected(ErrAssertionRejected);
  }
  ReleaseFailure(d, at, *hold, "login");
  // The counter rule lives in the service: a counter that did not advance keeps the stored one.
  if (auto ok = d.users.UpdateCredential(at.ctx, u->ID, storedCredential(verified->Credential)); !ok)
    d.log.Error("login: update credential failed", {{"error", ok.error()}});
  if (auto ok = d.users.UpdateLastLogin(at.ctx, u->ID); !ok)
    d.log.Warn("login: update last_login_at failed", {{"error", ok.error()}});

  return signedIn(d, at, std::move(*u), "login", audit::DetailSessionIssued);
}

Result<SignedIn> SignInWithCode(const Deps& d, Attempt& at, std::string_view email,
                                std::string_view code) {
  auto u = d.users.GetByEmail(at.ctx, email);
  if (!u) return Unexpected(ErrInvalidCredentials);
  if (u->Status != user::StatusActive) return Unexpected(ErrNotActive);
  auto secret = d.totp.GetSecret(at.ctx, u->ID);
  auto verified = d.totp.HasVerified(at.ctx, u->ID);
  if (!secret || !verified || !*verified) return Unexpected(ErrInvalidCredentials);
  at.userID = u->ID;

  // Reserved before the code is compared, so a burst of guesses cannot all pass a check first.
  auto hold = ReserveFailure(d, at, *u, Method::Code, "totp login");
  if (!hold) return std::unexpected(hold.error());
  auto step = totp::MatchCounter(
      code, *secret, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (step) {
    auto fresh = d.usedCodes.Claim(u->ID, *step);
    if (!fresh) {
      // Without the record a watched code could be used again: refuse rather than fail open.
      d.log.Warn("totp login: replay check failed", {{"error", fresh.error()}});
      ReleaseFailure(d, at, *hold, "totp login");
      return Unexpected(ErrUnavailable);
    }
    if (!*fresh) step.reset();
  }
  if (!step) {
    FailureStands(d, *hold, *u);
    return Unexpected(ErrInvalidCode);
  }
  ReleaseFailure(d, at, *hold, "totp login");

  if (auto ok = d.users.UpdateLastLogin(at.ctx, u->ID); !ok)
    d.log.Warn("totp login: update last_login_at failed", {{"error", ok.error()}});
  return signedIn(d, at, std::move(*u), "totp login", audit::DetailTOTPLoginSuccess);
}

}  // namespace kivaro::account
