#pragma once
// Sign-in with a passkey or an authenticator app's code, ending in a stored session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/ceremony.hpp"
#include "account/deps.hpp"
#include "session/session.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// An address without an account gets a ceremony that looks real and can never finish, so the
// answer does not tell which addresses have accounts. Refusals: ErrNotActive.
[[nodiscard]] Result<Begun> BeginPasskeySignIn(const Deps& d, Attempt& at, std::string_view email);

struct SignedIn {
  user::User user;
  session::Session session;  // stored; the cookie is the caller's to set
};
// `response` is the browser's assertion as JSON text. Refusals: ErrUnknownTransaction (charged
// to the address, see UnknownCeremony), ErrUnknownUserHandle, ErrRateLimited,
// ErrMalformedAssertion, ErrAssertionRejected.
[[nodiscard]] Result<SignedIn> FinishPasskeySignIn(const Deps& d, Attempt& at,
                                                   std::string_view txnID,
                                                   std::string_view response);

// A passkey sign-in that names nobody: the browser offers whichever discoverable passkey the
// person holds for this site. Internal failures only.
[[nodiscard]] Result<Begun> BeginDiscoverableSignIn(const Deps& d, Attempt& at);

struct DiscoverableSignedIn {
  SignedIn in;
  std::vector<std::string> credentialIDs;  // raw ids of every passkey the account holds
};
// The account is the one the assertion's user handle names, and the credential must be one of
// its own; every refusal is charged to the address's failure budget, reserved before the
// assertion is read (at.credentialID names the credential once the assertion parsed).
// Refusals: ErrRateLimited, ErrUnknownTransaction, ErrMalformedAssertion, ErrUnknownUserHandle,
// ErrUnknownCredential, ErrAssertionRejected, ErrNotActive.
[[nodiscard]] Result<DiscoverableSignedIn> FinishDiscoverableSignIn(const Deps& d, Attempt& at,
                                                                    std::string_view txnID,
                                                                    std::string_view response);

// Every attempt is charged to the failure budgets before the account is looked up. A pending or
// disabled account answers ErrInvalidCredentials, as an unknown address does, unless the code is
// right. Refusals: ErrInvalidCredentials, ErrNotActive, ErrAccountDisabled, ErrRateLimited,
// ErrAccountRateLimited, ErrUnavailable, ErrCodeSignInLocked, ErrInvalidCode.
[[nodiscard]] Result<SignedIn> SignInWithCode(const Deps& d, Attempt& at, std::string_view email,
                                              std::string_view code);

}  // namespace kivaro::account
