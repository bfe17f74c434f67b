#include "account/recovery.hpp"

#include <optional>
#include <string>

#include "account/activation.hpp"
#include "account/batch.hpp"
#include "account/errors.hpp"
#include "account/self_service.hpp"
#include "account/webauthn_user.hpp"
#include "common/encoding.hpp"
#include "common/timefmt.hpp"

namespace kivaro::account {

namespace {

// A link is good for the account whose address it names while it is neither used nor expired.
Status goodFor(const invite::Invite& link, const user::User& u) {
  if (!invite::Check(link, timefmt::Now()) || user::NormalizeEmail(link.Email) != u.Email)
    return Unexpected(ErrInvalidInvite);
  return {};
}

// Uses the link up, first among the step's writes `w`: when another use (or its expiry) came
// first, nothing of `w` takes effect and the step answers ErrInvalidInvite.
void claim(Writes& w, const Deps& d, std::string_view token, std::string_view area) {
  w.Add(
      invite::Store::ClaimStatement(token), "claim recovery link: claim invite",
      [&d, line = std::string(area) + ": claim recovery link failed"](const Error& e) {
        d.log.Error(line, {{"error", e.Wrap("claim invite")}});
      },
      [](const Error& e) -> std::optional<Error> {
        if (auto claimed = invite::Store::ClaimFrom(std::unexpected(e)); claimed && !*claimed)
          return ErrInvalidInvite;
        return std::nullopt;
      });
}

struct Recovered {
  Enrolment enrolment;
  std::int64_t revoked = 0;
};

// Sends the recovery's writes `w` (the link claimed, the new method stored) in one transaction
// with every session of the account ended (whoever holds one may hold the lost passkey too) and
// the account's methods counted as an enrolment counts them.
Result<Recovered> store(Writes& w, const Deps& d, const user::User& u, bool totpJustVerified,
                        std::string_view area) {
  const std::string a(area);
  const auto revoke = w.Add(session::Store::RevokeAllStatement(u.ID), "revoke sessions",
                            [&d, a, id = u.ID](const Error& e) {
                              d.log.Error(a + ": revoke sessions after recovery failed",
                                          {{"error", e.Wrap("revoke sessions")}, {"user_id", id}});
                            });
  // The operator vouched for whoever holds the link: wrong codes before it stop counting.
  w.Add(totp::Store::ResetFailuresStatement(u.ID), "reset wrong codes",
        [&d, a](const Error& e) {
          d.log.Error(a + ": reset wrong codes failed", {{"error", e.Wrap("reset wrong codes")}});
        });
  // A recovery is whole or not at all: its link stays good for another try.
  auto counted = SendCounted(w, d, u, totpJustVerified, area, IfCountFails::UndoWrites);
  if (!counted) return std::unexpected(counted.error());
  auto revoked = session::Store::RevokedFrom(counted->answers[revoke]);
  if (!revoked) {
    d.log.Error(a + ": revoke sessions after recovery failed",
                {{"error", revoked.error()}, {"user_id", u.ID}});
    return Wrap(revoked.error(), "revoke sessions");
  }
  // A recovery leaves an active or disabled account as it was; a link never reaches a pending one.
  // (The status names the constant, which outlives this account row.)
  return Recovered{.enrolment = {.enrolled = counted->enrolled,
                                 .status = u.Status == user::StatusActive ? user::StatusActive
                                           : u.Status == user::StatusDisabled
                                               ? user::StatusDisabled
                                               : user::StatusPending},
                   .revoked = *revoked};
}

// Once the recovery is stored: announced, and recorded with `detail` of the count and the status.
void recorded(const Deps& d, const Attempt& at, const user::User& u, std::string_view area,
              std::string (*detail)(std::int64_t, std::string_view), const Recovered& r) {
  d.log.Info(std::string(area) + ": account recovered", {{"user_id", u.ID},
                                                        {"enrolled_count", r.enrolment.enrolled},
                                                        {"sessions_revoked", r.revoked},
                                                        {"status", r.enrolment.status}});
  Record(d, at, audit::TypeRecoveryFinish, u.ID, true,
         detail(r.enrolment.enrolled, r.enrolment.status));
}

}  // namespace

Result<std::optional<user::User>> RecoveringAccount(const Deps& d, Attempt& at,
                                                    const Applicant& a) {
  if (!a.invitation || !a.invitation->Recovery) return std::nullopt;
  // A link whose account is gone makes none.
  if (!a.user && a.user.error().is(user::ErrNotFound)) return Unexpected(ErrInvalidInvite);
  if (!a.user) {
    d.log.Error("recovery: get user failed", {{"error", a.user.error()}});
    return Wrap(a.user.error(), "get user");
  }
  at.userID = a.user->ID;
  if (auto ok = goodFor(*a.invitation, *a.user); !ok) return std::unexpected(ok.error());
  return *a.user;
}

Status RecoveryLinkFor(const Result<invite::Invite>& link, const user::User& u) {
  if (!link || !link->Recovery) return Unexpected(ErrInvalidInvite);
  return goodFor(*link, u);
}

Result<PasskeyEnrolmentBegun> BeginPasskeyRecovery(
    const Deps& d, Attempt& at, const user::User& u,
    const Result<std::vector<user::WebAuthnCredential>>& passkeys) {
  auto begun = BeginCeremony(d, at, u, passkeys, CeremonyKind::Recover);
  if (!begun) return std::unexpected(begun.error());
  Record(d, at, audit::TypeRegisterBegin, u.ID, true, std::string(audit::DetailRecoveryLink));
  return PasskeyEnrolmentBegun{.userID = u.ID, .ceremony = std::move(*begun)};
}

Result<Enrolled> FinishPasskeyRecovery(const Deps& d, const Attempt& at, const user::User& u,
                                       const std::vector<user::WebAuthnCredential>& creds,
                                       const authn::Credential& cred, std::string_view token) {
  // Refused before the link is spent: a passkey the account holds adds nothing.
  for (const auto& c : creds)
    if (c.ID == cred.ID) return Unexpected(ErrCredentialRejected);
  Writes w(d, at);
  claim(w, d, token, "register");
  w.Add(user::Store::AddCredentialStatement(u.ID, storedCredential(cred)),
        "store credential: insert credential", [&d](const Error& e) {
          d.log.Error("register: store credential failed", {{"error", e.Wrap("insert credential")}});
        });
  auto done = store(w, d, u, false, "register");
  if (!done) return std::unexpected(done.error());
  d.log.Info("register: credential stored",
             {{"user_id", u.ID}, {"credential_id", encoding::HexEncode(cred.ID)}});
  recorded(d, at, u, "register", audit::DetailCredentialStored, *done);
  return Enrolled{.userID = u.ID, .enrolment = done->enrolment};
}

Result<CodeEnrolmentBegun> BeginCodeRecovery(const Deps& d, const user::User& u) {
  auto begun = BeginWaitingApp(d, u, "totp setup");
  if (!begun) return std::unexpected(begun.error());
  return CodeEnrolmentBegun{
      .userID = u.ID, .secret = std::move(begun->secret), .qrDataURI = std::move(begun->qrDataURI)};
}

Result<Enrolled> FinishCodeRecovery(const Deps& d, Attempt& at, const user::User& u,
                                    std::string_view code, std::string_view token,
                                    const FailureHold& held) {
  auto waiting = CheckWaitingApp(d, at, u, code, "totp setup", held);
  if (!waiting) return std::unexpected(waiting.error());
  auto replace = d.totp.ReplaceVerifiedStatement(u.ID, waiting->secret);
  if (!replace) {
    EndWaitingApp(d, at, u, *waiting, false, "totp setup");
    d.log.Error("totp setup: store secret failed", {{"error", replace.error()}});
    return Wrap(replace.error(), "store secret");
  }
  Writes w(d, at);
  claim(w, d, token, "totp setup");
  w.Add(std::move(*replace), "store secret", [&d](const Error& e) {
    d.log.Error("totp setup: store secret failed", {{"error", e}});
  });
  auto done = store(w, d, u, true, "totp setup");
  EndWaitingApp(d, at, u, *waiting, bool(done), "totp setup");
  if (!done) return std::unexpected(done.error());
  recorded(d, at, u, "totp setup", audit::DetailTOTPVerified, *done);
  return Enrolled{.userID = u.ID, .enrolment = done->enrolment};
}

}  // namespace kivaro::account
