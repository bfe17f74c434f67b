// The parsers in front of verification: the browser's JSON, CBOR, authenticator data, COSE keys
// and attestation statements, fed malformed and hostile input.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "authn/attestation.hpp"
#include "authn/cbor.hpp"
#include "authn/cose.hpp"
#include "authn/errors.hpp"
#include "authn/response.hpp"
#include "authn/testing/soft_authenticator.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {
namespace {

namespace json = boost::json;
using cbor::Value;
using testing::SoftAuthenticator;

// Parses the response, lets f edit the root object in place and serializes it again. The parse and
// as_object() throw on anything but a JSON object, so it suits the authenticator's own output and
// not broken text.
std::string mutate(const std::string& responseJSON, const std::function<void(json::object&)>& f) {
  json::value v = json::parse(responseJSON);
  f(v.as_object());
  return json::serialize(v);
}

// The changes are applied to a registration and to an assertion response alike, since both parsers
// must keep the same envelope rules; c.ok is the verdict expected from both.
TEST(ParseResponse, EnvelopeRules) {
  SoftAuthenticator auth;
  const std::string reg = auth.Register("c", "https://localhost");
  const std::string as = auth.Assert("c", "https://localhost", {.userHandle = "handle"});
  const std::string id = encoding::Base64URLEncode(auth.CredentialID());
  auto padded = [](std::string s) {
    while (s.size() % 4) s += '=';
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    bool ok;
  };
  // The changes start from a response that otherwise parses, so a refusal can be put down to the
  // change. The standard-alphabet entry writes the same text to id and rawId, because a mismatch
  // between them would be refused in any case and hide whether '+' and '/' are.
  const std::vector<Case> cases = {
      {"as made", [](json::object&) {}, true},
      {"padded binary members",
       [&](json::object& o) {
         // Only rawId and the members of response are padded, as id itself may not be. as_string()
         // throws on another type, so the loop needs the members of response to be strings in both
         // kinds of response.
         o["rawId"] = padded(id);
         for (auto& [k, v] : o["response"].as_object()) v = padded(std::string(v.as_string()));
       },
       true},
      {"unknown attachment ignored", [](json::object& o) { o["authenticatorAttachment"] = "x"; },
       true},
      {"extension results ignored", [](json::object& o) { o["clientExtensionResults"] = 5; },
       true},
      {"padded id", [&](json::object& o) { o["id"] = id + "="; }, false},
      {"empty id", [](json::object& o) { o["id"] = ""; }, false},
      {"id names other bytes than rawId", [](json::object& o) { o["id"] = "AAAA"; }, false},
      {"no rawId", [](json::object& o) { o.erase("rawId"); }, false},
      {"standard alphabet", [](json::object& o) { o["id"] = "a+b/"; o["rawId"] = "a+b/"; }, false},
      {"type", [](json::object& o) { o["type"] = "password"; }, false},
      {"response not an object", [](json::object& o) { o["response"] = "x"; }, false},
      {"clientDataJSON not JSON",
       [](json::object& o) { o["response"].as_object()["clientDataJSON"] = "bm9wZQ"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRegistrationResponse(mutate(reg, c.change));
    auto a = ParseAssertionResponse(mutate(as, c.change));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    EXPECT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().message());
    if (a) {
      EXPECT_EQ(a->UserHandle, "handle");
    }
  }
  for (const char* bad : {"", "null", "[]", "{", R"({"id":"AA"} trailing)"}) {
    EXPECT_FALSE(ParseRegistrationResponse(bad)) << bad;
    EXPECT_FALSE(ParseAssertionResponse(bad)) << bad;
  }
  // One bad entry spoils the whole transports list, although "usb" before it is fine. Only the
  // registration parser reads this member.
  EXPECT_FALSE(ParseRegistrationResponse(mutate(reg, [](json::object& o) {
    o["response"].as_object()["transports"] = json::array{"usb", 3};
  })));
}

TEST(ParseResponse, BinaryAcceptsPaddingAndStrayTrailingBits) {
  EXPECT_EQ(DecodeBinary("aGk"), "hi");
  EXPECT_EQ(DecodeBinary("aGk="), "hi");
  // 'l' has the value 37, binary 100101, in the base64url alphabet. Clearing the two bits that
  // belong to no byte gives 100100, which is 'k', so the text decodes like "aGk".
  EXPECT_EQ(DecodeBinary("aGl"), "hi");  // the last two bits are not zero
  EXPECT_FALSE(DecodeBinary("a"));
  EXPECT_FALSE(DecodeBinary("aG=k"));
  EXPECT_FALSE(DecodeBinary("a+k"));
}

TEST(Cbor, RoundTripsAndRefusesHostileInput) {
  // The values need heads of different sizes: a length of 300 takes two extra bytes, 2^40 takes
  // eight, and the small integers fit in the head itself. The keys mix negative, text and positive
  // ones.
  const Value v = Value::MakeMap({{Value::Integer(-3), Value::ByteString(std::string(300, 'x'))},
                                  {Value::TextString("a"), Value::MakeArray({Value::Bool(true)})},
                                  {Value::Integer(1), Value::Uint(1ull << 40)}});
  const std::string enc = cbor::Encode(v);
  auto back = cbor::Decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(cbor::Encode(*back), enc);
  EXPECT_EQ(back->Get(-3)->s.size(), 300u);
  // Indefinite lengths, as some authenticators write them.
  auto indef = cbor::Decode(std::string("\xbf\x61" "a\x5f\x41x\x41y\xff\xff", 10));
  // The literal is split before the letter a because a hex escape takes in as many hex digits as
  // follow and would swallow it. The explicit length of 10 counts both closing breaks, one for the
  // byte string and one for the map.
  ASSERT_TRUE(indef);
  EXPECT_EQ(indef->Get("a")->s, "xy");

  // 2000 arrays of one item each, with a single integer as the innermost item: the input is
  // complete, so the nesting depth is all there is to refuse.
  std::string deep(2000, '\x81');
  // A char is appended here, since a string literal holding just a zero byte would append nothing.
  deep += '\x00';
  std::string wide = "\x99\x27\x10";  // 10000 items, each present
  wide += std::string(10000, '\x00');
  // Lengths are passed explicitly because a literal taken as a C string ends at its first zero
  // byte. Several entries claim far more items or bytes than follow, which the decoder has to
  // refuse whatever the count says.
  const std::pair<std::string, std::string> hostile[] = {
      {"empty", ""},
      {"truncated map", std::string("\xa2\x01\x02\x03", 4)},
      {"array claims 2^32 items", std::string("\x9a\xff\xff\xff\xff\x00", 6)},
      {"bytes claim 2^63 octets", std::string("\x5b\x7f\xff\xff\xff\xff\xff\xff\xff\x00", 10)},
      {"map claims 2^60 pairs", std::string("\xbb\x10\x00\x00\x00\x00\x00\x00\x00", 9)},
      {"nesting beyond the cap", deep},
      {"more items than the cap", wide},
      {"unterminated indefinite array", std::string("\x9f\x01\x02", 3)},
      {"indefinite bytes with a text chunk", std::string("\x5f\x61x\xff", 4)},
      {"reserved additional information", std::string("\x1c", 1)},
      {"lone break", std::string("\xff", 1)},
      {"duplicate map key", std::string("\xa2\x01\x01\x01\x02", 5)},
      {"trailing byte", std::string("\x01\x01", 2)},
      {"indefinite map with a dangling key", std::string("\xbf\x01\xff", 3)},
  };
  for (const auto& [name, bytes] : hostile) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cbor::Decode(bytes));
  }
}

