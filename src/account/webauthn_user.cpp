#include "account/webauthn_user.hpp"

namespace kivaro::account {

namespace {

// The stored and the verified form of a credential share these fields and nothing else, so
// both directions copy the one list.
template <class To, class From>
To copyCredential(const From& c) {
  return To{.ID = c.ID,
            .PublicKey = c.PublicKey,
            .AttestationType = c.AttestationType,
            .AttestationFormat = c.AttestationFormat,
            .SignCount = c.SignCount,
            .Transports = c.Transports,
            .AAGUID = c.AAGUID,
            .BackupEligible = c.BackupEligible,
            .BackupState = c.BackupState};
}

}  // namespace

authn::User webAuthnUser(const user::User& u, const std::vector<user::WebAuthnCredential>& creds) {
  authn::User out{.ID = u.WebAuthnHandle, .Name = u.Email, .DisplayName = u.Username,
                  .Credentials = {}};
  out.Credentials.reserve(creds.size());
  for (const auto& c : creds) out.Credentials.push_back(copyCredential<authn::Credential>(c));
  return out;
}

user::WebAuthnCredential storedCredential(const authn::Credential& c) {
  return copyCredential<user::WebAuthnCredential>(c);
}

}  // namespace kivaro::account
