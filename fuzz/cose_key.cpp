// COSE key import and signature verification on untrusted keys and signatures. The input is a
// COSE_Key, then optionally a CBOR byte string holding a signature and the signed bytes after it,
// so that seeds made from real assertions verify and the fuzzer starts from a passing case.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/cbor.hpp"
#include "authn/cose.hpp"
#include "check.hpp"

namespace authn = kivaro::authn;
namespace cose = kivaro::authn::cose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = authn::cbor::DecodeFirst(in, {.maxDepth = 4, .maxItems = 64});
  const auto key = cose::ParseKey(first ? in.substr(0, first->second) : in);
  if (!key) return 0;
  FUZZ_CHECK(key->Key != nullptr);
  FUZZ_CHECK(cose::Supported(key->Alg));

  std::string_view rest = in.substr(first->second), sig = rest, msg = "message";
  if (const auto s = authn::cbor::DecodeFirst(rest); s && s->first.IsBytes()) {
    sig = s->first.s;
    msg = rest.substr(s->second);
  }
  (void)cose::Verify(*key, msg, sig);
  // The same key under another algorithm, chosen by the input: a mismatch of key type and
  // algorithm must be refused, never handed to a verifier that cannot take it.
  static constexpr std::int64_t kAlgs[] = {cose::ES256, cose::ES384, cose::ES512, cose::EdDSA,
                                           cose::RS256, cose::RS384, cose::RS512, cose::PS256,
                                           cose::PS384, cose::PS512, cose::RS1,   0};
  const auto other = kAlgs[(msg.empty() ? 0 : std::uint8_t(msg[0])) % std::size(kAlgs)];
  (void)cose::Verify(key->Key.get(), other, msg, sig);
  return 0;
}
