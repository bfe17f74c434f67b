// clientDataJSON on untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/response.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = kivaro::authn::ParseClientData(in);
  // The hash the authenticator signed is taken over the bytes as sent, never a re-encoding.
  if (got) FUZZ_CHECK(got->Raw == in);
  return 0;
}
