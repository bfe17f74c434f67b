// Recorded registrations and sign-ins from real authenticators and the W3C generator, each with
// the outcome the service must give.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "authn/cose.hpp"
#include "authn/service.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A failed decode marks the test as failed but does not stop it; the caller goes on with an empty
// string.
std::string b64url(const json::value& v) {
  auto d = DecodeBinary(v.as_string());
  EXPECT_TRUE(d.has_value()) << v;
  return d.value_or("");
}

// The error text is set only when ok is false. A "config: " or "parse: " prefix means the run
// ended before the service judged the response.
struct Outcome {
  bool ok = false;
  std::string error;
};

// Rebuilds the state a begin step would have left from the recorded challenge and RP ID, then
// finishes the recorded response against it. The caller compares got with the vector by member
// name, so a key renamed here silently drops out of the comparison.
Outcome runRegistration(const json::object& v, json::object& got) {
  const std::string handle = "vector-user-handle";
  Config cfg{std::string(v.at("rp_id").as_string()), "Vectors", {}};
  for (const auto& o : v.at("origins").as_array()) cfg.RPOrigins.emplace_back(o.as_string());
  auto svc = New(cfg, ChallengeStore{});
  if (!svc) return {false, "config: " + svc.error().message()};
  CeremonyState state;
  state.Challenge = v.at("challenge").as_string();
  state.RPID = cfg.RPID;
  state.UserID = handle;
  // Each offered algorithm is listed, so a vector need not say which one its key uses.
  for (auto alg : OfferedAlgorithms) state.CredParams.push_back({"public-key", alg});
  const User user{handle, "vector@example.org", "vector", {}};
  auto parsed = ParseRegistrationResponse(json::serialize(v.at("response")));
  if (!parsed) return {false, "parse: " + parsed.error().message()};
  auto cred = svc->FinishRegistration(user, state, *parsed);
  if (!cred) return {false, cred.error().message()};
  // A key that does not parse is reported as algorithm 0, which fails the comparison with any
  // other recorded number.
  auto key = cose::ParseKey(cred->PublicKey);
  got = {{"fmt", cred->AttestationFormat},
         {"credential_id", encoding::Base64URLEncode(cred->ID)},
         {"aaguid", encoding::HexEncode(cred->AAGUID)},
         {"sign_count", cred->SignCount},
         {"attestation_type", cred->AttestationType},
         {"backup_eligible", cred->BackupEligible},
         {"backup_state", cred->BackupState},
         {"user_verified", cred->UserVerified},
         {"alg", key ? key->Alg : 0},
         {"credential_public_key_cose", encoding::Base64URLEncode(cred->PublicKey)}};
  return {true, ""};
}

// No registration runs first, so the stored credential is put together from the vector: its ID,
// COSE key, last sign count and backup eligibility.
Outcome runAuthentication(const json::object& v, json::object& got) {
  Config cfg{std::string(v.at("rp_id").as_string()), "Vectors", {}};
  for (const auto& o : v.at("origins").as_array()) cfg.RPOrigins.emplace_back(o.as_string());
  auto svc = New(cfg, ChallengeStore{});
  if (!svc) return {false, "config: " + svc.error().message()};
  User user;
  user.ID = v.at("user_handle").is_null() ? std::string("any-handle") : b64url(v.at("user_handle"));
  Credential stored;
  stored.ID = b64url(v.at("credential_id"));
  stored.PublicKey = b64url(v.at("credential_public_key_cose"));
  stored.SignCount = std::uint32_t(v.at("stored_sign_count").to_number<std::int64_t>());
  stored.BackupEligible = v.at("stored_backup_eligible").as_bool();
  user.Credentials.push_back(stored);
  CeremonyState state;
  state.Challenge = v.at("challenge").as_string();
  state.RPID = cfg.RPID;
  state.UserID = user.ID;
  state.AllowedCredentialIDs = {stored.ID};
  auto parsed = ParseAssertionResponse(json::serialize(v.at("response")));
  if (!parsed) return {false, "parse: " + parsed.error().message()};
  auto r = svc->FinishLogin(user, state, *parsed);
  if (!r) return {false, r.error().message()};
  auto key = cose::ParseKey(r->Credential.PublicKey);
  got = {{"sign_count", r->Credential.SignCount},
         {"clone_warning", r->CloneWarning},
         {"user_verified", r->Credential.UserVerified},
         {"backup_eligible", r->Credential.BackupEligible},
         {"backup_state", r->Credential.BackupState},
         {"alg", key ? key->Alg : 0}};
  return {true, ""};
}

