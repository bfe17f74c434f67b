// Verifying an ES256 sign-in, parsing included, beside the bare OpenSSL verification of the
// same signature: the gap is what parsing and the ceremony's checks cost per sign-in.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "authn/response.hpp"
#include "authn/service.hpp"
#include "authn/testing/soft_authenticator.hpp"
#include "common/crypto.hpp"

namespace {

using namespace kivaro;

struct Fixture {
  authn::testing::SoftAuthenticator auth{authn::cose::ES256};
  authn::Service svc = *authn::New({"localhost", "Bench", {"https://localhost"}}, {});
  authn::User user;
  authn::CeremonyState state;
  std::string assertion;
  std::string signedData, signature;

  Fixture() {
    user = {std::string(32, 'u'), "bench@example.org", "bench", {auth.Stored()}};
    auto c = svc.BeginLogin(user);
    state = c->State;
    assertion = auth.Assert(state.Challenge, "https://localhost");
    auto p = authn::ParseAssertionResponse(assertion);
    signedData = p->AuthData.Raw + crypto::Sha256(p->Client.Raw);
    signature = p->Signature;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ParseAndVerifyES256Assertion(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    auto p = authn::ParseAssertionResponse(f.assertion);
    auto r = f.svc.FinishLogin(f.user, f.state, *p);
    if (!r) st.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseAndVerifyES256Assertion);

// The key is built once, as a bare verifier holding a parsed key would.
void BM_RawOpenSSLVerifyP256(benchmark::State& st) {
  const Fixture& f = fixture();
  EVP_PKEY* key = f.auth.Key();
  const auto* sig = reinterpret_cast<const unsigned char*>(f.signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(f.signedData.data());
  for (auto _ : st) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
    const int ok = EVP_DigestVerify(md, sig, f.signature.size(), data, f.signedData.size());
    EVP_MD_CTX_free(md);
    if (ok != 1) st.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RawOpenSSLVerifyP256);

}  // namespace
