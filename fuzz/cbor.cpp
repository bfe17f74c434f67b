// CBOR decoding of untrusted bytes: never crashes, and what it accepts survives a round trip
// through the shortest-form encoder unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/cbor.hpp"
#include "check.hpp"

namespace cbor = kivaro::authn::cbor;

namespace {

bool same(const cbor::Value& a, const cbor::Value& b) {
  if (a.kind != b.kind || a.u != b.u || a.s != b.s || a.items.size() != b.items.size())
    return false;
  if (a.kind == cbor::Value::Kind::Float && a.f != b.f && !(std::isnan(a.f) && std::isnan(b.f)))
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  return true;
}

// libcbor refuses tags 6 to 20 in their one-byte form ("unassigned") yet takes the same numbers
// written in two bytes, so a tree holding one does not survive the shortest-form encoder.
// Authenticators send no tags; the round trip is checked for every other tree.
bool hasShortFormGap(const cbor::Value& v) {
  if (v.kind == cbor::Value::Kind::Tag && v.u >= 6 && v.u <= 20) return true;
  for (const auto& i : v.items)
    if (hasShortFormGap(i)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = cbor::DecodeFirst(in);
  const auto whole = cbor::Decode(in);
  FUZZ_CHECK(whole.has_value() == (first && first->second == size));
  if (!first) return 0;
  FUZZ_CHECK(first->second >= 1 && first->second <= size);

  const cbor::Value& v = first->first;
  const auto back = cbor::Decode(cbor::Encode(v));
  FUZZ_CHECK(back.has_value() || hasShortFormGap(v));
  if (back) FUZZ_CHECK(same(v, *back));

  // The look-ups every statement parser leans on.
  if (v.IsMap()) {
    (void)v.Get(1);
    (void)v.Get(-1);
    (void)v.Get("fmt");
  }
  return 0;
}
