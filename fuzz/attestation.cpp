// Attestation statements of every format on untrusted input. The input is the 32-byte client data
// hash followed by the attestation object ({"fmt", "attStmt", "authData"}), the same bytes a
// registration carries, so seeds taken from real registrations verify.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/attestation.hpp"
#include "authn/cbor.hpp"
#include "authn/cose.hpp"
#include "authn/response.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto obj = authn::cbor::Decode(in.substr(32));
  if (!obj || !obj->IsMap()) return 0;
  const auto* fmt = obj->Get("fmt");
  const auto* stmt = obj->Get("attStmt");
  const auto* authData = obj->Get("authData");
  if (!fmt || !fmt->IsText() || !stmt || !authData || !authData->IsBytes()) return 0;
  const auto ad = authn::ParseAuthenticatorData(authData->s);
  if (!ad || !ad->Has(authn::AuthenticatorData::kAT)) return 0;
  const auto key = authn::cose::ParseKey(ad->CredentialPublicKey);
  if (!key) return 0;
  const auto got = authn::VerifyAttestation(fmt->s, *stmt, *ad, *key, in.substr(0, 32));
  if (got) {
    const std::string_view t = *got;
    FUZZ_CHECK(t == "none" || t == "self" || t == "basic" || t == "attca" || t == "anonca" ||
               t == "compound");
  }
  return 0;
}
