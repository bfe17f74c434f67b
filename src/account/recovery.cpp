#include "account/recovery.hpp"

#include <string>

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

// Uses the link up; false when another use (or its expiry) came first.
Status claim(const Deps& d, const Attempt& at, std::string_view token, std::string_view area) {
  auto claimed = d.invites.Claim(at.ctx, token);
  if (!claimed) {
    d.log.Error(std::string(area) + ": claim recovery link failed", {{"error", claimed.error()}});
    return Wrap(claimed.error(), "claim recovery link");
  }
  if (!*claimed) return Unexpected(ErrInvalidInvite);
  return {};
}

// Once the new method is stored: the account's methods counted, every session of the account
// ended (whoever holds one may hold the lost passkey too) and the recovery recorded with
// `detail` of the count and the status, which a recovery leaves as it was.
Result<Enrolment> finish(const Deps& d, const Attempt& at, const user::User& u,
                         bool totpJustVerified, std::string_view area,
                         std::string (*detail)(std::int64_t, std::string_view)) {
  const std::string a(area);
  auto passkeys = d.users.CountCredentials(at.ctx, u.ID);
  if (!passkeys) {
    d.log.Error(a + ": count credentials failed", {{"error", passkeys.error()}});
    return Wrap(passkeys.error(), "count credentials");
  }
  bool hasTOTP = totpJustVerified;
  if (!hasTOTP) {
    auto verified = d.totp.HasVerified(at.ctx, u.ID);
    hasTOTP = verified && *verified;
  }
  // A recovery leaves an active or disabled account as it was; a link never reaches a pending one.
  // (The status names the constant, which outlives this account row.)
  const Enrolment out{.enrolled = *passkeys + (hasTOTP ? 1 : 0),
                      .status = u.Status == user::StatusActive     ? user::StatusActive
                                : u.Status == user::StatusDisabled ? user::StatusDisabled
                                                                   : user::StatusPending};
  auto revoked = d.sessions.RevokeAll(at.ctx, u.ID);
  if (!revoked) {
    d.log.Error(a + ": revoke sessions after recovery failed",
                {{"error", revoked.error()}, {"user_id", u.ID}});
    return Wrap(revoked.error(), "revoke sessions");
  }
  d.log.Info(a + ": account recovered", {{"user_id", u.ID},
                                         {"enrolled_count", out.enrolled},
                                         {"sessions_revoked", *revoked},
                                         {"status", out.status}});
  Record(d, at, audit::TypeRecoveryFinish, u.ID, true, detail(out.enrolled, out.status));
  return out;
}

}  // namespace

Result<CarriedToken> RecoveringAccount(const Deps& d, Attempt& at, std::string_view email,
                                       std::string_view token) {
  if (token.empty()) return CarriedToken{.link = Unexpected(invite::ErrNotFound), .recovering = std::nullopt};
  auto link = d.invites.Get(at.ctx, token);
  if (!link || !link->Recovery) return CarriedToken{.link = std::move(link), .recovering = std::nullopt};
  auto u = d.users.GetByEmail(at.ctx, email);
  // A link whose account is gone makes none.
  if (!u && u.error().is(user::ErrNotFound)) return Unexpected(ErrInvalidInvite);
  if (!u) {
    d.log.Error("recovery: get user failed", {{"error", u.error()}});
    return Wrap(u.error(), "get user");
  }
  at.userID = u->ID;
  if (auto ok = goodFor(*link, *u); !ok) return std::unexpected(ok.error());
  return CarriedToken{.link = std::move(link), .recovering = std::move(*u)};
}

Status RecoveryLinkFor(const Deps& d, const Attempt& at, const user::User& u,
                       std::string_view token) {
  auto link = d.invites.Get(at.ctx, token);
  if (!link || !link->Recovery) return Unexpected(ErrInvalidInvite);
  return goodFor(*link, u);
}

Result<PasskeyEnrolmentBegun> BeginPasskeyRecovery(const Deps& d, Attempt& at,
                                                   const user::User& u) {
  auto begun = BeginCeremony(d, at, u, CeremonyKind::Recover);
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
  if (auto ok = claim(d, at, token, "register"); !ok) return std::unexpected(ok.error());
  if (auto ok = d.users.AddCredential(at.ctx, u.ID, storedCredential(cred)); !ok) {
    d.log.Error("register: store credential failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "store credential");
  }
  d.log.Info("register: credential stored",
             {{"user_id", u.ID}, {"credential_id", encoding::HexEncode(cred.ID)}});
  auto done = finish(d, at, u, false, "register", audit::DetailCredentialStored);
  if (!done) return std::unexpected(done.error());
  return Enrolled{.userID = u.ID, .enrolment = *done};
}

Result<CodeEnrolmentBegun> BeginCodeRecovery(const Deps& d, const user::User& u) {
  auto begun = BeginWaitingApp(d, u, "totp setup");
  if (!begun) return std::unexpected(begun.error());
  return CodeEnrolmentBegun{
      .userID = u.ID, .secret = std::move(begun->secret), .qrDataURI = std::move(begun->qrDataURI)};
}

Result<Enrolled> FinishCodeRecovery(const Deps& d, Attempt& at, const user::User& u,
                                    std::string_view code, std::string_view token) {
  auto secret = CheckWaitingApp(d, at, u, code, "totp setup");
  if (!secret) return std::unexpected(secret.error());
  if (auto ok = claim(d, at, token, "totp setup"); !ok) return std::unexpected(ok.error());
  if (auto ok = d.totp.ReplaceVerified(at.ctx, u.ID, *secret); !ok) {
    d.log.Error("totp setup: store secret failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "store secret");
  }
  if (auto ok = d.pendingTOTP.Drop(u.ID); !ok)
    d.log.Warn("totp setup: drop pending secret failed", {{"error", ok.error()}});
  auto done = finish(d, at, u, true, "totp setup", audit::DetailTOTPVerified);
  if (!done) return std::unexpected(done.error());
  return Enrolled{.userID = u.ID, .enrolment = *done};
}

}  // namespace kivaro::account
