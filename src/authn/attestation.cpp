/*
 * Checks a WebAuthn attestation statement against the authenticator data, credential key and
 * client data hash it came with, and returns the attestation type. VerifyAttestation bundles those
 * three in an Input, and verifyOne picks a verifier by the format string; a compound statement
 * goes back through verifyOne for each member. Apart from "none", the verifiers tie the statement
 * to the ceremony by a signature over the data or by a challenge or digest carried inside the
 * statement. Certificates are owned by Cert, while the keys, extensions and string views taken
 * from them are borrowed, so the Cert must outlive their use.
 */
#include "authn/attestation.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "authn/der.hpp"
#include "authn/errors.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {

namespace {

// Inclusive limits: a certificate of 16384 bytes passes and one of 16385 is refused before it
// reaches the parser.
constexpr std::size_t kMaxCertLen = 16 * 1024;
constexpr std::size_t kMaxChain = 8;
constexpr std::size_t kMaxJWSLen = 64 * 1024;

// Extension OIDs.
constexpr const char* kOIDFidoAAGUID = "1.3.6.1.4.1.45724.1.1.4";
constexpr const char* kOIDAndroidKey = "1.3.6.1.4.1.11129.2.1.17";
constexpr const char* kOIDAppleNonce = "1.2.840.113635.100.8.2";
// tcg-kp-AIKCertificate, 2.23.133.8.3, as DER content bytes.
constexpr std::string_view kTcgAIKOID{"\x67\x81\x05\x08\x03", 5};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Yields what Wrap returns, which each verifier's return statement converts to its own Result. The
// text reads format, then reason, as in "tpm: version is not 2.0".
auto fail(std::string_view fmt, std::string_view why) {
  return Wrap(Error(ErrAttestation), std::string(fmt) + ": " + std::string(why));
}

// Lenient on purpose: certificates from real authenticators are not always strict DER (a
// default value written out, extra bytes in a policy qualifier). The statement's signature is
// what we rely on, so the certificate is parsed once and never re-encoded.
std::optional<Cert> parseCert(std::string_view der) {
  if (der.empty() || der.size() > kMaxCertLen) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return std::nullopt;
  // Ownership is taken before the length test so that a refusal still frees the X509. d2i_X509 has
  // moved p past the bytes it consumed, so p short of the end means trailing data.
  Cert c(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
  return c;
}

// "x5c": a non-empty array of DER certificates; only the first is used here.
std::optional<std::vector<Cert>> chain(const cbor::Value& stmt) {
  const auto* x5c = stmt.Get("x5c");
  if (!x5c || !x5c->IsArray() || x5c->items.empty() || x5c->items.size() > kMaxChain)
    return std::nullopt;
  std::vector<Cert> out;
  // One bad entry rejects the whole array. On success the vector is never empty, so callers index
  // [0] without a check.
  for (const auto& item : x5c->items) {
    if (!item.IsBytes()) return std::nullopt;
    auto c = parseCert(item.s);
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

// Returns the first match, or null when there is none. The pointer belongs to the certificate and
// must not be freed; only the temporary ASN1_OBJECT is released here. The 1 makes OBJ_txt2obj
// accept dotted numbers only, not names.
X509_EXTENSION* extension(X509* c, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) return nullptr;
  const int idx = X509_get_ext_by_OBJ(c, obj, -1);
  ASN1_OBJECT_free(obj);
  return idx < 0 ? nullptr : X509_get_ext(c, idx);
}
X509_EXTENSION* extension(X509* c, int nid) {
  const int idx = X509_get_ext_by_NID(c, nid, -1);
  return idx < 0 ? nullptr : X509_get_ext(c, idx);
}
// Gives the DER held inside the extension's outer OCTET STRING. The view lives only as long as the
// certificate.
std::string_view extValue(X509_EXTENSION* e) {
  const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(e);
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), std::size_t(ASN1_STRING_length(d))};
}

// The certificate must not be a CA. An absent extension means the default, not a CA.
bool notCA(X509* c) {
  auto* e = extension(c, NID_basic_constraints);
  if (!e) return true;
  auto seq = der::Single(extValue(e));
  if (!seq || seq->tag != der::kSequence) return false;
  der::Reader r(seq->content);
  auto first = r.Next();
  // An empty SEQUENCE leaves the CA flag at its default, false, and passes; a read error is
  // refused. With a flag written out, 30 03 01 01 00 passes and 30 03 01 01 FF does not.
  if (!first) return !r.Failed();
  if (first->tag != der::kBoolean) return true;  // only a path length follows
  return first->content.size() == 1 && first->content[0] == 0;
}

// When the certificate names an AAGUID it must be the authenticator data's.
bool aaguidMatches(X509* c, const std::string& aaguid) {
  auto* e = extension(c, kOIDFidoAAGUID);
  if (!e) return true;
  // WebAuthn requires this extension to be non-critical. Its value is wrapped twice: inside the
  // extension's own octet string sits another, 04 10 followed by the 16 AAGUID bytes.
  if (X509_EXTENSION_get_critical(e)) return false;
  auto os = der::Single(extValue(e));
  return os && os->tag == der::kOctetString && os->content == aaguid;
}

// Returns the first entry of that kind as raw bytes, without character set conversion. An absent
// entry gives nullopt, which compares unequal to any text, so verifyPacked's unit check also
// refuses a missing unit.
std::optional<std::string_view> nameEntry(X509_NAME* name, int nid) {
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return std::nullopt;
  const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                          std::size_t(ASN1_STRING_length(d)));
}

