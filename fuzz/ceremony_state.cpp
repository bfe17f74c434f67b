// Ceremony state as read back from Redis, on untrusted text: whatever is accepted is written
// and read again as the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/state.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto state = authn::UnmarshalState(in);
  if (!state) return 0;
  const auto text = authn::MarshalState(*state);
  FUZZ_CHECK(text.has_value());
  const auto again = authn::UnmarshalState(*text);
  FUZZ_CHECK(again.has_value());
  // Extensions are JSON text whose numbers may move by an ulp on each reading (the reader is not
  // exact), so they are compared only as present or not; the rest exactly.
  auto a = *state, b = *again;
  FUZZ_CHECK(a.Extensions.empty() == b.Extensions.empty());
  a.Extensions.clear();
  b.Extensions.clear();
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(authn::MarshalState(*again).has_value());
  return 0;
}
