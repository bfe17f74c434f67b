#include "account/invited.hpp"

#include <string>

#include "account/batch.hpp"
#include "account/errors.hpp"
#include "account/standing.hpp"
#include "common/crypto.hpp"
#include "common/timefmt.hpp"

namespace kivaro::account {

namespace {

std::string area(Method m) { return m == Method::Passkey ? "register" : "totp setup"; }

// Still good at expires_at itself, used or not.
bool unexpired(const Result<invite::Invite>& inv) {
  return inv && !(timefmt::Now() > inv->ExpiresAt);
}

// Continuing an account that exists but is not active needs the token of the invitation it was
// made from (used ones included: the first finish consumes it), not expired. Addresses that
// differ can read alike once normalised, so no other invitation for "the same" address will do.
// An account made before invitations were recorded keeps the older rule: any unexpired
// invitation naming its address.
Status continuesWithInvite(const user::User& u, std::string_view token,
                           const Result<invite::Invite>& inv) {
  if (token.empty()) return Unexpected(ErrInviteRequired);
  if (!unexpired(inv)) return Unexpected(ErrInvalidInvite);
  const bool ours = u.InviteToken.empty()
                        ? user::NormalizeEmail(inv->Email) == u.Email
                        : crypto::ConstantTimeEqual(inv->Token, u.InviteToken);
  if (!ours) return Unexpected(ErrInvalidInvite);
  return {};
}

// The account made from `inv`, with its audit event when `audited`, in one transaction: the
// event stands exactly when the account does.
Result<user::User> create(const Deps& d, const Attempt& at, Method m, const invite::Invite& inv,
                          bool audited) {
  const std::string a = area(m);
  const std::string email = user::NormalizeEmail(inv.Email);
  auto st = user::Store::CreateStatement(email, inv.Username, inv.Token);
  if (!st) {
    d.log.Error(a + ": create user failed", {{"error", st.error()}});
    return Wrap(st.error(), "create user");
  }
  Writes w(d, at);
  const auto made = w.Add(
      std::move(*st), "create user: insert user",
      [&d, a](const Error& e) {
        d.log.Error(a + ": create user failed", {{"error", e.Wrap("insert user")}});
      },
      [](const Error& e) -> std::optional<Error> {
        if (user::Store::CreatedFrom(std::unexpected(e)).error().is(user::ErrConflict))
          return ErrTaken;
        return std::nullopt;
      });
  if (audited)
    w.RecordByEmail(audit::TypeRegisterBegin, email, true, std::string(audit::DetailNewUserCreated));
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  auto u = user::Store::CreatedFrom((*sent)[made]);
  if (!u) {
    d.log.Error(a + ": create user failed", {{"error", u.error()}});
    return Wrap(u.error(), "create user");
  }
  return u;
}

}  // namespace

Applicant ReadApplicant(const Deps& d, const Attempt& at, std::string_view email,
                        std::string_view token, Reads what) {
  Applicant a{.emailKey = user::Store::EmailKey(email),
              .invitation = Unexpected(invite::ErrNotFound),
              .user = Unexpected(user::ErrNotFound),
              .passkeys = std::vector<user::WebAuthnCredential>{},
              .app = Unexpected(totp::ErrNotFound)};
  std::vector<postgres::Statement> reads;
  if (!token.empty()) reads.push_back(invite::Store::GetStatement(token));
  if (a.emailKey) {
    reads.push_back(what == Reads::Passkeys ? user::Store::HolderByEmailStatement(*a.emailKey)
                                            : user::Store::GetByEmailStatement(*a.emailKey));
    if (what == Reads::App) reads.push_back(totp::Store::AppByEmailStatement(*a.emailKey));
  }
  const auto answers = Read(d, at, std::move(reads));
  std::size_t i = 0;
  if (!token.empty()) a.invitation = invite::Store::GetFrom(answers[i++]);
  if (!a.emailKey) return a;
  if (what == Reads::Passkeys) {
    auto h = user::Store::HolderFrom(answers[i++], "get user by email");
    a.user = std::move(h.user);
    a.passkeys = std::move(h.creds);
  } else {
    a.user = user::Store::GetByEmailFrom(answers[i++]);
  }
  if (what == Reads::App && a.user) a.app = d.totp.AppFrom(answers[i], a.user->ID);
  return a;
}

Status ContinuesEnrolment(const user::User& u, const Result<invite::Invite>& own,
                          std::string_view token, const Result<invite::Invite>& tokenInvite) {
  if (auto ok = Admitted(u); !ok) return ok;
  // Only a recovery, with its own ceremony and link, adds a factor to an account in use.
  if (u.Status != user::StatusPending) return Unexpected(ErrAlreadyActive);
  if (u.InviteToken.empty()) return continuesWithInvite(u, token, tokenInvite);
  // The invitation read is the one the account names, so it is the account's own.
  if (!unexpired(own)) return Unexpected(ErrInvalidInvite);
  return {};
}

Result<Invited> FindOrCreateInvited(const Deps& d, Attempt& at, Method m,
                                    std::string_view inviteToken, const Applicant& a) {
  // Enrolling an app has never left audit rows at its start; passkey enrolment does.
  const bool audited = m == Method::Passkey;
  if (!a.user && a.user.error().is(user::ErrNotFound)) {
    if (inviteToken.empty()) return Unexpected(ErrInviteRequired);
    if (!a.invitation || !invite::Check(*a.invitation, timefmt::Now()))
      return Unexpected(ErrInvalidInvite);
    if (auto valid = user::ValidateUsername(a.invitation->Username); !valid)
      return std::unexpected(valid.error());
    auto u = create(d, at, m, *a.invitation, audited);
    if (!u) return std::unexpected(u.error());
    return Invited{.user = std::move(*u), .created = true};
  }
  if (!a.user) {
    d.log.Error(area(m) + ": get user failed", {{"error", a.user.error()}});
    return Wrap(a.user.error(), "get user");
  }
  const user::User& u = *a.user;
  at.userID = u.ID;
  if (auto ok = Admitted(u); !ok) return std::unexpected(ok.error());
  if (u.Status == user::StatusActive) return Unexpected(ErrAlreadyActive);
  if (auto ok = continuesWithInvite(u, inviteToken, a.invitation); !ok)
    return std::unexpected(ok.error());
  if (audited)
    Record(d, at, audit::TypeRegisterBegin, u.ID, true,
           std::string(audit::DetailAddingCredentialToPending));
  return Invited{.user = u, .created = false};
}

}  // namespace kivaro::account