// EVP_PKEY_eq returns 0 for different keys and negative values for keys it cannot compare, so only
// 1 counts as equal.
bool sameKey(X509* c, const cose::PublicKey& k) {
  EVP_PKEY* ck = X509_get0_pubkey(c);
  return ck && EVP_PKEY_eq(ck, k.Key.get()) == 1;
}

// Digests data with the hash that the COSE signature algorithm implies. Algorithms without a case
// of their own, ES256 and RS256 among them, use SHA-256.
std::string hashFor(std::int64_t alg, std::string_view data) {
  const EVP_MD* md = nullptr;
  switch (alg) {
    case cose::RS1: md = EVP_sha1(); break;
    case cose::ES384: case cose::RS384: case cose::PS384: md = EVP_sha384(); break;
    case cose::ES512: case cose::RS512: case cose::PS512: md = EVP_sha512(); break;
    default: md = EVP_sha256();
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Nullopt stands for both a missing alg and one that is not an integer. sigOf treats sig the same
// way with a null pointer, and its result points into stmt.
std::optional<std::int64_t> algOf(const cbor::Value& stmt) {
  const auto* a = stmt.Get("alg");
  if (!a || !a->IsInt()) return std::nullopt;
  return a->Int();
}
const std::string* sigOf(const cbor::Value& stmt) {
  const auto* s = stmt.Get("sig");
  return s && s->IsBytes() ? &s->s : nullptr;
}

// Holds references and a view, not copies, so it must not outlive the arguments of
// VerifyAttestation.
struct Input {
  const AuthenticatorData& authData;
  const cose::PublicKey& key;
  std::string_view clientDataHash;
  // The order is fixed by WebAuthn: raw authenticator data, then the client data hash. Signatures
  // and nonces cover exactly these bytes.
  std::string signedData() const {
    std::string d = authData.Raw;
    d.append(clientDataHash);
    return d;
  }
};

Result<std::string> verifyNone(const cbor::Value& stmt, const Input&) {
  if (!stmt.IsMap() || stmt.MapSize() != 0) return fail("none", "statement is not empty");
  return "none";
}

Result<std::string> verifyPacked(const cbor::Value& stmt, const Input& in) {
  const auto alg = algOf(stmt);
  const auto* sig = sigOf(stmt);
  if (!alg || !sig) return fail("packed", "missing alg or sig");
  if (*alg == cose::RS1) return fail("packed", "SHA-1 signatures are accepted from TPMs only");
  if (stmt.Get("ecdaaKeyId")) return fail("packed", "ECDAA is not supported");
  const std::string data = in.signedData();
  // Without x5c the credential key vouches for itself, so alg must be the key's own and in.key
  // checks the signature. With x5c the first certificate's key does, and that certificate must
  // then meet the profile below.
  if (!stmt.Get("x5c")) {
    if (*alg != in.key.Alg) return fail("packed", "self attestation alg differs from the key's");
    if (!cose::Verify(in.key, data, *sig)) return fail("packed", "signature does not verify");
    return "self";
  }
  auto certs = chain(stmt);
  if (!certs) return fail("packed", "bad x5c");
  X509* c = (*certs)[0].get();
  if (!cose::Verify(X509_get0_pubkey(c), *alg, data, *sig))
    return fail("packed", "signature does not verify");
  X509_NAME* subject = X509_get_subject_name(c);
  // X509_get_version counts from zero, so 2 means version 3.
  if (X509_get_version(c) != 2) return fail("packed", "certificate is not version 3");
  // Country, organization and common name need only be present; the organizational unit must match
  // exactly.
  if (!nameEntry(subject, NID_countryName) || !nameEntry(subject, NID_organizationName) ||
      !nameEntry(subject, NID_commonName) ||
      nameEntry(subject, NID_organizationalUnitName) != "Authenticator Attestation")
    return fail("packed", "certificate subject");
  if (!notCA(c)) return fail("packed", "certificate is a CA");
  if (!aaguidMatches(c, in.authData.AAGUID)) return fail("packed", "certificate AAGUID differs");
  return "basic";
}

Result<std::string> verifyFidoU2F(const cbor::Value& stmt, const Input& in) {
  const auto* sig = sigOf(stmt);
  const auto* x5c = stmt.Get("x5c");
  if (!sig || !x5c || !x5c->IsArray() || x5c->items.size() != 1)
    return fail("fido-u2f", "needs sig and exactly one certificate");
  auto certs = chain(stmt);
  if (!certs) return fail("fido-u2f", "bad certificate");
  // The key type is tested before the group is read, because only EC keys have one. OpenSSL's name
  // for P-256 is "prime256v1".
  EVP_PKEY* ck = X509_get0_pubkey((*certs)[0].get());
  char group[32] = {};
  size_t glen = 0;
  if (!ck || EVP_PKEY_get_base_id(ck) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(ck, "group", group, sizeof group, &glen) ||
      std::string_view(group) != "prime256v1")
    return fail("fido-u2f", "certificate key is not P-256");
  if (in.key.Kty != cose::KtyEC2 || in.key.Crv != cose::CrvP256)
    return fail("fido-u2f", "credential key is not P-256");
  // U2F signs its own message instead of signedData(): a zero byte, RP ID hash, client data hash,
  // credential ID, then the public key as an uncompressed point, 04 || X || Y. The leading '\0'
  // must stay a char, since appending the literal "\0" would add nothing.
  std::string data;
  data += '\0';
  data += in.authData.RPIDHash;
  data.append(in.clientDataHash);
  data += in.authData.CredentialID;
  data += '\x04';
  data += in.key.X;
  data += in.key.Y;
  if (!cose::Verify(ck, cose::ES256, data, *sig)) return fail("fido-u2f", "signature does not verify");
  return "basic";
}

// TPM structures are big-endian with 16-bit length prefixes.
class TPMReader {
 public:
  // Reads forward over a borrowed buffer, and each read returns false when too few bytes remain.
  // Stop at the first false: sized() may already have consumed its length prefix by then.
  explicit TPMReader(std::string_view d) : d_(d) {}
  bool u8(std::uint8_t& v) { return take(1, [&](auto b) { v = b[0]; }); }
  bool u16(std::uint16_t& v) {
    return take(2, [&](auto b) { v = std::uint16_t(b[0] << 8 | b[1]); });
  }
  bool u32(std::uint32_t& v) {
    return take(4, [&](auto b) {
      // The bytes are widened to unsigned first, because a promoted int shifted by 24 would reach
      // the sign bit for values from 0x80 up.
      v = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    });
  }
  bool skip(std::size_t n) { return take(n, [](auto) {}); }
  bool sized(std::string_view& out) {
    std::uint16_t n;
    // The bytes 00 03 61 62 63 yield a view of "abc". A zero length succeeds with an empty view.
    if (!u16(n) || d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  bool done() const { return d_.empty(); }

 private:
  template <class F>
  bool take(std::size_t n, F f) {
    // f runs only after this check, so the lambdas may index n bytes freely.
    if (d_.size() < n) return false;
    f(reinterpret_cast<const std::uint8_t*>(d_.data()));
    d_.remove_prefix(n);
    return true;
  }
  std::string_view d_;
};

constexpr std::uint16_t kTPMAlgRSA = 0x0001, kTPMAlgECC = 0x0023, kTPMAlgNull = 0x0010;

// Maps a TPM hash identifier to OpenSSL's digest. Null means unsupported, which verifyTPM turns
// into a failure.
const EVP_MD* tpmHash(std::uint16_t alg) {
  switch (alg) {
    case 0x0004: return EVP_sha1();
    case 0x000B: return EVP_sha256();
    case 0x000C: return EVP_sha384();
    case 0x000D: return EVP_sha512();
  }
  return nullptr;
}

// Big-endian integers may arrive with or without zero padding, so both sides are stripped before
// comparing: 00 1F equals 1F. An all-zero value becomes empty.
std::string_view trimZeros(std::string_view s) {
  while (!s.empty() && s[0] == 0) s.remove_prefix(1);
  return s;
}

// pubArea must describe the credential public key.
bool tpmKeyMatches(std::string_view pubArea, const cose::PublicKey& key, std::uint16_t& nameAlg) {
  // Fields are read in wire order, and those not compared are still read to reach the next one.
  // nameAlg is handed back unchecked; verifyTPM validates it.
  TPMReader r(pubArea);
  std::uint16_t type, sym, scheme;
  std::uint32_t attrs;
  std::string_view policy;
  if (!r.u16(type) || !r.u16(nameAlg) || !r.u32(attrs) || !r.sized(policy) || !r.u16(sym))
    return false;
  // A null algorithm has no parameters after it. Skipping them regardless would shift every later
  // field.
  if (sym != kTPMAlgNull && !r.skip(4)) return false;  // keyBits, mode
  if (!r.u16(scheme)) return false;
  if (scheme != kTPMAlgNull && !r.skip(2)) return false;  // the scheme's hash
  if (type == kTPMAlgRSA) {
    std::uint16_t bits;
    std::uint32_t exponent;
    std::string_view n;
    if (!r.u16(bits) || !r.u32(exponent) || !r.sized(n) || !r.done()) return false;
    if (key.Kty != cose::KtyRSA) return false;
    std::uint64_t e = 0;
    const auto ke = trimZeros(key.E);
    if (ke.size() > 4) return false;
    for (char c : ke) e = e << 8 | std::uint8_t(c);
    // A TPM exponent of 0 stands for the default 65537, so it matches a key whose E is 01 00 01.
    // The four-byte limit above keeps e within the range of the TPM's 32-bit field.
    return trimZeros(n) == trimZeros(key.N) && (exponent == 0 ? 65537 : exponent) == e;
  }
  if (type == kTPMAlgECC) {
    std::uint16_t curve, kdf;
    std::string_view x, y;
    if (!r.u16(curve) || !r.u16(kdf)) return false;
    if (kdf != kTPMAlgNull && !r.skip(2)) return false;
    if (!r.sized(x) || !r.sized(y) || !r.done()) return false;
    // An unknown TPM curve becomes 0, which is reserved in COSE and names no curve.
    const std::int64_t crv = curve == 3 ? cose::CrvP256 : curve == 4 ? cose::CrvP384
                           : curve == 5 ? cose::CrvP521 : 0;
    return key.Kty == cose::KtyEC2 && crv == key.Crv && trimZeros(x) == trimZeros(key.X) &&
           trimZeros(y) == trimZeros(key.Y);
  }
  return false;
}

// Windows Hello TPMs sign their statements with RS1 (SHA-1); it is accepted there and nowhere
// else.
Result<std::string> verifyTPM(const cbor::Value& stmt, const Input& in) {
  // The proof is a chain: pubArea describes the credential key, the name in certInfo is the hash
  // of pubArea, extraData is the hash of the signed data, and sig covers certInfo. Dropping a link
  // would detach the key or the ceremony from the signature. tpmKeyMatches has to run before the
  // name check because it fills in nameAlg.
  const auto* ver = stmt.Get("ver");
  const auto alg = algOf(stmt);
  const auto* sig = sigOf(stmt);
  const auto* certInfo = stmt.Get("certInfo");
  const auto* pubArea = stmt.Get("pubArea");
  if (!ver || !ver->IsText() || ver->s != "2.0") return fail("tpm", "version is not 2.0");
  if (!alg || !sig || !certInfo || !certInfo->IsBytes() || !pubArea || !pubArea->IsBytes())
    return fail("tpm", "missing members");
  if (stmt.Get("ecdaaKeyId")) return fail("tpm", "ECDAA is not supported");
  std::uint16_t nameAlg = 0;
  if (!tpmKeyMatches(pubArea->s, in.key, nameAlg))
    return fail("tpm", "pubArea does not describe the credential key");

  TPMReader r(certInfo->s);
  std::uint32_t magic;
  std::uint16_t type;
  std::string_view signer, extra, name, qualified;
  // The skipped clockInfo takes 17 bytes: an 8-byte clock, two 4-byte counters and a 1-byte flag.
  // The firmware version takes the other 8. The signer and qualified name are read only to get
  // past them.
  if (!r.u32(magic) || !r.u16(type) || !r.sized(signer) || !r.sized(extra) ||
      !r.skip(17 + 8) ||  // clockInfo, firmwareVersion: not checked
      !r.sized(name) || !r.sized(qualified) || !r.done())
    return fail("tpm", "certInfo does not parse");
  if (magic != 0xff544347) return fail("tpm", "certInfo magic");
  if (type != 0x8017) return fail("tpm", "certInfo is not a certification");
  // The digest length follows alg: 20 bytes for RS1, 32 for ES256. An extraData of another length
  // simply compares unequal.
  if (extra != hashFor(*alg, in.signedData())) return fail("tpm", "extraData differs");
  const EVP_MD* md = tpmHash(nameAlg);
  // The size check must come before name[0], name[1] and substr(2) below.
  if (!md || name.size() < 2) return fail("tpm", "name algorithm");
  // A TPM name is a two-byte hash identifier followed by the digest of pubArea; with SHA-256 that
  // is 00 0B and 32 bytes, 34 in all. The casts to uint8 prevent sign extension of bytes from 0x80
  // up.
  const std::uint16_t nameAlgInName = std::uint16_t(std::uint8_t(name[0]) << 8 | std::uint8_t(name[1]));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_Digest(pubArea->s.data(), pubArea->s.size(), digest, &dn, md, nullptr);
  if (nameAlgInName != nameAlg ||
      name.substr(2) != std::string_view(reinterpret_cast<char*>(digest), dn))
    return fail("tpm", "attested name does not match pubArea");

  auto certs = chain(stmt);
  if (!certs) return fail("tpm", "bad x5c");
  X509* aik = (*certs)[0].get();
  if (!cose::Verify(X509_get0_pubkey(aik), *alg, certInfo->s, *sig))
    return fail("tpm", "signature does not verify");
  if (X509_get_version(aik) != 2) return fail("tpm", "AIK certificate is not version 3");
  if (X509_NAME_entry_count(X509_get_subject_name(aik)) != 0)
    return fail("tpm", "AIK certificate subject is not empty");
  // With an empty subject, the identity sits in the alternative name. Only its presence is tested,
  // not its content.
  if (!extension(aik, NID_subject_alt_name)) return fail("tpm", "AIK certificate has no SAN");
  // The key usage extension is a SEQUENCE of OIDs, compared by their raw content bytes. Other
  // usages may stand beside the wanted one; an absent extension leaves this false and is refused
  // below.
  bool aikUsage = false;
  if (auto* eku = extension(aik, NID_ext_key_usage)) {
    if (auto seq = der::Single(extValue(eku)); seq && seq->tag == der::kSequence) {
      der::Reader rr(seq->content);
      while (auto oid = rr.Next())
        if (oid->tag == der::kOID && oid->content == kTcgAIKOID) aikUsage = true;
    }
  }
  if (!aikUsage) return fail("tpm", "AIK certificate lacks the AIK key usage");
  if (!notCA(aik)) return fail("tpm", "AIK certificate is a CA");
  if (!aaguidMatches(aik, in.authData.AAGUID)) return fail("tpm", "certificate AAGUID differs");
  return "attca";
}

// Android key attestation: the KeyDescription extension of the credential certificate.
struct AuthList {
  bool allApplications = false;
  // Empty when the list has no origin, which differs from 0, the value for a key generated in the
  // keystore.
  std::optional<std::int64_t> origin;
  bool purposeSign = false;
};

bool readAuthList(std::string_view content, AuthList& out) {
  der::Reader r(content);
  while (auto t = r.Next()) {
    // Tags outside the three handled here are passed over. For 600 (allApplications) presence
    // alone counts; 702 (origin) and 1 (purpose) wrap an inner value that is opened with
    // der::Single.
    if (t->cls != der::ContextSpecific) continue;
    if (t->tag == 600) out.allApplications = true;
    if (t->tag == 702) {
      auto v = der::Single(t->content);
      // Assigns and tests at once: if the value does not convert, origin ends up empty and the
      // whole list is rejected.
      if (!v || !(out.origin = der::SmallInt(*v))) return false;
    }
    if (t->tag == 1) {
      auto set = der::Single(t->content);
      if (!set || set->tag != der::kSet) return false;
      der::Reader sr(set->content);
      // Other purposes are ignored, so a set of {2, 3} still sets purposeSign.
      while (auto p = sr.Next())
        if (der::SmallInt(*p) == 2) out.purposeSign = true;  // KM_PURPOSE_SIGN
      if (sr.Failed()) return false;
    }
  }
  return !r.Failed();
}

Result<std::string> verifyAndroidKey(const cbor::Value& stmt, const Input& in) {
  const auto alg = algOf(stmt);
  const auto* sig = sigOf(stmt);
  if (!alg || !sig) return fail("android-key", "missing alg or sig");
  if (*alg == cose::RS1) return fail("android-key", "SHA-1 signatures are accepted from TPMs only");
  auto certs = chain(stmt);
  if (!certs) return fail("android-key", "bad x5c");
  X509* c = (*certs)[0].get();
  if (!cose::Verify(X509_get0_pubkey(c), *alg, in.signedData(), *sig))
    return fail("android-key", "signature does not verify");
  // The signature above was checked with the certificate's key. This comparison makes that key the
  // credential's own.
  if (!sameKey(c, in.key)) return fail("android-key", "certificate key is not the credential key");
  auto* ext = extension(c, kOIDAndroidKey);
  if (!ext) return fail("android-key", "no key description");
  auto desc = der::Single(extValue(ext));
  if (!desc || desc->tag != der::kSequence) return fail("android-key", "key description");
  der::Reader r(desc->content);
  // KeyDescription fields are addressed by position: 4 is the challenge, 6 the software-enforced
  // list and 7 the hardware-enforced one. That is why at least eight are required; further ones
  // are ignored.
  std::vector<der::TLV> fields;
  while (auto t = r.Next()) fields.push_back(*t);
  if (r.Failed() || fields.size() < 8 || fields[4].tag != der::kOctetString ||
      fields[6].tag != der::kSequence || fields[7].tag != der::kSequence)
    return fail("android-key", "key description");
  if (fields[4].content != in.clientDataHash)
    return fail("android-key", "attestation challenge is not the client data hash");
  // Kept apart because the rules differ: allApplications in either list refuses the key, while
  // origin and purpose need to be right in only one. An empty origin compares unequal to 0, so
  // absent in sw and 0 in tee passes, and absent in both fails.
  AuthList sw, tee;
  if (!readAuthList(fields[6].content, sw) || !readAuthList(fields[7].content, tee))
    return fail("android-key", "authorization list");
  if (sw.allApplications || tee.allApplications)
    return fail("android-key", "key is usable by all applications");
  // Either list may carry these; a key description naming neither does not say the key was
  // made inside the keystore for signing, so it is refused.
  if (sw.origin != 0 && tee.origin != 0)
    return fail("android-key", "key origin is not generated");
  if (!sw.purposeSign && !tee.purposeSign) return fail("android-key", "key purpose is not sign");
  return "basic";
}

Result<std::string> verifySafetyNet(const cbor::Value& stmt, const Input& in) {
  namespace json = boost::json;
  // The response is a compact JWS signed by the first certificate in its own header. The signature
  // is checked before the payload's claims are read, and the nonce ties the payload to this
  // ceremony.
  const auto* ver = stmt.Get("ver");
  const auto* resp = stmt.Get("response");
  if (!ver || !ver->IsText() || ver->s.empty() || !resp || !resp->IsBytes())
    return fail("android-safetynet", "missing ver or response");
  const std::string_view jws = resp->s;
  if (jws.size() > kMaxJWSLen) return fail("android-safetynet", "response too large");
  // Exactly two dots are required. In "aa.bb.cc", d1 is 2 and d2 is 5, so the parts start at 0, 3
  // and 6.
  const auto d1 = jws.find('.');
  const auto d2 = d1 == jws.npos ? jws.npos : jws.find('.', d1 + 1);
  if (d2 == jws.npos || jws.find('.', d2 + 1) != jws.npos)
    return fail("android-safetynet", "response is not a compact JWS");
  auto header = encoding::Base64URLDecode(jws.substr(0, d1));
  auto payload = encoding::Base64URLDecode(jws.substr(d1 + 1, d2 - d1 - 1));
  auto signature = encoding::Base64URLDecode(jws.substr(d2 + 1));
  if (!header || !payload || !signature) return fail("android-safetynet", "JWS encoding");
  json::parse_options opt;
  opt.max_depth = 8;
  boost::system::error_code ec1, ec2;
  json::value h, p;
  // Syntax errors arrive through ec1 and ec2. The catch turns anything thrown, such as a failed
  // allocation, into an ordinary refusal.
  try {
    h = json::parse(*header, ec1, {}, opt);
    p = json::parse(*payload, ec2, {}, opt);
  } catch (...) {
    return fail("android-safetynet", "JWS JSON");
  }
  if (ec1 || ec2 || !h.is_object() || !p.is_object()) return fail("android-safetynet", "JWS JSON");
  const auto* alg = h.get_object().if_contains("alg");
  const auto* x5c = h.get_object().if_contains("x5c");
  if (!alg || !alg->is_string() || alg->get_string() != "RS256")
    return fail("android-safetynet", "JWS algorithm");
  if (!x5c || !x5c->is_array() || x5c->get_array().empty() || !x5c->get_array()[0].is_string())
    return fail("android-safetynet", "JWS has no certificate");
  // JOSE writes x5c entries in standard Base64, unlike the Base64url of the three JWS parts, so
  // the decoders are not interchangeable.
  auto leafDER = encoding::Base64Decode(x5c->get_array()[0].get_string());
  if (!leafDER) return fail("android-safetynet", "JWS certificate encoding");
  auto leaf = parseCert(*leafDER);
  if (!leaf) return fail("android-safetynet", "JWS certificate");
  // A JWS signature covers the encoded header and payload with the dot between them, so the
  // original text up to d2 is verified, not the decoded JSON.
  if (!cose::Verify(X509_get0_pubkey(leaf->get()), cose::RS256, jws.substr(0, d2), *signature))
    return fail("android-safetynet", "JWS signature does not verify");
  // X509_check_host returns 1 on a match, 0 on a mismatch and negative values on errors, so only 1
  // passes.
  if (X509_check_host(leaf->get(), "attest.android.com", 0, 0, nullptr) != 1)
    return fail("android-safetynet", "certificate is not for attest.android.com");
  const auto& po = p.get_object();
  const auto* nonce = po.if_contains("nonce");
  const std::string want = encoding::Base64Encode(crypto::Sha256(in.signedData()));
  if (!nonce || !nonce->is_string() || nonce->get_string() != want)
    return fail("android-safetynet", "nonce differs");
  // A claim that is missing, not a boolean or false is refused alike.
  const auto* cts = po.if_contains("ctsProfileMatch");
  if (!cts || !cts->is_bool() || !cts->get_bool())
    return fail("android-safetynet", "ctsProfileMatch is not true");
  return "basic";
}

Result<std::string> verifyApple(const cbor::Value& stmt, const Input& in) {
  // There is no sig member to check in this format. The certificate itself does the binding: its
  // nonce extension must equal the SHA-256 of the signed data, and its key must be the credential
  // key.
  auto certs = chain(stmt);
  if (!certs) return fail("apple", "bad x5c");
  X509* c = (*certs)[0].get();
  auto* ext = extension(c, kOIDAppleNonce);
  if (!ext) return fail("apple", "no nonce extension");
  // SEQUENCE { [1] EXPLICIT OCTET STRING nonce }
  auto seq = der::Single(extValue(ext));
  // Each step fills the next optional only if the previous layer has the right shape, so a
  // mismatch at any layer ends in the single nonce check. A well-formed value is 30 24 A1 22 04 20
  // followed by 32 bytes.
  std::optional<der::TLV> tagged, nonce;
  if (seq && seq->tag == der::kSequence) tagged = der::Single(seq->content);
  if (tagged && tagged->cls == der::ContextSpecific && tagged->tag == 1)
    nonce = der::Single(tagged->content);
  if (!nonce || nonce->tag != der::kOctetString) return fail("apple", "nonce extension");
  if (nonce->content != crypto::Sha256(in.signedData())) return fail("apple", "nonce differs");
  if (!sameKey(c, in.key)) return fail("apple", "certificate key is not the credential key");
  return "anonca";
}

// Declared ahead because verifyCompound and verifyOne call each other.
Result<std::string> verifyOne(std::string_view fmt, const cbor::Value& stmt, const Input& in,
                              bool nested);

// Members are checked in order against the same Input, and the first failure ends the loop. Their
// individual types are dropped: success is reported as "compound" whatever they were.
Result<std::string> verifyCompound(const cbor::Value& stmt, const Input& in) {
  if (!stmt.IsArray()) return fail("compound", "statement is not an array");
  if (stmt.items.size() < 2) return fail("compound", "fewer than two statements");
  for (const auto& sub : stmt.items) {
    const auto* fmt = sub.Get("fmt");
    const auto* inner = sub.Get("attStmt");
    if (!fmt || !fmt->IsText() || !inner) return fail("compound", "member lacks fmt or attStmt");
    // Every member must verify: one good statement beside a bad one proves nothing about
    // which of them describes this authenticator.
    auto r = verifyOne(fmt->s, *inner, in, true);
    if (!r) return Up(r, "compound");
  }
  return "compound";
}

Result<std::string> verifyOne(std::string_view fmt, const cbor::Value& stmt, const Input& in,
                              bool nested) {
  // A compound statement is an array, so it is exempt here and checks its own shape.
  if (fmt != "compound" && !stmt.IsMap()) return fail(fmt, "statement is not a map");
  if (fmt == "none") return verifyNone(stmt, in);
  if (fmt == "packed") return verifyPacked(stmt, in);
  if (fmt == "tpm") return verifyTPM(stmt, in);
  if (fmt == "android-key") return verifyAndroidKey(stmt, in);
  if (fmt == "android-safetynet") return verifySafetyNet(stmt, in);
  if (fmt == "fido-u2f") return verifyFidoU2F(stmt, in);
  if (fmt == "apple") return verifyApple(stmt, in);
  // Inside a compound, nested is true, so another compound falls through to the unsupported format
  // error. This keeps the recursion to one level.
  if (fmt == "compound" && !nested) return verifyCompound(stmt, in);
  return Wrap(Error(ErrUnsupportedFormat), fmt);
}

}  // namespace

Result<std::string> VerifyAttestation(std::string_view fmt, const cbor::Value& attStmt,
                                      const AuthenticatorData& authData,
                                      const cose::PublicKey& credentialKey,
                                      std::string_view clientDataHash) {
  const Input in{authData, credentialKey, clientDataHash};
  // Held in a variable so that the queue is cleared after the last OpenSSL call, on success and
  // failure alike.
  auto r = verifyOne(fmt, attStmt, in, false);
  ERR_clear_error();  // failures leave OpenSSL's per-thread queue behind; nobody reads it
  return r;
}

}  // namespace kivaro::authn
