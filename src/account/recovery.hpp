#pragma once
// Recovery links: the operator's way back into an existing account whose sign-in methods are
// lost. A link travels the registration routes like an invitation, adds one passkey or
// authenticator app to the account, ends the account's sessions, and is used up.
#include <optional>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "account/enrol.hpp"
#include "authn/service.hpp"
#include "invite/invite.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// The token a registration step carries, read once: the invitation or link it names (ErrNotFound
// when the token is empty or names none), and the account a recovery link lets `email` add a
// sign-in method to (nullopt for anything but a recovery link: the step goes on as for an
// invitation, with `link` as the invitation it read).
struct CarriedToken {
  Result<invite::Invite> link;
  std::optional<user::User> recovering;
};

// A recovery link must be usable now and name the address of the existing account of `email`,
// else ErrInvalidInvite. Whatever the account's status: the operator issued the link knowing it,
// and the recovery leaves it as it is (a disabled account stays disabled).
[[nodiscard]] Result<CarriedToken> RecoveringAccount(const Deps& d, Attempt& at,
                                                     std::string_view email,
                                                     std::string_view token);

// ErrInvalidInvite unless `token` is a recovery link still usable for `u`.
[[nodiscard]] Status RecoveryLinkFor(const Deps& d, const Attempt& at, const user::User& u,
                                     std::string_view token);

// A passkey ceremony that only a finish carrying the link can complete (CeremonyKind::Recover).
[[nodiscard]] Result<PasskeyEnrolmentBegun> BeginPasskeyRecovery(const Deps& d, Attempt& at,
                                                                 const user::User& u);

// Stores the verified passkey `cred` of the recovery: the link is used up first, so that of two
// finishes racing with one link exactly one adds its passkey. Refusals: ErrCredentialRejected (a
// passkey the account holds already), ErrInvalidInvite (the link was used or expired meanwhile).
[[nodiscard]] Result<Enrolled> FinishPasskeyRecovery(
    const Deps& d, const Attempt& at, const user::User& u,
    const std::vector<user::WebAuthnCredential>& creds, const authn::Credential& cred,
    std::string_view token);

// A new app waits beside the account's own one (see totp::Pending): the app in use keeps working
// until the recovery finishes. Internal failures only.
[[nodiscard]] Result<CodeEnrolmentBegun> BeginCodeRecovery(const Deps& d, const user::User& u);

// Confirms the waiting app with its first code, using the link up. Refusals: ErrNoSecret, those
// of the code budget, ErrInvalidCode, ErrInvalidInvite.
[[nodiscard]] Result<Enrolled> FinishCodeRecovery(const Deps& d, Attempt& at, const user::User& u,
                                                  std::string_view code, std::string_view token);

}  // namespace kivaro::account
