/*
 * Builds OpenSSL keys from COSE_Key maps and checks signatures with them. ParseKey reads the key
 * type and algorithm, makes sure they belong together, and hands the parameters to ecKey, rsaKey
 * or the raw Ed25519 constructor. Verify takes a finished key and checks again that it fits the
 * algorithm, as it can be called with a key that did not come from ParseKey. Both rest on the one
 * table in info().
 */
#include "authn/cose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "authn/errors.hpp"

namespace kivaro::authn::cose {

namespace {

// One deleter with an overload per OpenSSL type, so Own<T> picks the matching free function at
// compile time. A type without an overload does not compile.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_free(b); }
};
template <class T>
using Own = std::unique_ptr<T, CtxFree>;

enum class Family { None, ECDSA, RSA, PSS, EdDSA };

// md is null for EdDSA, because Ed25519 does its own hashing and OpenSSL wants no digest named for
// it.
struct AlgInfo {
  Family family;
  const EVP_MD* (*md)();
};

// The single list of accepted algorithms: Supported, ParseKey and Verify all ask here, so an entry
// added or removed takes effect in all three. Unknown ids come back as Family::None.
AlgInfo info(std::int64_t alg) {
  switch (alg) {
    case ES256: return {Family::ECDSA, EVP_sha256};
    case ES384: return {Family::ECDSA, EVP_sha384};
    case ES512: return {Family::ECDSA, EVP_sha512};
    case RS256: return {Family::RSA, EVP_sha256};
    case RS384: return {Family::RSA, EVP_sha384};
    case RS512: return {Family::RSA, EVP_sha512};
    case RS1: return {Family::RSA, EVP_sha1};
    case PS256: return {Family::PSS, EVP_sha256};
    case PS384: return {Family::PSS, EVP_sha384};
    case PS512: return {Family::PSS, EVP_sha512};
    case EdDSA: return {Family::EdDSA, nullptr};
  }
  return {Family::None, nullptr};
}

auto malformed(std::string_view why) { return Wrap(Error(ErrMalformedKey), why); }

// Returns null both when the label is absent and when its value is not a byte string. The pointer
// leads into m, so it must not outlive the map.
const std::string* bytesAt(const cbor::Value& m, std::int64_t label) {
  const auto* v = m.Get(label);
  return v && v->IsBytes() ? &v->s : nullptr;
}

// Making an EC key from scratch builds its curve (about 20 microseconds, a third of the
// verification itself); duplicating a finished key of the same curve and replacing its point
// costs a fifth of that. So one key per curve, on the curve's generator, is made at first use and
// only ever copied from. Setting the point checks that it lies on the curve.
struct ECTemplates {
  PKey p256, p384, p521;
  static PKey make(const char* name, int nid) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    if (!g) return nullptr;
    // Room for the largest uncompressed point: one format byte and two 66-byte coordinates for
    // P-521, 133 bytes in all.
    unsigned char buf[1 + 2 * 66];
    const std::size_t n = EC_POINT_point2oct(g, EC_GROUP_get0_generator(g),
                                             POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr);
    EC_GROUP_free(g);
    // These entries only point at name and buf, which must therefore stay alive until
    // EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, buf, n),
        OSSL_PARAM_construct_end()};
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* k = nullptr;
    if (n == 0 || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) <= 0)
      return nullptr;
    return PKey(k);
  }
  static const ECTemplates& get() {
    // A function-local static is initialised once, even when several threads arrive together, and
    // is read-only from then on.
    static const ECTemplates t{make("P-256", NID_X9_62_prime256v1), make("P-384", NID_secp384r1),
                               make("P-521", NID_secp521r1)};
    return t;
  }
};

Result<PKey> ecKey(std::int64_t crv, const std::string& x, const std::string& y) {
  const auto& t = ECTemplates::get();
  const EVP_PKEY* tmpl = nullptr;
  std::size_t size = 0;
  switch (crv) {
    case CrvP256: tmpl = t.p256.get(), size = 32; break;
    case CrvP384: tmpl = t.p384.get(), size = 48; break;
    case CrvP521: tmpl = t.p521.get(), size = 66; break;
    default: return malformed("unsupported curve");
  }
  // Coordinates must have the full field width, leading zeros included. The encoded point has no
  // separators, so a shorter x would shift y into the wrong place.
  if (x.size() != size || y.size() != size) return malformed("coordinate length");
  std::string point;
  point.reserve(1 + 2 * size);
  // 0x04 marks an uncompressed point, followed by x and y: 65 bytes for P-256.
  point += '\x04';
  point += x;
  point += y;
  // Works on a copy, since the template is shared by all callers and must keep its own point. If
  // the template could not be made, k stays null and the key is refused below.
  PKey k(tmpl ? EVP_PKEY_dup(const_cast<EVP_PKEY*>(tmpl)) : nullptr);
  if (!k || EVP_PKEY_set1_encoded_public_key(
                k.get(), reinterpret_cast<const unsigned char*>(point.data()), point.size()) != 1)
    return malformed("invalid EC point");
  return k;
}

