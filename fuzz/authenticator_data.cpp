// Authenticator data on untrusted bytes: every byte is accounted for by exactly one part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/cose.hpp"
#include "authn/response.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = authn::ParseAuthenticatorData(in);
  if (!got) return 0;
  FUZZ_CHECK(got->Raw == in);
  // The fixed head is 37 bytes: a 32-byte RP ID hash, one byte of flags and a 4-byte counter.
  std::size_t parts = 37 + got->Extensions.size();
  if (got->Has(authn::AuthenticatorData::kAT)) {
    FUZZ_CHECK(got->AAGUID.size() == 16);
    parts += 16 + 2 + got->CredentialID.size() + got->CredentialPublicKey.size();
    // The 18 is the 16-byte AAGUID and the 2-byte credential ID length; with a 16-byte ID the key
    // starts at 37 + 18 + 16 = 71.
    const std::size_t keyAt = 37 + 18 + got->CredentialID.size();
    FUZZ_CHECK(in.substr(keyAt, got->CredentialPublicKey.size()) == got->CredentialPublicKey);
    (void)authn::cose::ParseKey(got->CredentialPublicKey);
  }
  FUZZ_CHECK(parts == size);
  // The sum alone does not show where the extensions lie; they must be the tail.
  FUZZ_CHECK(got->Extensions.empty() || in.ends_with(got->Extensions));
  return 0;
}