TEST(AuthenticatorDataParse, EveryTruncationFails) {
  SoftAuthenticator auth;
  auto reg = ParseRegistrationResponse(auth.Register("c", "https://localhost"));
  ASSERT_TRUE(reg);
  const std::string full = reg->AuthData.Raw;
  auto ok = ParseAuthenticatorData(full);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CredentialID, auth.CredentialID());
  EXPECT_EQ(ok->CredentialPublicKey, auth.PublicKeyCOSE());
  // The cuts run through the parser's checks in turn: below 37 bytes the fixed header is short,
  // then come the AAGUID with the length, the credential ID, and last the CBOR key, whose cut-off
  // map does not decode.
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(ParseAuthenticatorData(full.substr(0, n))) << n;
  EXPECT_FALSE(ParseAuthenticatorData(full + "x"));  // no ED flag, so nothing may follow

  std::string withExt = full;
  // Byte 32 holds the flags, right after the 32-byte RP ID hash, and 0x80 is kED. The other flags
  // are kept, so the attested data is still parsed before the extensions.
  withExt[32] = char(withExt[32] | 0x80);
  const std::string ext = cbor::Encode(Value::MakeMap({{Value::TextString("credProtect"), Value::Uint(2)}}));
  auto parsedExt = ParseAuthenticatorData(withExt + ext);
  ASSERT_TRUE(parsedExt);
  EXPECT_EQ(parsedExt->Extensions, ext);
  EXPECT_FALSE(ParseAuthenticatorData(withExt));                 // ED but no map
  EXPECT_FALSE(ParseAuthenticatorData(withExt + "\x01"));        // ED with a non-map
  std::string longID = full.substr(0, 53) + "\x04\x00";          // 1024-byte credential ID
  EXPECT_FALSE(ParseAuthenticatorData(longID + std::string(1024, 'i') + auth.PublicKeyCOSE()));
}

