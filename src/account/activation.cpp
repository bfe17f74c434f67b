#include "account/activation.hpp"

#include <string>

namespace kivaro::account {

std::int64_t RequiredFactors(const config::Config& cfg) {
  return cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
}

namespace {
// The invitation a finish step spends: the one the account was made from, whatever the body
// named, so that nobody spends another person's invitation by naming it. An account made before
// that was recorded spends the body's token only when it is an invitation for its address.
std::string ownInvite(const Deps& d, const Attempt& at, const user::User& u,
                      std::string_view bodyToken) {
  if (!u.InviteToken.empty()) return u.InviteToken;
  if (bodyToken.empty()) return {};
  auto inv = d.invites.Get(at.ctx, bodyToken);
  if (!inv || user::NormalizeEmail(inv->Email) != u.Email) return {};
  return inv->Token;
}

}  // namespace

Result<Enrolment> CountAndActivate(const Deps& d, const Attempt& at, const user::User& u,
                                   std::string_view inviteToken, bool totpJustVerified,
                                   std::string_view area, logging::Level roleFailure) {
  const std::string prefix(area);
  if (const auto token = ownInvite(d, at, u, inviteToken); !token.empty()) {
    if (auto ok = d.invites.Consume(at.ctx, token); !ok)
      d.log.Warn(prefix + ": consume invite failed", {{"error", ok.error()}});
  }
  auto passkeys = d.users.CountCredentials(at.ctx, u.ID);
  if (!passkeys) {
    d.log.Error(prefix + ": count credentials failed", {{"error", passkeys.error()}});
    return Wrap(passkeys.error(), "count credentials");
  }
  bool hasTOTP = totpJustVerified;
  if (!hasTOTP) {
    // A missing or unreadable app row simply adds no factor.
    auto verified = d.totp.HasVerified(at.ctx, u.ID);
    hasTOTP = verified && *verified;
  }
  Enrolment out{.enrolled = *passkeys + (hasTOTP ? 1 : 0), .status = user::StatusPending};
  if (out.enrolled >= RequiredFactors(d.cfg)) {
    if (auto ok = d.users.SetStatus(at.ctx, u.ID, user::StatusActive); !ok) {
      d.log.Error(prefix + ": set status failed", {{"error", ok.error()}});
      return Wrap(ok.error(), "set status");
    }
    if (auto ok = d.users.AssignRole(at.ctx, u.ID, "player"); !ok)
      d.log.Log(roleFailure, prefix + ": assign player role failed", {{"error", ok.error()}});
    out.status = user::StatusActive;
  }
  return out;
}

}  // namespace kivaro::account
