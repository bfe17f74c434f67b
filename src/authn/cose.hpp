#pragma once
// COSE public keys (EC2, RSA, OKP) and the signature algorithms WebAuthn uses with them.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "authn/cbor.hpp"
#include "common/error.hpp"

namespace kivaro::authn::cose {

inline constexpr std::int64_t ES256 = -7, ES384 = -35, ES512 = -36, EdDSA = -8, RS256 = -257,
                              RS384 = -258, RS512 = -259, PS256 = -37, PS384 = -38, PS512 = -39,
                              RS1 = -65535;
inline constexpr std::int64_t KtyOKP = 1, KtyEC2 = 2, KtyRSA = 3;
inline constexpr std::int64_t CrvP256 = 1, CrvP384 = 2, CrvP521 = 3, CrvEd25519 = 6;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct PublicKey {
  std::int64_t Alg = 0;
  std::int64_t Kty = 0;
  std::int64_t Crv = 0;                // EC2 and OKP
  std::string X, Y;                    // EC2 coordinates, OKP key
  std::string N, E;                    // RSA modulus and exponent, big-endian
  PKey Key;
};

// True for the algorithms this service can verify (the ten it offers, and RS1).
bool Supported(std::int64_t alg);

// The whole of `cose` must be one COSE_Key map with kty, alg and the key's parameters, of a
// supported algorithm and matching key type. Errors are ErrMalformedKey or ErrAlgorithm.
[[nodiscard]] Result<PublicKey> ParseKey(std::string_view cose);
[[nodiscard]] Result<PublicKey> ParseKey(const cbor::Value& map);

// Verifies `sig` over `data` with `key` under COSE algorithm `alg`: DER ECDSA for ES*, PKCS#1
// v1.5 for RS*, PSS with a salt as long as the hash for PS*, Ed25519 for EdDSA. Fails when the
// key's type does not fit the algorithm. Error: ErrBadSignature or ErrAlgorithm.
[[nodiscard]] Status Verify(EVP_PKEY* key, std::int64_t alg, std::string_view data,
                            std::string_view sig);
[[nodiscard]] inline Status Verify(const PublicKey& k, std::string_view data,
                                   std::string_view sig) {
  return Verify(k.Key.get(), k.Alg, data, sig);
}

}  // namespace kivaro::authn::cose
