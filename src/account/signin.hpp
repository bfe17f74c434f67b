#pragma once
// Sign-in with a passkey or an authenticator app's code, ending in a stored session.
#include <cstdint>
#include <string_view>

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
// `response` is the browser's assertion as JSON text. Refusals: ErrUnknownTransaction,
// ErrUnknownUserHandle, ErrRateLimited, ErrMalformedAssertion, ErrAssertionRejected.
[[nodiscard]] Result<SignedIn> FinishPasskeySignIn(const Deps& d, Attempt& at,
                                                   std::string_view txnID,
                                                   std::string_view response);

// Refusals: ErrInvalidCredentials, ErrNotActive, ErrRateLimited, ErrAccountRateLimited,
// ErrUnavailable, ErrInvalidCode.
[[nodiscard]] Result<SignedIn> SignInWithCode(const Deps& d, Attempt& at, std::string_view email,
                                              std::string_view code);

}  // namespace kivaro::account
