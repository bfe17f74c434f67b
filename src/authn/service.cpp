/*
 * Runs the server's side of WebAuthn sign-up and sign-in. A Begin method draws a fresh challenge
 * and returns two things: the browser's options as JSON, and the state that the matching Finish
 * method checks the answer against. The methods here do not use the challenge store themselves, so
 * the caller carries the state from Begin to Finish. Both Finish methods share the checks on
 * client data and authenticator data, then verify a signature: the attestation for a new
 * credential, the assertion for a login. They return the credential as it should now be stored and
 * leave the user passed in unchanged.
 */
#include "authn/service.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <optional>

#include "authn/attestation.hpp"
#include "authn/cose.hpp"
#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {

namespace json = boost::json;

// The order matters: it goes into pubKeyCredParams as it stands, and browsers read that list as
// most preferred first. FinishLogin also checks stored keys against this list, so removing an
// algorithm locks out every passkey already registered with it. RS1 is absent although cose can
// verify it, so a credential key using it is refused.
const std::vector<std::int64_t> OfferedAlgorithms = {
    cose::ES256, cose::ES384, cose::ES512, cose::RS256, cose::RS384,
    cose::RS512, cose::PS256, cose::PS384, cose::PS512, cose::EdDSA};

namespace {

constexpr std::size_t kChallengeBytes = 32;

bool isIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes of buf
  // fit the larger of the two results, an IPv6 address.
  const std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// "scheme://host[:port]" in lower case without a default port, for http and https origins
// that have nothing after the authority; nullopt for anything else.
std::optional<std::string> urlOrigin(std::string_view o) {
  const auto sep = o.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii::Lower(o.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view auth = o.substr(sep + 3);
  if (auth.empty() || auth.find_first_of("/?#@ \\") != std::string_view::npos) return std::nullopt;
  std::string_view host = auth, port;
  // The colons inside the brackets belong to the address, so the port can only start after the
  // closing bracket, which stays part of the host.
  if (auth.front() == '[') {  // IPv6 literal
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::string out = scheme + "://" + ascii::Lower(host);
  if (!port.empty()) {
    // Both checks must come before std::stoi, which throws on text without digits and on values
    // too big for an int. Five digits still let 99999 through, hence the range check after it.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n > 65535) return std::nullopt;
    // Going through the number also drops leading zeros, so ":08080" and ":8080" compare equal,
    // and ":0443" on https counts as the default port.
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443)))
      out += ":" + std::to_string(n);
  }
  return out;
}

auto failWith(const Sentinel& s, std::string_view step) { return Wrap(Error(s), step); }

// Looks at the list saved when the ceremony began, not at OfferedAlgorithms, so a registration is
// held to what its own browser was offered.
bool credParamAllowed(const CeremonyState& state, std::int64_t alg) {
  return std::any_of(state.CredParams.begin(), state.CredParams.end(), [&](const auto& p) {
    return p.Type == "public-key" && p.Alg == alg;
  });
}

// The pointer refers into u.Credentials and lasts only as long as that vector is left alone.
const Credential* findCredential(const User& u, std::string_view id) {
  for (const auto& c : u.Credentials)
    if (c.ID == id) return &c;
  return nullptr;
}

// Returned as base64url text because the same text goes into the options and the state, and
// checkClientData compares it as text with what the browser echoes.
Result<std::string> newChallenge() {
  auto b = crypto::RandomBytes(kChallengeBytes);
  if (!b) return Up(b, "challenge");
  return encoding::Base64URLEncode(*b);
}

}  // namespace

