#pragma once
// Verification of attestation statements, without metadata and without trust roots: each
// statement is checked for what it asserts about this credential and this ceremony (signature,
// key binding, nonce), not for who vouches for the authenticator. So no certificate dates,
// chains or revocation are looked at.
#include <string>
#include <string_view>

#include "authn/cbor.hpp"
#include "authn/cose.hpp"
#include "authn/response.hpp"
#include "common/error.hpp"

namespace kivaro::authn {

// Returns the attestation type ("none", "self", "basic", "attca", "anonca" or "compound").
// Errors: ErrUnsupportedFormat for a format not listed here, ErrAttestation for every failed
// check. Formats: none, packed, tpm, android-key, android-safetynet, fido-u2f, apple, compound.
[[nodiscard]] Result<std::string> VerifyAttestation(std::string_view fmt,
                                                    const cbor::Value& attStmt,
                                                    const AuthenticatorData& authData,
                                                    const cose::PublicKey& credentialKey,
                                                    std::string_view clientDataHash);

}  // namespace kivaro::authn
