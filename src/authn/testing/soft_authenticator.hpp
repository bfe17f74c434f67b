#pragma once
// A software authenticator for tests and benchmarks: makes real keys, registrations ("none" or
// "packed" self attestation) and assertions in the browser's JSON form, with every flag,
// counter and client data member under the caller's control so negative paths can be built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authn/cose.hpp"
#include "authn/service.hpp"

namespace kivaro::authn::testing {

inline constexpr std::uint8_t UP = 0x01, UV = 0x04, BE = 0x08, BS = 0x10;

struct RegisterOptions {
  std::string format = "packed";  // "packed" (self attestation) or "none"
  std::uint8_t flags = UP | UV;   // AT is added
  std::uint32_t signCount = 0;
  std::string type = "webauthn.create";
  std::string extraClientData{};  // raw members appended to clientDataJSON: ",\"crossOrigin\":true"
  std::string rpID{};             // hashed into authenticator data; default: the authenticator's
  std::vector<std::string> transports{};
  bool tamperSignature = false;
};

struct AssertOptions {
  std::uint8_t flags = UP | UV;
  std::optional<std::uint32_t> signCount{};  // default: the internal counter, advanced first
  std::string type = "webauthn.get";
  std::string extraClientData{};
  std::string rpID{};
  std::optional<std::string> userHandle{};   // raw bytes
  std::optional<std::string> credentialID{}; // claim another credential's ID
  bool tamperSignature = false;
};

class SoftAuthenticator {
 public:
  // A fresh key of the given COSE algorithm (ES256/384/512, RS256/384/512, PS256/384/512,
  // EdDSA) and a random 32-byte credential ID.
  explicit SoftAuthenticator(std::int64_t alg = cose::ES256, std::string rpID = "localhost");

  // RegistrationResponseJSON for navigator.credentials.create() with this challenge text.
  std::string Register(std::string_view challenge, std::string_view origin,
                       const RegisterOptions& opts = {});
  // Register for these creation options (the JSON BeginRegistration produces); the user id in
  // them is kept as the credential's user handle, as a discoverable credential keeps it.
  std::string RegisterFor(std::string_view optionsJSON, std::string_view origin,
                          const RegisterOptions& opts = {});
  // AuthenticationResponseJSON for navigator.credentials.get().
  std::string Assert(std::string_view challenge, std::string_view origin,
                     const AssertOptions& opts = {});

  // The challenge text from options JSON produced by BeginRegistration/BeginLogin.
  static std::string ChallengeOf(std::string_view optionsJSON);

  // The credential as the relying party stores it after registering it.
  Credential Stored(bool backupEligible = false) const;

  const std::string& CredentialID() const { return credentialID_; }
  // The user handle kept by RegisterFor (raw bytes); empty before it.
  const std::string& UserHandle() const { return userHandle_; }
  const std::string& PublicKeyCOSE() const { return cose_; }
  std::int64_t Alg() const { return alg_; }
  std::uint32_t Counter() const { return counter_; }
  // Signs `data` as an authenticator would (DER ECDSA, PKCS#1 v1.5, PSS, Ed25519).
  std::string Sign(std::string_view data) const;
  EVP_PKEY* Key() const { return key_.get(); }

 private:
  std::string authData(std::string_view rpID, std::uint8_t flags, std::uint32_t count,
                       bool attested) const;
  std::int64_t alg_;
  std::string rpID_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string credentialID_;
  std::string userHandle_;
  std::string cose_;
  std::uint32_t counter_ = 0;
};

}  // namespace kivaro::authn::testing