Result<PKey> rsaKey(const std::string& n, const std::string& e) {
  // Moduli beyond 8192 bits cost verification time and no authenticator makes them.
  if (n.empty() || n.size() > 1024 || e.empty() || e.size() > 8) return malformed("RSA sizes");
  Own<BIGNUM> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr));
  Own<BIGNUM> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr));
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The lower bound counts significant bits, so leading zero bytes do not help a short modulus
  // past it. The builder keeps pointers to bn and be rather than copies, so both must live until
  // OSSL_PARAM_BLD_to_param below.
  if (!bn || !be || !bld || BN_num_bits(bn.get()) < 512 || BN_is_zero(be.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return malformed("invalid RSA key");
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return malformed("invalid RSA key");
  return PKey(k);
}

}  // namespace

bool Supported(std::int64_t alg) { return info(alg).family != Family::None; }

Result<PublicKey> ParseKey(std::string_view bytes) {
  // A COSE key is a small, flat map, so far tighter limits than the defaults are enough.
  auto v = cbor::Decode(bytes, {.maxDepth = 4, .maxItems = 64});
  if (!v) return malformed("not CBOR");
  return ParseKey(*v);
}

Result<PublicKey> ParseKey(const cbor::Value& m) {
  if (!m.IsMap()) return malformed("not a map");
  const auto* kty = m.Get(1);
  const auto* alg = m.Get(3);
  // The last test catches integers outside int64_t, for which Int() is empty; without it the
  // dereference below would be undefined.
  if (!kty || !kty->IsInt() || !kty->Int()) return malformed("kty");
  if (!alg || !alg->IsInt() || !alg->Int()) return malformed("alg");
  PublicKey k;
  k.Kty = *kty->Int();
  k.Alg = *alg->Int();
  const AlgInfo ai = info(k.Alg);
  // Tested before the key type, so an unknown algorithm is reported as ErrAlgorithm whatever else
  // is wrong with the parameters.
  if (ai.family == Family::None) return Wrap(Error(ErrAlgorithm), "unsupported key algorithm");
  switch (k.Kty) {
    case KtyEC2: {
      if (ai.family != Family::ECDSA) return malformed("algorithm does not fit EC2 key");
      const auto* crv = m.Get(-1);
      // Labels are reused between key types: -2 is the x coordinate here and for OKP, but the
      // exponent for RSA. They can only be read once kty is known.
      const auto* x = bytesAt(m, -2);
      const auto* y = bytesAt(m, -3);
      if (!crv || !crv->Int() || !x || !y) return malformed("EC2 parameters");
      k.Crv = *crv->Int();
      k.X = *x;
      k.Y = *y;
      auto key = ecKey(k.Crv, k.X, k.Y);
      if (!key) return Up(key);
      k.Key = std::move(*key);
      return k;
    }
    case KtyRSA: {
      if (ai.family != Family::RSA && ai.family != Family::PSS)
        return malformed("algorithm does not fit RSA key");
      const auto* n = bytesAt(m, -1);
      const auto* e = bytesAt(m, -2);
      if (!n || !e) return malformed("RSA parameters");
      k.N = *n;
      k.E = *e;
      auto key = rsaKey(k.N, k.E);
      if (!key) return Up(key);
      k.Key = std::move(*key);
      return k;
    }
    case KtyOKP: {
      if (ai.family != Family::EdDSA) return malformed("algorithm does not fit OKP key");
      const auto* crv = m.Get(-1);
      const auto* x = bytesAt(m, -2);
      // An empty Int() compares unequal to the curve id, so a crv that is not an integer is
      // refused here as well.
      if (!crv || crv->Int() != CrvEd25519 || !x || x->size() != 32)
        return malformed("OKP parameters");
      k.Crv = CrvEd25519;
      k.X = *x;
      EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
      if (!key) return malformed("invalid Ed25519 key");
      k.Key = PKey(key);
      return k;
    }
  }
  return malformed("unsupported key type");
}

Status Verify(EVP_PKEY* key, std::int64_t alg, std::string_view data, std::string_view sig) {
  const AlgInfo ai = info(alg);
  if (!key || ai.family == Family::None) return Wrap(Error(ErrAlgorithm), "unsupported algorithm");
  const int type = EVP_PKEY_get_base_id(key);
  const bool fits = (ai.family == Family::ECDSA && type == EVP_PKEY_EC) ||
                    ((ai.family == Family::RSA || ai.family == Family::PSS) &&
                     type == EVP_PKEY_RSA) ||
                    (ai.family == Family::EdDSA && type == EVP_PKEY_ED25519);
  // OpenSSL chooses the signature scheme from the key, not from alg. Without this check an RSA key
  // passed with ES256 would be verified as RSA with SHA-256.
  if (!fits) return Wrap(Error(ErrAlgorithm), "key type does not fit the algorithm");
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, ai.md ? ai.md() : nullptr, nullptr, key) <= 0)
    return Unexpected(ErrBadSignature);
  // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be selected explicitly. The salt must
  // be as long as the digest, 32 bytes for PS256, and MGF1 uses the same hash.
  if (ai.family == Family::PSS &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, ai.md()) <= 0))
    return Unexpected(ErrBadSignature);
  // The one-shot call is needed because Ed25519 does not support feeding data in pieces. Only 1
  // means a valid signature; 0 and negative results both end as ErrBadSignature.
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                  sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
  if (ok != 1) return Unexpected(ErrBadSignature);
  return {};
}

}  // namespace kivaro::authn::cose