// A missing directory gives an empty list, which both tests turn into a skip. A file that is not a
// JSON object throws and so fails the test. The order of the files is whatever the file system
// returns.
std::vector<std::pair<std::string, json::object>> loadVectors() {
  std::vector<std::pair<std::string, json::object>> out;
  const fs::path dir = KIVARO_WEBAUTHN_VECTORS;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out.emplace_back(entry.path().filename().string(), json::parse(text.str()).as_object());
  }
  return out;
}

TEST(Vectors, EveryVectorGivesItsRecordedOutcome) {
  const auto vectors = loadVectors();
  if (vectors.empty()) GTEST_SKIP() << "no vectors at " << KIVARO_WEBAUTHN_VECTORS;
  for (const auto& [name, v] : vectors) {
    SCOPED_TRACE(name);
    const json::object& want = v.at("expected").as_object();
    json::object got;
    // Any kind other than "registration" is run as a sign-in.
    const Outcome out = v.at("kind").as_string() == "registration" ? runRegistration(v, got)
                                                                   : runAuthentication(v, got);
    const bool wantOK = want.at("ok").as_bool();
    // The message is built only on a mismatch, so "reason" is read only when a response that
    // should be refused was accepted.
    EXPECT_EQ(out.ok, wantOK) << (out.ok ? "accepted; expected: " + std::string(want.at("reason").as_string())
                                         : "refused: " + out.error);
    if (!wantOK || !out.ok) continue;
    for (const auto& [k, val] : got) {
      const auto* w = want.if_contains(k);
      if (!w || w->is_null()) continue;  // left to the implementation
      // Compared as int64 so that the JSON number kind does not matter: the service's count is
      // held as unsigned, a parsed 5 as signed.
      if (val.is_number() && w->is_number()) {
        EXPECT_EQ(val.to_number<std::int64_t>(), w->to_number<std::int64_t>()) << k;
      } else {
        EXPECT_EQ(val, *w) << k;
      }
    }
  }
}

// Real certificates, TPM structures, key descriptions and JWS tokens with bytes flipped,
// dropped or cut off: every outcome is an answer, never a crash (run under the sanitizers).
TEST(Vectors, DamagedResponsesAreAnsweredNotCrashedOn) {
  const auto vectors = loadVectors();
  if (vectors.empty()) GTEST_SKIP() << "no vectors at " << KIVARO_WEBAUTHN_VECTORS;
  // The fixed seed repeats the same random stream, so a crash can be reproduced while the vectors
  // and their order stay the same.
  std::mt19937 rng(20240601);
  // Makes one change to its own copy: flips a bit, cuts the end off, removes 1 to 16 bytes, or
  // overwrites one byte with 0xff. Empty input returns early because size() - 1 would wrap to a
  // huge upper bound.
  auto damage = [&](std::string b) {
    if (b.empty()) return b;
    std::uniform_int_distribution<std::size_t> at(0, b.size() - 1);
    switch (rng() % 4) {
      case 0: b[at(rng)] ^= char(1u << (rng() % 8)); break;
      case 1: b.resize(at(rng)); break;
      // erase stops at the end of the string: at position 98 of 100, a length of 10 removes two
      // bytes.
      case 2: b.erase(at(rng), 1 + rng() % 16); break;
      default: b[at(rng)] = char(0xff); break;
    }
    return b;
  };
  for (const auto& [name, v] : vectors) {
    SCOPED_TRACE(name);
    const bool reg = v.at("kind").as_string() == "registration";
    const char* member = reg ? "attestationObject" : "authenticatorData";
    const std::string original = b64url(v.at("response").at("response").at(member));
    for (int i = 0; i < 30; ++i) {
      json::object copy = v;
      copy["response"].as_object()["response"].as_object()[member] =
          encoding::Base64URLEncode(damage(original));
      // In sign-ins, the 15 odd rounds out of 30 damage the stored key as well as the
      // authenticator data.
      if (!reg && i % 2)
        copy["credential_public_key_cose"] =
            encoding::Base64URLEncode(damage(b64url(v.at("credential_public_key_cose"))));
      json::object got;
      // The outcome is ignored on purpose. Getting here without an exception is what the test asks
      // for, since one that escapes would fail it.
      reg ? runRegistration(copy, got) : runAuthentication(copy, got);
    }
  }
}

}  // namespace
}  // namespace kivaro::authn
