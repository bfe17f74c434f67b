// Recorded registrations and sign-ins from real authenticators and the W3C generator, each with
// the outcome the service must give.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "authn/cose.hpp"
#include "authn/service.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string b64url(const json::value& v) {
  auto d = DecodeBinary(v.as_string());
  EXPECT_TRUE(d.has_value()) << v;
  return d.value_or("");
}

struct Outcome {
  bool ok = false;
  std::string error;
};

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
  for (auto alg : OfferedAlgorithms) state.CredParams.push_back({"public-key", alg});
  const User user{handle, "vector@example.org", "vector", {}};
  auto parsed = ParseRegistrationResponse(json::serialize(v.at("response")));
  if (!parsed) return {false, "parse: " + parsed.error().message()};
  auto cred = svc->FinishRegistration(user, state, *parsed);
  if (!cred) return {false, cred.error().message()};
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

TEST(Vectors, EveryVectorGivesItsRecordedOutcome) {
  const fs::path dir = KIVARO_WEBAUTHN_VECTORS;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no vectors at " << dir;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const json::object v = json::parse(text.str()).as_object();
    const json::object& want = v.at("expected").as_object();
    json::object got;
    const Outcome out = v.at("kind").as_string() == "registration" ? runRegistration(v, got)
                                                                   : runAuthentication(v, got);
    const bool wantOK = want.at("ok").as_bool();
    EXPECT_EQ(out.ok, wantOK) << (out.ok ? "accepted; expected: " + std::string(want.at("reason").as_string())
                                         : "refused: " + out.error);
    if (!wantOK || !out.ok) continue;
    for (const auto& [k, val] : got) {
      const auto* w = want.if_contains(k);
      if (!w || w->is_null()) continue;  // left to the implementation
      if (val.is_number() && w->is_number()) {
        EXPECT_EQ(val.to_number<std::int64_t>(), w->to_number<std::int64_t>()) << k;
      } else {
        EXPECT_EQ(val, *w) << k;
      }
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kivaro::authn
