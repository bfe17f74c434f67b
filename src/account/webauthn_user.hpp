#pragma once
// An account and its passkeys as the relying party sees them, and back.
#include <vector>

#include "authn/service.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// Named by the random handle, the e-mail address ("name") and the user name ("displayName"),
// never by the row id.
authn::User webAuthnUser(const user::User& u, const std::vector<user::WebAuthnCredential>& creds);

// What is stored of a verified credential; the flags verification reports are not kept.
user::WebAuthnCredential storedCredential(const authn::Credential& c);

}  // namespace kivaro::account
