/*
 * Converts between the records the user store works with and the types the WebAuthn code takes.
 * One direction builds a user together with all of the given credentials; the other turns a single
 * credential back into its stored form. Both carry over the same nine credential fields, so a
 * field added to one must be added to the other or its value is lost on the way.
 */
#include "server/webauthn_user.hpp"

namespace kivaro::server {

authn::User webAuthnUser(const user::User& u, const std::vector<user::WebAuthnCredential>& creds) {
  // The ID is the account's WebAuthn handle and not its database number, and the e-mail address
  // serves as the account name.
  authn::User out{.ID = u.WebAuthnHandle, .Name = u.Email, .DisplayName = u.Username,
                  .Credentials = {}};
  out.Credentials.reserve(creds.size());
  for (const auto& c : creds)
    out.Credentials.push_back(authn::Credential{.ID = c.ID,
                                                .PublicKey = c.PublicKey,
                                                .AttestationType = c.AttestationType,
                                                .AttestationFormat = c.AttestationFormat,
                                                .SignCount = c.SignCount,
                                                .Transports = c.Transports,
                                                .AAGUID = c.AAGUID,
                                                .BackupEligible = c.BackupEligible,
                                                .BackupState = c.BackupState});
  return out;
}

user::WebAuthnCredential storedCredential(const authn::Credential& c) {
  return user::WebAuthnCredential{.ID = c.ID,
                                  .PublicKey = c.PublicKey,
                                  .AttestationType = c.AttestationType,
                                  .AttestationFormat = c.AttestationFormat,
                                  .SignCount = c.SignCount,
                                  .Transports = c.Transports,
                                  .AAGUID = c.AAGUID,
                                  .BackupEligible = c.BackupEligible,
                                  .BackupState = c.BackupState};
}

}  // namespace kivaro::server
