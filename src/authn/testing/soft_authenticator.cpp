/*
 * Plays the browser and the authenticator of a WebAuthn ceremony in memory. The constructor makes
 * a key pair, encodes its public half as a COSE map and draws a credential ID; Register and Assert
 * then build client data and authenticator data, sign over both where a signature is due, and
 * return the response as JSON. The sign counter is shared state: Register sets it, Assert normally
 * advances it, and Stored copies its current value, so the order of calls decides which count a
 * stored credential carries.
 */
#include "authn/testing/soft_authenticator.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "authn/cbor.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn::testing {

namespace {

using cbor::Value;

[[noreturn]] void die(const char* what) { throw std::runtime_error(what); }

// Writes the number big-endian. A non-zero pad fixes the width by filling with zeros on the left,
// which EC coordinates need: a P-256 x that fits in 31 bytes still comes out as 32. With pad 0 the
// length is minimal, so an RSA exponent of 65537 gives the three bytes 01 00 01.
std::string bnParam(EVP_PKEY* k, const char* name, std::size_t pad) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) die("key parameter");
  std::string out(pad ? pad : std::size_t(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
  BN_free(bn);
  return out;
}

// Ed25519 does its own hashing and OpenSSL expects a null digest for it. ES256, RS256 and PS256
// take the default branch.
const EVP_MD* mdFor(std::int64_t alg) {
  switch (alg) {
    case cose::ES384: case cose::RS384: case cose::PS384: return EVP_sha384();
    case cose::ES512: case cose::RS512: case cose::PS512: return EVP_sha512();
    case cose::EdDSA: return nullptr;
    default: return EVP_sha256();
  }
}

// The extra text goes in unparsed before the closing brace, so it must bring its own leading
// comma. It may also repeat a member or break the syntax, which lets a test build malformed client
// data.
std::string clientData(std::string_view type, std::string_view challenge, std::string_view origin,
                       std::string_view extra) {
  boost::json::object o{{"type", type}, {"challenge", challenge}, {"origin", origin}};
  std::string s = boost::json::serialize(o);
  s.pop_back();  // reopen the object for the caller's raw members
  s += extra;
  s += '}';
  return s;
}

}  // namespace

SoftAuthenticator::SoftAuthenticator(std::int64_t alg, std::string rpID)
    : alg_(alg), rpID_(std::move(rpID)) {
  EVP_PKEY* k = nullptr;
  std::vector<std::pair<Value, Value>> m;
  switch (alg) {
    case cose::ES256: case cose::ES384: case cose::ES512: {
      const char* curve = alg == cose::ES256 ? "P-256" : alg == cose::ES384 ? "P-384" : "P-521";
      // A P-521 coordinate has 521 bits, which is 65 full bytes and one bit more, hence 66.
      const std::size_t size = alg == cose::ES256 ? 32 : alg == cose::ES384 ? 48 : 66;
      k = EVP_EC_gen(curve);
      if (!k) die("EC key");
      // The integer map keys are COSE labels: 1 for the key type, 3 for the algorithm, and
      // negative ones whose meaning depends on the key type. Here -1 is the curve, while in the
      // RSA map below it is the modulus.
      m = {{Value::Integer(1), Value::Integer(cose::KtyEC2)},
           {Value::Integer(3), Value::Integer(alg)},
           {Value::Integer(-1), Value::Integer(alg == cose::ES256   ? cose::CrvP256
                                               : alg == cose::ES384 ? cose::CrvP384
                                                                    : cose::CrvP521)},
           {Value::Integer(-2), Value::ByteString(bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size))},
           {Value::Integer(-3), Value::ByteString(bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size))}};
      break;
    }
    case cose::RS256: case cose::RS384: case cose::RS512:
    case cose::PS256: case cose::PS384: case cose::PS512:
      k = EVP_RSA_gen(2048);
      if (!k) die("RSA key");
      m = {{Value::Integer(1), Value::Integer(cose::KtyRSA)},
           {Value::Integer(3), Value::Integer(alg)},
           {Value::Integer(-1), Value::ByteString(bnParam(k, OSSL_PKEY_PARAM_RSA_N, 0))},
           {Value::Integer(-2), Value::ByteString(bnParam(k, OSSL_PKEY_PARAM_RSA_E, 0))}};
      break;
    case cose::EdDSA: {
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      if (!k) die("Ed25519 key");
      std::string x(32, '\0');
      std::size_t n = x.size();
      EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(x.data()), &n);
      m = {{Value::Integer(1), Value::Integer(cose::KtyOKP)},
           {Value::Integer(3), Value::Integer(alg)},
           {Value::Integer(-1), Value::Integer(cose::CrvEd25519)},
           {Value::Integer(-2), Value::ByteString(x)}};
      break;
    }
    default:
      die("unsupported algorithm");
  }
  // From here the shared_ptr owns the key. Copies of an authenticator share that key but each has
  // its own counter.
  key_.reset(k, EVP_PKEY_free);
  cose_ = cbor::Encode(Value::MakeMap(std::move(m)));
  credentialID_ = crypto::MustRandomBytes(32);
}