// Addresses are accepted first because the character check below would refuse the colons of an
// IPv6 one. Of the other names, "localhost" and those with a dot pass, such as "login.example",
// while a single label such as "intranet" does not.
bool ValidRPID(std::string_view id) {
  if (id.empty()) return false;
  if (isIP(id)) return true;
  if (id.find("://") != std::string_view::npos) return false;
  for (char c : id)
    if (c == ':' || c == '/' || c == '?' || c == '#' || c == '@' ||
        std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return false;
  return id == "localhost" || id.find('.') != std::string_view::npos;
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  const auto u = urlOrigin(origin);
  for (const auto& a : allowed) {
    if (u) {
      if (urlOrigin(a) == u) return true;
    } else if (a == origin) {
      return true;
    }
  }
  return false;
}

// Without an origin in the list OriginAllowed would refuse every ceremony, so that is reported
// here instead of at the first sign-in.
Result<Service> New(Config cfg, ChallengeStore challenges) {
  if (cfg.RPOrigins.empty())
    return Wrap(Error::Fail("at least one RP origin is required"), "webauthn config");
  if (!cfg.RPID.empty() && !ValidRPID(cfg.RPID))
    return Wrap(Error::Fail("invalid RP ID \"" + cfg.RPID + "\""), "webauthn config");
  return Service(std::move(cfg), challenges);
}

// The hash reads cfg_, not the parameter, which has been moved from by then; this needs cfg_ to be
// declared before rpIDHash_ in the class.
Service::Service(Config cfg, ChallengeStore challenges)
    : Challenges(challenges), cfg_(std::move(cfg)), rpIDHash_(crypto::Sha256(cfg_.RPID)) {}

// One loop fills both the offered parameters and those kept in the state, so the two cannot drift
// apart. The user ID is base64url in the options but raw in the state, where FinishRegistration
// compares it with user.ID.
Result<Ceremony> Service::BeginRegistration(const User& user) const {
  auto challenge = newChallenge();
  if (!challenge) return Up(challenge);
  json::array params;
  std::vector<CredentialParameter> stateParams;
  for (auto alg : OfferedAlgorithms) {
    params.emplace_back(json::object{{"type", "public-key"}, {"alg", alg}});
    stateParams.push_back({"public-key", alg});
  }
  json::object pk;
  pk["rp"] = json::object{{"name", cfg_.RPDisplayName}, {"id", cfg_.RPID}};
  pk["user"] = json::object{{"name", user.Name},
                            {"displayName", user.DisplayName},
                            {"id", encoding::Base64URLEncode(user.ID)}};
  pk["challenge"] = *challenge;
  pk["pubKeyCredParams"] = std::move(params);
  pk["timeout"] = CeremonyTimeoutMillis;
  // Unset, the options stay as authenticators have always been given them.
  json::object selection;
  if (!cfg_.ResidentKey.empty()) selection["residentKey"] = cfg_.ResidentKey;
  // Level 1 authenticators read only the older boolean.
  if (cfg_.ResidentKey == "required") selection["requireResidentKey"] = true;
  if (verificationRequired()) selection["userVerification"] = "required";
  pk["authenticatorSelection"] = std::move(selection);
  Ceremony c;
  c.Options = json::serialize(json::object{{"publicKey", std::move(pk)}});
  c.State.Challenge = *challenge;
  c.State.RPID = cfg_.RPID;
  c.State.UserID = user.ID;
  c.State.CredParams = std::move(stateParams);
  if (verificationRequired()) c.State.UserVerification = "required";
  return c;
}

// Records both the user and the credential IDs offered, which makes FinishLogin insist on one of
// exactly these. With no credentials it fails, since an empty list would ask the browser for any
// passkey it holds for the site.
Result<Ceremony> Service::BeginLogin(const User& user) const {
  if (user.Credentials.empty()) return Unexpected(ErrNoCredentials);
  auto challenge = newChallenge();
  if (!challenge) return Up(challenge);
  json::array allow;
  Ceremony c;
  for (const auto& cred : user.Credentials) {
    json::object d{{"type", "public-key"}, {"id", encoding::Base64URLEncode(cred.ID)}};
    if (!cred.Transports.empty()) {
      json::array t;
      for (const auto& name : cred.Transports) t.emplace_back(name);
      d["transports"] = std::move(t);
    }
    allow.emplace_back(std::move(d));
    c.State.AllowedCredentialIDs.push_back(cred.ID);
  }
  json::object pk;
  pk["challenge"] = *challenge;
  pk["timeout"] = CeremonyTimeoutMillis;
  pk["rpId"] = cfg_.RPID;
  pk["allowCredentials"] = std::move(allow);
  if (verificationRequired()) pk["userVerification"] = "required";
  c.Options = json::serialize(json::object{{"publicKey", std::move(pk)}});
  c.State.Challenge = *challenge;
  c.State.RPID = cfg_.RPID;
  c.State.UserID = user.ID;
  if (verificationRequired()) c.State.UserVerification = "required";
  return c;
}

// Leaves UserID and AllowedCredentialIDs empty in the state; the empty UserID is what tells
// FinishLogin to demand a user handle. A "preferred" verification is only a request to the
// authenticator: checkAuthData enforces nothing but "required".
Result<Ceremony> Service::BeginDiscoverableLogin() const {
  auto challenge = newChallenge();
  if (!challenge) return std::unexpected(challenge.error());
  json::object pk;
  pk["challenge"] = *challenge;
  pk["rpId"] = cfg_.RPID;
  pk["timeout"] = CeremonyTimeoutMillis;
  const std::string_view uv = verificationRequired() ? "required" : "preferred";
  pk["userVerification"] = uv;
  Ceremony c;
  c.Options = json::serialize(json::object{{"publicKey", std::move(pk)}});
  c.State.Challenge = *challenge;
  c.State.RPID = cfg_.RPID;
  c.State.UserVerification = uv;
  return c;
}

Status Service::checkClientData(const ClientData& c, std::string_view type,
                                const CeremonyState& state) const {
  // Keeps an answer made for one kind of ceremony from being used in the other.
  if (c.Type != type) return failWith(ErrClientDataType, "client data");
  // The test for empty comes first because an empty challenge in the answer would equal an empty
  // one in the state.
  if (state.Challenge.empty() || !crypto::ConstantTimeEqual(c.Challenge, state.Challenge))
    return failWith(ErrChallengeMismatch, "client data");
  if (!OriginAllowed(c.Origin, cfg_.RPOrigins)) return failWith(ErrOriginMismatch, "client data");
  if (c.CrossOrigin) return failWith(ErrCrossOrigin, "client data");
  if (c.HasTopOrigin) return failWith(ErrTopOrigin, "client data");
  // A token binding member that is not an object with a text status leaves the status empty and is
  // refused here too.
  if (c.HasTokenBinding && c.TokenBindingStatus != "present" &&
      c.TokenBindingStatus != "supported" && c.TokenBindingStatus != "not-supported")
    return failWith(ErrTokenBinding, "client data");
  return {};
}

Status Service::checkAuthData(const AuthenticatorData& a, const CeremonyState& state) const {
  if (!crypto::ConstantTimeEqual(a.RPIDHash, rpIDHash_))
    return failWith(ErrRPIDHash, "authenticator data");
  if (!a.Has(AuthenticatorData::kUP)) return failWith(ErrUserNotPresent, "authenticator data");
  // The state as well: a ceremony begun while it was required is held to it after a restart
  // without the setting.
  if ((verificationRequired() || state.UserVerification == "required") &&
      !a.Has(AuthenticatorData::kUV))
    return failWith(ErrUserNotVerified, "authenticator data");
  // A credential cannot be backed up without being eligible for it: flags 0x1D (UP, UV, BE, BS)
  // pass, 0x15 (UP, UV, BS) do not.
  if (a.Has(AuthenticatorData::kBS) && !a.Has(AuthenticatorData::kBE))
    return failWith(ErrBackupFlags, "authenticator data: backup state without eligibility");
  return {};
}

Result<Credential> Service::FinishRegistration(const User& user, const CeremonyState& state,
                                               const ParsedRegistration& p) const {
  if (!crypto::ConstantTimeEqual(state.UserID, user.ID))
    return failWith(ErrUserMismatch, "registration");
  if (auto s = checkClientData(p.Client, "webauthn.create", state); !s) return Up(s);
  if (auto s = checkAuthData(p.AuthData, state); !s) return Up(s);
  auto key = cose::ParseKey(p.AuthData.CredentialPublicKey);
  if (!key) return Up(key, "credential public key");
  if (!credParamAllowed(state, key->Alg)) return failWith(ErrAlgorithm, "credential public key");
  // The hash is taken over the client data exactly as received; JSON written out again could
  // differ in a byte and no longer match what was signed.
  auto type = VerifyAttestation(p.Format, p.AttStmt, p.AuthData, *key,
                                crypto::Sha256(p.Client.Raw));
  if (!type) return Up(type, "attestation");
  const auto& a = p.AuthData;
  Credential c;
  // The ID and key come from the authenticator data, not from the rawId the browser reports beside
  // it.
  c.ID = a.CredentialID;
  c.PublicKey = a.CredentialPublicKey;
  c.AAGUID = a.AAGUID;
  c.SignCount = a.SignCount;
  c.BackupEligible = a.Has(AuthenticatorData::kBE);
  c.BackupState = a.Has(AuthenticatorData::kBS);
  c.UserPresent = a.Has(AuthenticatorData::kUP);
  c.UserVerified = a.Has(AuthenticatorData::kUV);
  c.AttestationFormat = p.Format;
  c.AttestationType = *type;
  c.Transports = p.Transports;
  return c;
}

// The user must come with their current credentials loaded. Ownership is settled before any
// signature work: who the user is, then whether the passkey is theirs and was offered.
Result<LoginResult> Service::FinishLogin(const User& user, const CeremonyState& state,
                                         const ParsedAssertion& p) const {
  if (state.UserID.empty()) {
    // Nobody was named at begin: the user handle the authenticator returned is the only word
    // on whose credential this is, so it must be there and be this user's.
    if (!p.UserHandle) return failWith(ErrUserMismatch, "login: no user handle returned");
    if (!crypto::ConstantTimeEqual(*p.UserHandle, user.ID))
      return failWith(ErrUserMismatch, "login: returned user handle");
  } else if (!crypto::ConstantTimeEqual(state.UserID, user.ID)) {
    return failWith(ErrUserMismatch, "login");
  }
  // Every credential offered at begin must still be the user's. If A and B were offered and B is
  // removed meanwhile, signing in with A fails as well and has to be started again. A discoverable
  // login has no list and relies on the look-up below.
  if (!state.AllowedCredentialIDs.empty()) {
    for (const auto& id : state.AllowedCredentialIDs)
      if (!findCredential(user, id))
        return failWith(ErrCredentialNotAllowed, "login: allowed credential is not the user's");
    if (std::find(state.AllowedCredentialIDs.begin(), state.AllowedCredentialIDs.end(), p.ID) ==
        state.AllowedCredentialIDs.end())
      return failWith(ErrCredentialNotAllowed, "login");
  }
  // In a login begun for a named user the handle may be missing, but one that is returned has to
  // agree.
  if (p.UserHandle && !crypto::ConstantTimeEqual(*p.UserHandle, user.ID))
    return failWith(ErrUserMismatch, "login: returned user handle");
  const Credential* stored = findCredential(user, p.ID);
  if (!stored) return failWith(ErrUnknownCredential, "login");
  if (auto s = checkClientData(p.Client, "webauthn.get", state); !s) return Up(s);
  const auto& a = p.AuthData;
  if (auto s = checkAuthData(a, state); !s) return Up(s);
  auto key = cose::ParseKey(stored->PublicKey);
  if (!key) return Up(key, "stored public key");
  if (std::find(OfferedAlgorithms.begin(), OfferedAlgorithms.end(), key->Alg) ==
      OfferedAlgorithms.end())
    return failWith(ErrAlgorithm, "stored public key");
  // The authenticator signs its raw data followed by the SHA-256 of the client data, so the order
  // and the exact bytes both matter.
  std::string signedData = a.Raw;
  signedData += crypto::Sha256(p.Client.Raw);
  auto verified = cose::Verify(*key, signedData, p.Signature);
  ERR_clear_error();  // a failed verification leaves OpenSSL's queue filled; nobody reads it
  if (!verified) return Up(verified, "login");
  // Eligibility is fixed when a passkey is created, so a difference means this is not the
  // credential that was stored. Backup state may change and is simply taken over below.
  if (a.Has(AuthenticatorData::kBE) != stored->BackupEligible)
    return failWith(ErrBackupFlags, "login: backup eligibility differs from the stored value");

  LoginResult r;
  r.Credential = *stored;
  // With 5 stored, 6 is accepted and saved; 5, 3 or 0 sets the warning and keeps 5, so a lower
  // count never replaces a higher one. Zero on both sides is an authenticator without a counter
  // and raises nothing. The login succeeds either way, and the caller decides what a warning
  // means.
  if (stored->SignCount < a.SignCount || (stored->SignCount == 0 && a.SignCount == 0)) {
    r.Credential.SignCount = a.SignCount;
  } else {
    r.CloneWarning = true;
  }
  // These go into the copy in the result, so they and the new counter last only if the caller
  // stores it.
  r.Credential.UserPresent = a.Has(AuthenticatorData::kUP);
  r.Credential.UserVerified = a.Has(AuthenticatorData::kUV);
  r.Credential.BackupEligible = a.Has(AuthenticatorData::kBE);
  r.Credential.BackupState = a.Has(AuthenticatorData::kBS);
  return r;
}

}  // namespace kivaro::authn
