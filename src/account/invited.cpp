#include "account/invited.hpp"

#include <string>

#include "account/errors.hpp"
#include "account/standing.hpp"
#include "common/crypto.hpp"
#include "common/timefmt.hpp"

namespace kivaro::account {

namespace {

std::string area(Method m) { return m == Method::Passkey ? "register" : "totp setup"; }

// Continuing an account that exists but is not active needs the token of the invitation it was
// made from (used ones included: the first finish consumes it), not expired. Addresses that
// differ can read alike once normalised, so no other invitation for "the same" address will do.
// An account made before invitations were recorded keeps the older rule: any unexpired
// invitation naming its address.
Status continuesWithInvite(const user::User& u, std::string_view token,
                           const Result<invite::Invite>& inv) {
  if (token.empty()) return Unexpected(ErrInviteRequired);
  if (!inv || timefmt::Now() > inv->ExpiresAt) return Unexpected(ErrInvalidInvite);
  const bool ours = u.InviteToken.empty()
                        ? user::NormalizeEmail(inv->Email) == u.Email
                        : crypto::ConstantTimeEqual(inv->Token, u.InviteToken);
  if (!ours) return Unexpected(ErrInvalidInvite);
  return {};
}

}  // namespace

Result<user::User> FindOrCreateInvited(const Deps& d, Attempt& at, Method m,
                                       std::string_view email, std::string_view inviteToken,
                                       const Result<invite::Invite>& invitation) {
  // Enrolling an app has never left audit rows at its start; passkey enrolment does.
  const bool audited = m == Method::Passkey;
  auto u = d.users.GetByEmail(at.ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) {
    if (inviteToken.empty()) return Unexpected(ErrInviteRequired);
    if (!invitation || !invite::Check(*invitation, timefmt::Now()))
      return Unexpected(ErrInvalidInvite);
    const auto& inv = *invitation;
    if (auto valid = user::ValidateUsername(inv.Username); !valid)
      return std::unexpected(valid.error());
    u = d.users.Create(at.ctx, user::NormalizeEmail(inv.Email), inv.Username, inv.Token);
    if (!u && u.error().is(user::ErrConflict)) return Unexpected(ErrTaken);
    if (!u) {
      d.log.Error(area(m) + ": create user failed", {{"error", u.error()}});
      return Wrap(u.error(), "create user");
    }
    if (audited)
      Record(d, at, audit::TypeRegisterBegin, u->ID, true, std::string(audit::DetailNewUserCreated));
    return u;
  }
  if (!u) {
    d.log.Error(area(m) + ": get user failed", {{"error", u.error()}});
    return Wrap(u.error(), "get user");
  }
  at.userID = u->ID;
  if (auto ok = Admitted(*u); !ok) return std::unexpected(ok.error());
  if (u->Status == user::StatusActive) return Unexpected(ErrAlreadyActive);
  if (auto ok = continuesWithInvite(*u, inviteToken, invitation); !ok)
    return std::unexpected(ok.error());
  if (audited)
    Record(d, at, audit::TypeRegisterBegin, u->ID, true,
           std::string(audit::DetailAddingCredentialToPending));
  return u;
}

}  // namespace kivaro::account