// Uses the one-shot EVP_DigestSign because Ed25519 in OpenSSL cannot be fed in pieces.
std::string SoftAuthenticator::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md, &pctx, mdFor(alg_), nullptr, key_.get()) <= 0) die("sign init");
  // RSA signing defaults to PKCS#1 v1.5, so without this the PS algorithms would give RS
  // signatures. The salt is as long as the digest, 32 bytes for PS256. The context pctx belongs to
  // md and is freed with it.
  if (alg_ == cose::PS256 || alg_ == cose::PS384 || alg_ == cose::PS512) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  // The first call only asks for the largest possible size. A DER ECDSA signature can turn out
  // shorter, so the string is cut to the length the second call reports.
  std::size_t n = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(md, nullptr, &n, d, data.size()) <= 0) die("sign size");
  std::string sig(n, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n, d, data.size()) <= 0)
    die("sign");
  sig.resize(n);
  EVP_MD_CTX_free(md);
  return sig;
}

// Lays out the RP ID hash (32 bytes), one flag byte and a four-byte big-endian count, 37 bytes in
// all; a count of 258 becomes 00 00 01 02. With attested set, the AAGUID, a two-byte ID length,
// the ID and the COSE key follow, and bit 0x40 announces them.
std::string SoftAuthenticator::authData(std::string_view rpID, std::uint8_t flags,
                                        std::uint32_t count, bool attested) const {
  std::string a = crypto::Sha256(rpID.empty() ? std::string_view(rpID_) : rpID);
  a += static_cast<char>(flags | (attested ? 0x40 : 0));
  for (int i = 3; i >= 0; --i) a += static_cast<char>((count >> (8 * i)) & 0xff);
  if (attested) {
    a += std::string(16, '\x01');  // AAGUID
    a += static_cast<char>(credentialID_.size() >> 8);
    a += static_cast<char>(credentialID_.size() & 0xff);
    a += credentialID_;
    a += cose_;
  }
  return a;
}

