#pragma once
// Recovery links: the operator's way back into an existing account whose sign-in methods are
// lost. A link travels the registration routes like an invitation, adds one passkey or
// authenticator app to the account, ends the account's sessions, and is used up.
#include <optional>
#include <string_view>
#include <vector>

#include "account/budget.hpp"
#include "account/deps.hpp"
#include "account/enrol.hpp"
#include "account/invited.hpp"
#include "authn/service.hpp"
#include "invite/invite.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// The account a recovery link lets the applicant's address add a sign-in method to, when the
// token the step carries is one (nullopt for anything else: the step goes on as for an
// invitation). A recovery link must be usable now and name the address of the existing account,
// else ErrInvalidInvite. Whatever the account's status: the operator issued the link knowing it,
// and the recovery leaves it as it is (a disabled account stays disabled).
[[nodiscard]] Result<std::optional<user::User>> RecoveringAccount(const Deps& d, Attempt& at,
                                                                  const Applicant& a);

// ErrInvalidInvite unless `link`, read for the step's token, is a recovery link still usable
// for `u`.
[[nodiscard]] Status RecoveryLinkFor(const Result<invite::Invite>& link, const user::User& u);

// A passkey ceremony that only a finish carrying the link can complete (CeremonyKind::Recover).
// `passkeys` are the account's, as the step read them.
[[nodiscard]] Result<PasskeyEnrolmentBegun> BeginPasskeyRecovery(
    const Deps& d, Attempt& at, const user::User& u,
    const Result<std::vector<user::WebAuthnCredential>>& passkeys);

// Stores the verified passkey `cred` of the recovery in one transaction with the link used up,
// so that of two finishes racing with one link exactly one adds its passkey. Refusals: ErrCredentialRejected (a
// passkey the account holds already), ErrInvalidInvite (the link was used or expired meanwhile).
[[nodiscard]] Result<Enrolled> FinishPasskeyRecovery(
    const Deps& d, const Attempt& at, const user::User& u,
    const std::vector<user::WebAuthnCredential>& creds, const authn::Credential& cred,
    std::string_view token);

// A new app waits beside the account's own one (see totp::Pending): the app in use keeps working
// until the recovery finishes. Internal failures only.
[[nodiscard]] Result<CodeEnrolmentBegun> BeginCodeRecovery(const Deps& d, const user::User& u);

// Confirms the waiting app with its first code, using the link up; `held` is the failure the
// step reserved before it looked the account up. Refusals: ErrNoSecret, ErrInvalidCode,
// ErrInvalidInvite.
[[nodiscard]] Result<Enrolled> FinishCodeRecovery(const Deps& d, Attempt& at, const user::User& u,
                                                  std::string_view code, std::string_view token,
                                                  const FailureHold& held);

}  // namespace kivaro::account
