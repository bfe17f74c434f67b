// The sign-in (assertion) response as the browser posts it, on untrusted JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/response.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = authn::ParseAssertionResponse(in);
  if (!got) return 0;
  FUZZ_CHECK(!got->ID.empty());
  FUZZ_CHECK(got->AuthData.RPIDHash.size() == 32);
  // An empty handle means "none returned"; it must not reach the user look-up as a handle.
  FUZZ_CHECK(!got->UserHandle || !got->UserHandle->empty());
  return 0;
}