std::string SoftAuthenticator::Register(std::string_view challenge, std::string_view origin,
                                        const RegisterOptions& o) {
  // Later assertions continue from the registered count: after a registration with 5, the next
  // Assert sends 6 by default.
  counter_ = o.signCount;
  const std::string cdj = clientData(o.type, challenge, origin, o.extraClientData);
  const std::string ad = authData(o.rpID, o.flags, o.signCount, true);
  // The statement stays an empty map for each format but "packed", as "none" requires.
  Value stmt = Value::MakeMap({});
  if (o.format == "packed") {
    std::string sig = Sign(ad + crypto::Sha256(cdj));
    if (o.tamperSignature) sig[sig.size() / 2] ^= 0x01;
    stmt = Value::MakeMap({{Value::TextString("alg"), Value::Integer(alg_)},
                           {Value::TextString("sig"), Value::ByteString(std::move(sig))}});
  }
  const std::string att = cbor::Encode(Value::MakeMap({
      {Value::TextString("fmt"), Value::TextString(o.format)},
      {Value::TextString("attStmt"), std::move(stmt)},
      {Value::TextString("authData"), Value::ByteString(ad)},
  }));
  const std::string id = encoding::Base64URLEncode(credentialID_);
  boost::json::object resp{{"clientDataJSON", encoding::Base64URLEncode(cdj)},
                           {"attestationObject", encoding::Base64URLEncode(att)}};
  if (!o.transports.empty()) {
    boost::json::array t;
    for (const auto& name : o.transports) t.emplace_back(name);
    resp["transports"] = std::move(t);
  }
  return boost::json::serialize(boost::json::object{
      {"id", id}, {"rawId", id}, {"type", "public-key"}, {"response", std::move(resp)}});
}

std::string SoftAuthenticator::Assert(std::string_view challenge, std::string_view origin,
                                      const AssertOptions& o) {
  // An explicit count leaves the counter alone, so a test can replay an old value without changing
  // what later calls or Stored report.
  const std::uint32_t count = o.signCount ? *o.signCount : ++counter_;
  const std::string cdj = clientData(o.type, challenge, origin, o.extraClientData);
  const std::string ad = authData(o.rpID, o.flags, count, false);
  std::string sig = Sign(ad + crypto::Sha256(cdj));
  if (o.tamperSignature) sig[sig.size() / 2] ^= 0x01;
  // Claiming another ID does not change the signing key, so the signature then belongs to a
  // different key than the ID suggests.
  const std::string id = encoding::Base64URLEncode(o.credentialID ? *o.credentialID : credentialID_);
  boost::json::object resp{{"clientDataJSON", encoding::Base64URLEncode(cdj)},
                           {"authenticatorData", encoding::Base64URLEncode(ad)},
                           {"signature", encoding::Base64URLEncode(sig)}};
  if (o.userHandle) resp["userHandle"] = encoding::Base64URLEncode(*o.userHandle);
  return boost::json::serialize(boost::json::object{
      {"id", id}, {"rawId", id}, {"type", "public-key"}, {"response", std::move(resp)}});
}

std::string SoftAuthenticator::ChallengeOf(std::string_view optionsJSON) {
  boost::system::error_code ec;
  auto v = boost::json::parse(optionsJSON, ec);
  if (ec) die("options are not JSON");
  const auto* c = v.at_pointer("/publicKey/challenge").if_string();
  if (!c) die("options have no challenge");
  return std::string(*c);
}

std::string SoftAuthenticator::RegisterFor(std::string_view optionsJSON, std::string_view origin,
                                           const RegisterOptions& opts) {
  boost::system::error_code ec;
  auto v = boost::json::parse(optionsJSON, ec);
  if (ec) die("options are not JSON");
  // A missing, non-string or undecodable id ends in the same error, because find_pointer gives
  // null where at_pointer would throw.
  const auto* id = v.find_pointer("/publicKey/user/id", ec);
  const auto handle =
      id && id->is_string() ? encoding::Base64URLDecode(id->get_string()) : std::nullopt;
  if (!handle) die("options have no user id");
  userHandle_ = *handle;
  return Register(ChallengeOf(optionsJSON), origin, opts);
}

// The format and type are fixed at "packed" and "self", whatever format Register was given.
Credential SoftAuthenticator::Stored(bool backupEligible) const {
  Credential c;
  c.ID = credentialID_;
  c.PublicKey = cose_;
  c.SignCount = counter_;
  c.AAGUID = std::string(16, '\x01');
  c.AttestationFormat = "packed";
  c.AttestationType = "self";
  c.BackupEligible = backupEligible;
  return c;
}

}  // namespace kivaro::authn::testing
