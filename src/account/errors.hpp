#pragma once
// What a person can be refused while enrolling or signing in, independent of HTTP. Returned
// unwrapped; test with Error::is. The server turns each into its answer and audit row in one
// table (server/refusals.cpp); any other error is an internal failure the use case has logged.
#include "common/error.hpp"

namespace kivaro::account {

// An address without an account, and no invitation to create one.
inline constexpr Sentinel ErrInviteRequired{"invitation required"};
// The invitation is unknown, expired, or names another address.
inline constexpr Sentinel ErrInvalidInvite{"invalid invitation"};
// The invitation's address or name belongs to another account.
inline constexpr Sentinel ErrTaken{"email or username taken"};
// Enrolment from an invitation for an account that is already active.
inline constexpr Sentinel ErrAlreadyActive{"account already active"};
// Sign-in to an account that has not enrolled enough factors yet.
inline constexpr Sentinel ErrNotActive{"account not active"};
// The ceremony's transaction expired, was used, or never existed.
inline constexpr Sentinel ErrUnknownTransaction{"transaction expired or unknown"};
// The passkey sign-in named no account this site knows.
inline constexpr Sentinel ErrUnknownUserHandle{"user handle not found"};
// A sign-in with a credential its account does not hold (removed, or never registered here).
inline constexpr Sentinel ErrUnknownCredential{"unknown credential"};
// The browser's answer to a ceremony does not parse.
inline constexpr Sentinel ErrMalformedCredential{"malformed credential response"};
inline constexpr Sentinel ErrMalformedAssertion{"malformed assertion response"};
// The relying party rejected what the authenticator signed.
inline constexpr Sentinel ErrCredentialRejected{"credential verification failed"};
inline constexpr Sentinel ErrAssertionRejected{"assertion verification failed"};
// Code enrolment finished before it was begun, or for an address without an account: one answer
// for both, so it does not tell which.
inline constexpr Sentinel ErrNoSecret{"no authenticator app secret"};
// Code sign-in for an address, account or app that cannot sign in with a code; one answer for
// all, so it does not tell which.
inline constexpr Sentinel ErrInvalidCredentials{"invalid credentials"};
// A wrong code, or a right one already used.
inline constexpr Sentinel ErrInvalidCode{"invalid code"};
// The failure budget of this address and account is spent; the wait is in Attempt::retryAfter.
inline constexpr Sentinel ErrRateLimited{"rate limited"};
// The account's budget of failed codes, counted across every address, is spent; the wait is in
// Attempt::retryAfter.
inline constexpr Sentinel ErrAccountRateLimited{"account rate limited"};
// Too many wrong codes in a row: code sign-in waits for a passkey sign-in, a recovery or the
// operator's unlock.
inline constexpr Sentinel ErrCodeSignInLocked{"code sign-in locked"};
// The operator disabled the account: no sign-in or set-up step goes on (see Admitted).
inline constexpr Sentinel ErrAccountDisabled{"account disabled"};
// A code cannot be judged safely now (its budget or its one-use record is out of reach).
inline constexpr Sentinel ErrUnavailable{"try again later"};

// Self-service by a signed-in person.
// Changing sign-in methods on a session that did not begin recently enough.
inline constexpr Sentinel ErrSignInTooOld{"sign-in not recent"};
// No live session of this person has that public handle.
inline constexpr Sentinel ErrSessionNotFound{"session not found"};
// No passkey of this person has that id.
inline constexpr Sentinel ErrPasskeyNotFound{"passkey not found"};
// A passkey name that is empty, too long or holds a control character once trimmed.
inline constexpr Sentinel ErrInvalidName{"invalid name"};
// The removal would leave fewer sign-in factors than the account needs.
inline constexpr Sentinel ErrLastSignInMethod{"last sign-in method"};
// Removing an authenticator app from an account that has none.
inline constexpr Sentinel ErrNoApp{"no authenticator app"};

}  // namespace kivaro::account
