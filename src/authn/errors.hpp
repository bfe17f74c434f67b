#pragma once
// The failures of the WebAuthn service that callers and tests tell apart. Each is returned
// wrapped with the step that found it; test with Error::is.
#include "common/error.hpp"

namespace kivaro::authn {

inline constexpr Sentinel ErrChallengeNotFound{"challenge not found or expired"};
inline constexpr Sentinel ErrNoCredentials{"user has no credentials"};

// Parsing of what the browser sent.
inline constexpr Sentinel ErrInvalidResponse{"invalid credential response"};
inline constexpr Sentinel ErrMalformedAuthData{"malformed authenticator data"};
inline constexpr Sentinel ErrMalformedKey{"malformed COSE key"};

// Verification.
inline constexpr Sentinel ErrUserMismatch{"user handle does not match"};
inline constexpr Sentinel ErrCredentialNotAllowed{"credential not allowed"};
inline constexpr Sentinel ErrUnknownCredential{"credential not found for user"};
inline constexpr Sentinel ErrClientDataType{"wrong client data type"};
inline constexpr Sentinel ErrChallengeMismatch{"challenge mismatch"};
inline constexpr Sentinel ErrOriginMismatch{"origin not allowed"};
inline constexpr Sentinel ErrCrossOrigin{"cross-origin request not allowed"};
inline constexpr Sentinel ErrTopOrigin{"top origin not allowed"};
inline constexpr Sentinel ErrTokenBinding{"invalid token binding"};
inline constexpr Sentinel ErrRPIDHash{"RP ID hash mismatch"};
inline constexpr Sentinel ErrUserNotPresent{"user not present"};
inline constexpr Sentinel ErrUserNotVerified{"user not verified"};
inline constexpr Sentinel ErrBackupFlags{"backup flags not acceptable"};
inline constexpr Sentinel ErrAlgorithm{"algorithm not allowed"};
inline constexpr Sentinel ErrBadSignature{"signature does not verify"};
inline constexpr Sentinel ErrAttestation{"attestation statement does not verify"};
inline constexpr Sentinel ErrUnsupportedFormat{"unsupported attestation format"};

}  // namespace kivaro::authn
