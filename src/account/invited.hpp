#pragma once
// The account an invitation enrols: found by its address, or created as the invitation says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "invite/invite.hpp"
#include "totp/store.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// How a factor is enrolled or used. Also names the log lines' area. Discoverable: a passkey
// sign-in that names no account before the assertion does.
enum class Method { Passkey, Code, Discoverable };

// What a registration step reads, in one round trip: the invitation or recovery link its token
// names (ErrNotFound when the token is empty or names none), the account of its address, and
// what else the step asks for of that account. Each reads as the store's own lookup would.
struct Applicant {
  std::optional<std::string> emailKey;  // user::Store::EmailKey of the address
  Result<invite::Invite> invitation;
  Result<user::User> user;
  // Empty for an address without an account, and when not asked for.
  Result<std::vector<user::WebAuthnCredential>> passkeys;
  // totp::ErrNotFound for an address without an account, and when not asked for.
  Result<totp::Store::App> app;
};
enum class Reads { Account, Passkeys, App };
[[nodiscard]] Applicant ReadApplicant(const Deps& d, const Attempt& at, std::string_view email,
                                      std::string_view token, Reads what);

// The account of the applicant's address, created from the invitation `inviteToken` when there
// is none (the invitation, not what the browser typed, decides the address and name) and bound
// to it; a passkey enrolment records its start in the same transaction. An existing account
// continues only while it is not active and with the unexpired invitation it is bound to (an
// account bound to none: an unexpired invitation for its address). `created` tells which.
// Refusals: ErrInviteRequired, ErrInvalidInvite, ErrTaken, ErrAlreadyActive, and the user
// package's username sentinels when the invitation's name is not valid.
struct Invited {
  user::User user;
  bool created = false;
};
// Whether a registration finish may add a factor to the existing account `u`: the account is
// pending, and the invitation it was made from (`own`, as read with it) not expired, used or not
// (its first finish uses it). An account made before invitations were recorded needs what its
// begin needed: the step's `token`, an unexpired invitation for its address (`tokenInvite`).
// Refusals: ErrAccountDisabled, ErrAlreadyActive, ErrInviteRequired, ErrInvalidInvite.
[[nodiscard]] Status ContinuesEnrolment(const user::User& u, const Result<invite::Invite>& own,
                                        std::string_view token,
                                        const Result<invite::Invite>& tokenInvite);

[[nodiscard]] Result<Invited> FindOrCreateInvited(const Deps& d, Attempt& at, Method m,
                                                  std::string_view inviteToken,
                                                  const Applicant& a);

}  // namespace kivaro::account