TEST(CoseKey, RefusesMalformedKeys) {
  SoftAuthenticator es(cose::ES256), ed(cose::EdDSA);
  auto good = cbor::Decode(es.PublicKeyCOSE()).value();
  ASSERT_TRUE(cose::ParseKey(good));
  // Copies the map without the given label and, if v is set, appends the label again with that
  // value; nullopt thus removes a member. items holds keys and values in turn, hence the step of
  // two.
  auto with = [&](const Value& base, std::int64_t label, std::optional<Value> v) {
    Value m = Value::MakeMap({});
    for (std::size_t i = 0; i < base.items.size(); i += 2) {
      if (base.items[i].Int() == label) continue;
      m.items.push_back(base.items[i]);
      m.items.push_back(base.items[i + 1]);
    }
    if (v) {
      m.items.push_back(Value::Integer(label));
      m.items.push_back(*v);
    }
    return cbor::Encode(m);
  };
  std::string offCurve = good.Get(-3)->s;
  // Label -3 is the y coordinate. Flipping its lowest bit keeps the type and the length right, so
  // the curve equation is what is left to fail.
  offCurve.back() ^= 1;
  const Value edKey = cbor::Decode(ed.PublicKeyCOSE()).value();
  // In a COSE key, 1 is the key type, 3 the algorithm, -1 the curve, -2 x and -3 y, while for RSA
  // -1 is the modulus and -2 the exponent. A boolean y is COSE's form for a compressed point,
  // which this parser does not take.
  const std::pair<std::string, std::string> cases[] = {
      {"no kty", with(good, 1, std::nullopt)},
      {"no alg", with(good, 3, std::nullopt)},
      {"text kty", with(good, 1, Value::TextString("EC2"))},
      {"RSA alg on EC2 key", with(good, 3, Value::Integer(cose::RS256))},
      {"unknown alg", with(good, 3, Value::Integer(-53))},
      {"unknown curve", with(good, -1, Value::Integer(9))},
      {"short x", with(good, -2, Value::ByteString(std::string(31, 'x')))},
      {"x as array", with(good, -2, Value::MakeArray({}))},
      {"compressed y", with(good, -3, Value::Bool(true))},
      {"point off the curve", with(good, -3, Value::ByteString(offCurve))},
      {"Ed25519 key of 31 bytes", with(edKey, -2, Value::ByteString(std::string(31, 'e')))},
      {"OKP curve X25519", with(edKey, -1, Value::Integer(4))},
      {"RSA without e",
       cbor::Encode(Value::MakeMap({{Value::Integer(1), Value::Integer(3)},
                                    {Value::Integer(3), Value::Integer(cose::RS256)},
                                    {Value::Integer(-1), Value::ByteString(std::string(256, '\xc1'))}}))},
      {"RSA modulus of 9000 bytes",
       cbor::Encode(Value::MakeMap({{Value::Integer(1), Value::Integer(3)},
                                    {Value::Integer(3), Value::Integer(cose::RS256)},
                                    {Value::Integer(-1), Value::ByteString(std::string(9000, '\xc1'))},
                                    {Value::Integer(-2), Value::ByteString("\x01\x00\x01")}}))},
      {"not a map", cbor::Encode(Value::MakeArray({}))},
      {"trailing bytes", es.PublicKeyCOSE() + std::string(1, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto k = cose::ParseKey(bytes);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().is(ErrMalformedKey) || k.error().is(ErrAlgorithm)) << k.error().message();
  }
}

TEST(CoseVerify, RefusesAlgorithmsThatDoNotFitTheKey) {
  SoftAuthenticator es(cose::ES256), rsa(cose::RS256);
  const std::string sig = es.Sign("data");
  EXPECT_TRUE(cose::Verify(es.Key(), cose::ES256, "data", sig));
  EXPECT_FALSE(cose::Verify(es.Key(), cose::ES384, "data", sig));  // another hash
  EXPECT_FALSE(cose::Verify(es.Key(), cose::EdDSA, "data", sig));
  EXPECT_FALSE(cose::Verify(es.Key(), cose::RS256, "data", sig));
  // RS256 and PS256 work with the same RSA keys and the same SHA-256, which leaves the padding
  // scheme as the difference.
  EXPECT_FALSE(cose::Verify(rsa.Key(), cose::PS256, "data", rsa.Sign("data")));  // padding
  EXPECT_FALSE(cose::Verify(es.Key(), 0, "data", sig));
}

// Statements whose certificates or tokens are garbage fail as attestation errors.
TEST(Attestation, MalformedCertificatesAndTokensAreRefused) {
  SoftAuthenticator auth;
  auto reg = ParseRegistrationResponse(auth.Register("c", "https://localhost"));
  ASSERT_TRUE(reg);
  auto key = cose::ParseKey(auth.PublicKeyCOSE());
  ASSERT_TRUE(key);
  const std::string cdh = crypto::Sha256(reg->Client.Raw);
  // The genuine signature goes into the altered statements, so that they are not refused merely
  // for lacking one.
  const Value sig = reg->AttStmt.Get("sig") ? *reg->AttStmt.Get("sig") : Value::ByteString("");
  auto stmt = [&](std::vector<std::pair<Value, Value>> extra) {
    std::vector<std::pair<Value, Value>> m = {{Value::TextString("alg"), Value::Integer(-7)},
                                              {Value::TextString("sig"), sig}};
    for (auto& e : extra) m.push_back(std::move(e));
    return Value::MakeMap(std::move(m));
  };
  auto x5c = [](std::vector<std::string> certs) {
    std::vector<Value> v;
    for (auto& c : certs) v.push_back(Value::ByteString(c));
    return std::pair{Value::TextString("x5c"), Value::MakeArray(std::move(v))};
  };
  // 0x82 announces two length bytes and 0xffff content bytes do follow, so the outer length is
  // truthful and the certificate is 65539 bytes in all. It is refused for its size or its content,
  // not for being cut short.
  const std::string giant = "\x30\x82\xff\xff" + std::string(0xffff, '\x01');
  auto safetynet = [](std::string jws) {
    return Value::MakeMap({{Value::TextString("ver"), Value::TextString("1")},
                           {Value::TextString("response"), Value::ByteString(std::move(jws))}});
  };
  const std::string hdr = encoding::Base64URLEncode(R"({"alg":"RS256","x5c":["AAAA"]})");
  struct Case {
    std::string name, fmt;
    Value stmt;
  };
  // The compound cases separate two rules: the first holds a single statement, the second holds
  // two, so its refusal is down to the nesting. A compact JWS has three parts, which is why four
  // are refused as well as one, and -257 is RS256, not the algorithm of this key.
  const Case cases[] = {
      {"packed: garbage certificate", "packed", stmt({x5c({"not DER"})})},
      {"packed: empty x5c", "packed", stmt({x5c({})})},
      {"packed: giant certificate", "packed", stmt({x5c({giant})})},
      {"packed: x5c not an array", "packed", stmt({{Value::TextString("x5c"), Value::Uint(1)}})},
      {"packed: alg differs from the key", "packed",
       Value::MakeMap({{Value::TextString("alg"), Value::Integer(-257)},
                       {Value::TextString("sig"), sig}})},
      {"fido-u2f: two certificates", "fido-u2f", stmt({x5c({"a", "b"})})},
      {"tpm: nothing", "tpm", stmt({})},
      {"android-key: garbage certificate", "android-key", stmt({x5c({"\x30\x03\x02\x01\x01"})})},
      {"apple: no x5c", "apple", Value::MakeMap({})},
      {"safetynet: not a JWS", "android-safetynet", safetynet("abc")},
      {"safetynet: four parts", "android-safetynet", safetynet("a.b.c.d")},
      {"safetynet: header not JSON", "android-safetynet", safetynet("e30x.e30.AA")},
      {"safetynet: bad certificate", "android-safetynet", safetynet(hdr + ".e30.AAAA")},
      {"safetynet: oversized", "android-safetynet", safetynet(std::string(70000, 'a'))},
      {"none with members", "none", stmt({})},
      {"compound of one", "compound", Value::MakeArray({Value::MakeMap({
                                          {Value::TextString("fmt"), Value::TextString("none")},
                                          {Value::TextString("attStmt"), Value::MakeMap({})}})})},
      {"compound inside compound", "compound",
       Value::MakeArray({Value::MakeMap({{Value::TextString("fmt"), Value::TextString("compound")},
                                         {Value::TextString("attStmt"), Value::MakeArray({})}}),
                         Value::MakeMap({{Value::TextString("fmt"), Value::TextString("none")},
                                         {Value::TextString("attStmt"), Value::MakeMap({})}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyAttestation(c.fmt, c.stmt, reg->AuthData, *key, cdh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAttestation) || r.error().is(ErrUnsupportedFormat))
        << r.error().message();
  }
  // The same statement as made verifies, so the refusals above are about what was changed.
  EXPECT_EQ(VerifyAttestation("packed", reg->AttStmt, reg->AuthData, *key, cdh).value(), "self");
}

}  // namespace
}  // namespace kivaro::authn
