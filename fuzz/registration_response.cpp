// The registration response as the browser posts it, on untrusted JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/response.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = authn::ParseRegistrationResponse(in);
  if (!got) return 0;
  // What registration goes on to store and compare must be there in full.
  FUZZ_CHECK(!got->ID.empty());
  FUZZ_CHECK(got->AuthData.Has(authn::AuthenticatorData::kAT));
  FUZZ_CHECK(got->AuthData.RPIDHash.size() == 32);
  FUZZ_CHECK(got->AuthData.AAGUID.size() == 16);
  FUZZ_CHECK(!got->AuthData.CredentialID.empty());
  FUZZ_CHECK(!got->AuthData.CredentialPublicKey.empty());
  return 0;
}
