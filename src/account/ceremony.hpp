#pragma once
// The two halves of a WebAuthn ceremony that every passkey use case shares: its state saved
// under a new transaction id, and taken back exactly once.
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "account/deps.hpp"
#include "authn/state.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// Discoverable: a sign-in begun without knowing who signs in. Add: a signed-in person adding a
// passkey. Its transactions are kept apart from registration's, so that neither finish accepts
// the other's. Recover: a passkey added with a recovery link, kept apart likewise, so that only
// a finish carrying the link completes it.
enum class CeremonyKind { Register, Login, Add, Discoverable, Recover };

struct Begun {
  boost::json::value options;  // {"publicKey": {...}} for the browser
  std::string txnID;
  std::size_t passkeys = 0;    // the account's passkeys when it began
};

// Begins a ceremony of `kind` (Register, Login, Add or Recover) for `u` and its passkeys (for Add
// and Recover, listed as excluded). Internal failures only, logged here with the kind
// ("register", "login", "passkey add", "recover") in front.
[[nodiscard]] Result<Begun> BeginCeremony(const Deps& d, const Attempt& at, const user::User& u,
                                          CeremonyKind kind);
// The same over `u`'s passkeys as the caller read them (in a batch with `u`): a failed read is
// logged and answered as BeginCeremony's own.
[[nodiscard]] Result<Begun> BeginCeremony(
    const Deps& d, const Attempt& at, const user::User& u,
    const Result<std::vector<user::WebAuthnCredential>>& creds, CeremonyKind kind);

// Begins a sign-in for whoever the authenticator's discoverable credential names. Internal
// failures only, logged with "discoverable login" in front.
[[nodiscard]] Result<Begun> BeginDiscoverableCeremony(const Deps& d, const Attempt& at);

// The Redis key the state of a ceremony of `kind` is kept under.
std::string CeremonyKey(CeremonyKind kind, std::string_view txnID);

// Takes the state of `txnID` out of Redis, so that every later outcome leaves it spent.
// ErrUnknownTransaction when there is none.
[[nodiscard]] Result<authn::CeremonyState> TakeCeremony(const Deps& d, const Attempt& at,
                                                        CeremonyKind kind, std::string_view txnID);

}  // namespace kivaro::account
