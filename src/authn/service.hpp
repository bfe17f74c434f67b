#pragma once
// The relying party: options for navigator.credentials.create()/get(), and verification of what
// comes back. Built once at start and shared read-only; it keeps no per-ceremony state (that
// travels through the ChallengeStore).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authn/challenge_store.hpp"
#include "authn/errors.hpp"
#include "authn/response.hpp"
#include "authn/state.hpp"
#include "common/error.hpp"

namespace kivaro::authn {

struct Config {
  std::string RPID;
  std::string RPDisplayName;
  std::vector<std::string> RPOrigins;
  // authenticatorSelection.residentKey of new passkeys: "" (left to the authenticator),
  // "preferred" or "required"; the configuration has checked it.
  std::string ResidentKey{};
  // "" or "preferred" (the options leave it to the authenticator, as they always have), or
  // "required": every ceremony asks for user verification and a finish without it is refused,
  // so that a passkey counts as two factors. The configuration has checked it.
  std::string UserVerification{};
};

// One passkey as it is stored, and as a finished ceremony reports it.
struct Credential {
  std::string ID{};         // credential ID bytes
  std::string PublicKey{};  // COSE_Key bytes
  std::string AttestationType{};
  std::string AttestationFormat{};
  std::uint32_t SignCount = 0;
  std::vector<std::string> Transports{};
  std::string AAGUID{};  // 16 bytes, or empty
  bool BackupEligible = false;
  bool BackupState = false;
  // Reported by verification only; not stored.
  bool UserPresent = false;
  bool UserVerified = false;
};

// An account as the relying party sees it.
struct User {
  std::string ID;           // the user handle (raw bytes)
  std::string Name;         // shown as the user entity's "name": the e-mail address
  std::string DisplayName;  // the user entity's "displayName": the user name
  std::vector<Credential> Credentials;
};

// Options is the JSON text {"publicKey": {...}} to hand to the browser unchanged; State is what
// the finish step needs back.
struct Ceremony {
  std::string Options;
  CeremonyState State;
};

struct LoginResult {
  authn::Credential Credential;  // the user's stored credential with the new counter and flags
  // The counter did not go up: the authenticator may have been cloned. Not a failure.
  bool CloneWarning = false;
};

// The ten algorithms offered, in the order offered.
extern const std::vector<std::int64_t> OfferedAlgorithms;
inline constexpr std::int64_t CeremonyTimeoutMillis = 300000;

class Service {
 public:
  Service(Config cfg, ChallengeStore challenges);

  ChallengeStore Challenges;

  [[nodiscard]] Result<Ceremony> BeginRegistration(const User& user) const;
  // Error: ErrNoCredentials when the user has none.
  [[nodiscard]] Result<Ceremony> BeginLogin(const User& user) const;
  // A sign-in for whoever the authenticator's discoverable credential names: no user, no list
  // of credentials. FinishLogin then takes the user from the assertion's user handle.
  [[nodiscard]] Result<Ceremony> BeginDiscoverableLogin() const;
  // Errors name the failed step (see errors.hpp); none is meant for the client.
  [[nodiscard]] Result<Credential> FinishRegistration(const User& user, const CeremonyState& state,
                                                      const ParsedRegistration& parsed) const;
  [[nodiscard]] Result<LoginResult> FinishLogin(const User& user, const CeremonyState& state,
                                                const ParsedAssertion& parsed) const;

  const Config& config() const { return cfg_; }

 private:
  [[nodiscard]] Status checkClientData(const ClientData& c, std::string_view type,
                                       const CeremonyState& state) const;
  [[nodiscard]] Status checkAuthData(const AuthenticatorData& a, const CeremonyState& state) const;
  bool verificationRequired() const { return cfg_.UserVerification == "required"; }

  Config cfg_;
  std::string rpIDHash_;
};

// Error: "webauthn config: ..." for an empty origin list or an RP ID that is given but invalid.
[[nodiscard]] Result<Service> New(Config cfg, ChallengeStore challenges);

// An IP address, or a bare host name (no scheme, port, path, query or fragment) that is
// "localhost" or has a full stop.
bool ValidRPID(std::string_view rpID);
// http and https origins compare as URLs: scheme and host without letter case, the default port
// dropped. Any other origin must equal an allowed one exactly.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace kivaro::authn
