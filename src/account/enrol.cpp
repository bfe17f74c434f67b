/*
 * Enrols a person's first sign-in factors, a passkey or an authenticator app, each as a begin and
 * a finish. A begin reads the applicant, sends a recovery off to its own functions, and otherwise
 * finds or creates the invited account. The passkey halves are joined by a transaction id whose
 * state waits in Redis; the code halves by the address, whose account holds the stored secret.
 * Both finishes judge the account afresh, put the factor's write into a Writes batch and hand that
 * to CountAndActivate, whose Enrolment they return.
 */
#include "account/enrol.hpp"

#include <chrono>

#include "account/batch.hpp"
#include "account/budget.hpp"
#include "account/errors.hpp"
#include "account/invited.hpp"
#include "account/recovery.hpp"
#include "account/standing.hpp"
#include "account/webauthn_user.hpp"
#include "common/encoding.hpp"
#include "totp/totp.hpp"

namespace kivaro::account {

Result<PasskeyEnrolmentBegun> BeginPasskeyEnrolment(const Deps& d, Attempt& at,
                                                    std::string_view email,
                                                    std::string_view inviteToken) {
  const auto a = ReadApplicant(d, at, email, inviteToken, Reads::Passkeys);
  // Two layers: an error here is a refusal or failure, while a value that is itself empty means an
  // ordinary enrolment. Recovery has to branch off before FindOrCreateInvited, which answers
  // ErrAlreadyActive for an active account.
  auto recovering = RecoveringAccount(d, at, a);
  if (!recovering) return std::unexpected(recovering.error());
  if (*recovering) return BeginPasskeyRecovery(d, at, **recovering, a.passkeys);
  auto invited = FindOrCreateInvited(d, at, Method::Passkey, inviteToken, a);
  if (!invited) return std::unexpected(invited.error());
  const auto& u = invited->user;
  // The passkeys read were of the address's account; a new one has none.
  const Result<std::vector<user::WebAuthnCredential>> none = std::vector<user::WebAuthnCredential>{};
  auto begun =
      BeginCeremony(d, at, u, invited->created ? none : a.passkeys, CeremonyKind::Register);
  if (!begun) return std::unexpected(begun.error());
  return PasskeyEnrolmentBegun{.userID = u.ID, .ceremony = std::move(*begun)};
}

Result<Enrolled> FinishPasskeyEnrolment(const Deps& d, Attempt& at, std::string_view txnID,
                                        std::string_view response, std::string_view inviteToken) {
  // Taking the state spends it, so any refusal further down costs the whole ceremony and the
  // browser has to begin again.
  auto state = TakeCeremony(d, at, CeremonyKind::Register, txnID);
  // A ceremony begun with a recovery link is found only by a finish that carries a link.
  bool recovering = false;
  if (!state && !inviteToken.empty()) {
    state = TakeCeremony(d, at, CeremonyKind::Recover, txnID);
    // The kind of ceremony found picks the path, not the mere presence of a token: an ordinary
    // finish that carries its invitation token is already found under Register and stays ordinary.
    recovering = state.has_value();
  }
  if (!state) return std::unexpected(UnknownCeremony(d, at, "register"));
  // The account comes from the saved state, not from the request. `invitation` is what the
  // request's token names, `own` the one the account was made from.
  auto [holder, invitation, own] = ReadHolder(d, at, state->UserID, inviteToken);
  auto& [u, creds] = holder;
  if (!u) {
    d.log.Error("register: user lookup by handle failed", {{"error", u.error()}});
    return Wrap(u.error(), "user by handle");
  }
  // Set before the checks below, so that the audit row of a refusal can name the account.
  at.userID = u->ID;
  // Checked again, not taken from the state: whoever can write to Redis could name any account
  // there, and the account or its invitation may have changed since the begin.
  if (auto ok = recovering ? RecoveryLinkFor(invitation, *u)
                           : ContinuesEnrolment(*u, own, inviteToken, invitation);
      !ok)
    return std::unexpected(ok.error());
  // Looked at only after the account's standing, so a refused account gets its refusal even when
  // its passkeys could not be read.
  if (!creds) {
    d.log.Error("register: list credentials failed", {{"error", creds.error()}});
    return Wrap(creds.error(), "list credentials");
  }
  auto parsed = authn::ParseRegistrationResponse(response);
  if (!parsed) return Unexpected(ErrMalformedCredential);
  auto cred = d.authn.FinishRegistration(webAuthnUser(*u, *creds), *state, *parsed);
  if (!cred) {
    d.log.Warn("register: credential verification failed",
               {{"error", cred.error()}, {"user_id", u->ID}});
    return Unexpected(ErrCredentialRejected);
  }
  // Leaves before the batch below is started, so a recovery does all its writing in its own
  // function.
  if (recovering) return FinishPasskeyRecovery(d, at, *u, *creds, *cred, inviteToken);
  Writes w(d, at);
  w.Add(user::Store::AddCredentialStatement(u->ID, storedCredential(*cred)),
        "store credential: insert credential", [&d](const Error& e) {
          d.log.Error("register: store credential failed", {{"error", e.Wrap("insert credential")}});
        });
  const std::int64_t userID = u->ID;
  // The audit row is written from a callback because its detail needs the enrolled count and
  // status, which are known only once the factors have been counted.
  auto counted = CountAndActivate(
      w, d, at, *u, invitation, false, "register", logging::Level::Error,
      [&](Writes& then, const Enrolment& e) {
        then.Record(audit::TypeRegisterFinish, userID, true,
                    audit::DetailCredentialStored(e.enrolled, e.status));
      });
  if (!counted) return std::unexpected(counted.error());
  d.log.Info("register: credential stored", {{"user_id", u->ID},
                                             {"credential_id", encoding::HexEncode(cred->ID)},
                                             {"enrolled_count", counted->enrolled},
                                             {"status", counted->status}});
  return Enrolled{.userID = u->ID, .enrolment = *counted};
}

Result<CodeEnrolmentBegun> BeginCodeEnrolment(const Deps& d, Attempt& at, std::string_view email,
                                              std::string_view inviteToken) {
  const auto a = ReadApplicant(d, at, email, inviteToken, Reads::Account);
  auto recovering = RecoveringAccount(d, at, a);
  if (!recovering) return std::unexpected(recovering.error());
  if (*recovering) return BeginCodeRecovery(d, **recovering);
  auto invited = FindOrCreateInvited(d, at, Method::Code, inviteToken, a);
  if (!invited) return std::unexpected(invited.error());
  const auto& u = invited->user;
  auto gen = totp::GenerateSecret(u.Email, totp::Issuer);
  if (!gen) {
    d.log.Error("totp setup: generate secret failed", {{"error", gen.error()}});
    return Wrap(gen.error(), "generate secret");
  }
  // Stored before it is shown, so nobody scans a secret the finish cannot find. Beginning twice
  // replaces the first secret: codes from the first QR image then no longer match.
  if (auto ok = d.totp.CreateOrUpdate(at.ctx, u.ID, gen->secret); !ok) {
    d.log.Error("totp setup: store secret failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "store secret");
  }
  return CodeEnrolmentBegun{
      .userID = u.ID, .secret = std::move(gen->secret), .qrDataURI = std::move(gen->qrDataURI)};
}

Result<Enrolled> FinishCodeEnrolment(const Deps& d, Attempt& at, std::string_view email,
                                     std::string_view code, std::string_view inviteToken) {
  // Guessing codes here would be as good as guessing them at sign-in, so the same budget applies,
  // paid before the account is looked up: an address without one costs and answers the same as
  // one with nothing waiting.
  auto hold = ReserveCodeFailure(d, at, email, "totp setup");
  // From here each return settles the reserved charge. It stands for a missing account or app, an
  // invalid invitation, a disabled or active account and a wrong code; it is given back when a
  // read or write failed.
  if (!hold) return std::unexpected(hold.error());
  const auto a = ReadApplicant(d, at, email, inviteToken, Reads::App);
  // A read that failed is no guess: it answers as an absent account or app would, but is not
  // charged (see SignInWithCode).
  const auto unread = [&](const Error& e, const Sentinel& absent) {
    if (!e.is(absent)) ReleaseFailure(d, at, *hold, "totp setup");
    return Unexpected(ErrNoSecret);
  };
  auto recovering = RecoveringAccount(d, at, a);
  if (!recovering) {
    // An invalid link stays charged like a wrong guess; other errors give the charge back.
    if (!recovering.error().is(ErrInvalidInvite)) ReleaseFailure(d, at, *hold, "totp setup");
    return std::unexpected(recovering.error());
  }
  // The hold goes along, since the recovery judges the code itself.
  if (*recovering) return FinishCodeRecovery(d, at, **recovering, code, inviteToken, *hold);
  const auto& u = a.user;
  // Must come before the app's check: ReadApplicant leaves the app at totp::ErrNotFound when the
  // account could not be read, so testing the app first would charge a failed read as a guess.
  if (!u) return unread(u.error(), user::ErrNotFound);
  at.userID = u->ID;
  if (auto ok = Admitted(*u); !ok) return std::unexpected(ok.error());
  // Only the begin's account finishes: an active one would be activated again, its roles with it.
  if (u->Status != user::StatusPending) return Unexpected(ErrAlreadyActive);
  const auto& app = a.app;
  if (!app) return unread(app.error(), totp::ErrNotFound);

  // The matched step is kept for ReleaseConfirmed, which needs to know which code was used.
  const auto step = totp::MatchCounter(code, app->secret);
  if (!step) {
    FailureStands(d, *hold, *u);
    return Unexpected(ErrInvalidCode);
  }
  Writes w(d, at);
  w.Add(totp::Store::MarkVerifiedStatement(u->ID), "mark verified", [&d](const Error& e) {
    d.log.Error("totp setup: mark verified failed", {{"error", e}});
  });
  const std::int64_t userID = u->ID;
  auto counted = CountAndActivate(
      w, d, at, *u, a.invitation, true, "totp setup", logging::Level::Warn,
      [&](Writes& then, const Enrolment& e) {
        then.Record(audit::TypeRegisterFinish, userID, true,
                    audit::DetailTOTPVerified(e.enrolled, e.status));
      });
  if (!counted) {
    // The code was right and only the write failed, so the person is not charged for it.
    ReleaseFailure(d, at, *hold, "totp setup");
    return std::unexpected(counted.error());
  }
  // Comes after the write succeeded: a failure above returns without passing the step on.
  ReleaseConfirmed(d, at, *hold, userID, *step, "totp setup");
  d.log.Info("totp setup: code verified", {{"user_id", u->ID},
                                           {"enrolled_count", counted->enrolled},
                                           {"status", counted->status}});
  return Enrolled{.userID = u->ID, .enrolment = *counted};
}

}  // namespace kivaro::account
