#pragma once
// A signed-in person managing their own account: signing out, their sessions, their passkeys and
// their authenticator app. Every use case acts on the session's own user and nobody else's.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/activation.hpp"
#include "account/ceremony.hpp"
#include "account/budget.hpp"
#include "account/deps.hpp"
#include "session/session.hpp"
#include "user/store.hpp"

namespace kivaro::account {

// Changing sign-in methods needs a session begun at most this long ago.
inline constexpr std::chrono::minutes RecentSignIn{10};

// Ends `s` (when there is one: signing out twice is no error). Internal failures only.
[[nodiscard]] Status SignOut(const Deps& d, Attempt& at, const std::optional<session::Session>& s);

struct AccountView {
  user::Store::Account account;
  bool totpEnrolled = false;  // an app row exists, confirmed or not
  bool totpVerified = false;
};
// Internal failures only.
[[nodiscard]] Result<AccountView> ViewAccount(const Deps& d, Attempt& at, const session::Session& s);

struct SessionView {
  std::string handle;  // session::PublicHandle of the id; the id itself never leaves
  bool current = false;
  session::Session session;
};
// Live sessions, newest first. Internal failures only.
[[nodiscard]] Result<std::vector<SessionView>> ListSessions(const Deps& d, Attempt& at,
                                                            const session::Session& s);
// Ends the live session of this person with public handle `handle`; true when it was `s`
// itself. Refusals: ErrSessionNotFound.
[[nodiscard]] Result<bool> EndSession(const Deps& d, Attempt& at, const session::Session& s,
                                      std::string_view handle);
// Ends every other live session of this person; how many. Internal failures only.
[[nodiscard]] Result<std::int64_t> EndOtherSessions(const Deps& d, Attempt& at,
                                                    const session::Session& s);

struct PasskeyView {
  user::Store::Passkey passkey;
  std::optional<std::string_view> authenticator;  // from the AAGUID list, when listed
};
// Oldest first. Internal failures only.
[[nodiscard]] Result<std::vector<PasskeyView>> ListPasskeys(const Deps& d, Attempt& at,
                                                            const session::Session& s);
// A passkey's name as given: trimmed of white space, 1 to 64 characters of well-formed UTF-8
// without control characters (C0, DEL, C1). Refusal: ErrInvalidName.
[[nodiscard]] Result<std::string> PasskeyName(std::string_view raw);
// `id` is the credential id in unpadded base64url. Refusals: ErrInvalidName, ErrPasskeyNotFound.
[[nodiscard]] Result<PasskeyView> RenamePasskey(const Deps& d, Attempt& at,
                                                const session::Session& s, std::string_view id,
                                                std::string_view name);
// Options listing the account's passkeys as excluded. Refusals: ErrSignInTooOld.
[[nodiscard]] Result<Begun> BeginAddPasskey(const Deps& d, Attempt& at, const session::Session& s);
// `name` empty: no name. Refusals: ErrSignInTooOld, ErrInvalidName, ErrUnknownTransaction,
// ErrMalformedCredential, ErrCredentialRejected.
[[nodiscard]] Result<PasskeyView> FinishAddPasskey(const Deps& d, Attempt& at,
                                                   const session::Session& s,
                                                   std::string_view txnID,
                                                   std::string_view response,
                                                   std::optional<std::string> name);
// Refusals: ErrSignInTooOld, ErrPasskeyNotFound, ErrLastSignInMethod.
[[nodiscard]] Status RemovePasskey(const Deps& d, Attempt& at, const session::Session& s,
                                   std::string_view id);

struct AppBegun {
  std::string secret;     // base32, for typing in
  std::string qrDataURI;  // the same as a QR code image
};
// How an app is added beside the one in use, here and by a recovery link: a new secret waits,
// unconfirmed, until CheckWaitingApp accepts a code of it and answers it. `area` starts the log
// lines. Begin: internal failures only. Check: ErrNoSecret, the code budget's refusals,
// ErrInvalidCode. The secret is read and the code's failure reserved in one round trip (or, with
// `held`, the failure the step reserved already stands for it); once the caller has stored the
// app or given up, EndWaitingApp takes the failure back and, for a stored app, uses the code up
// as a sign-in would and drops the waiting secret, in one more.
struct WaitingApp {
  std::string secret;
  std::uint64_t step = 0;  // the time step of the code that confirmed it
  FailureHold hold;
};
[[nodiscard]] Result<AppBegun> BeginWaitingApp(const Deps& d, const user::User& u,
                                               std::string_view area);
[[nodiscard]] Result<WaitingApp> CheckWaitingApp(
    const Deps& d, Attempt& at, const user::User& u, std::string_view code, std::string_view area,
    const std::optional<FailureHold>& held = std::nullopt);
void EndWaitingApp(const Deps& d, const Attempt& at, const user::User& u, const WaitingApp& w,
                   bool stored, std::string_view area);

// A new app waits, unconfirmed, beside the one in use. Refusals: ErrSignInTooOld.
[[nodiscard]] Result<AppBegun> BeginApp(const Deps& d, Attempt& at, const session::Session& s);
// Confirms the waiting app with its first code; it replaces the one in use. The account's factors
// after it. Refusals: ErrSignInTooOld, ErrNoSecret, ErrRateLimited, ErrInvalidCode.
[[nodiscard]] Result<Enrolment> FinishApp(const Deps& d, Attempt& at, const session::Session& s,
                               std::string_view code);
// Refusals: ErrSignInTooOld, ErrNoApp, ErrLastSignInMethod.
[[nodiscard]] Status RemoveApp(const Deps& d, Attempt& at, const session::Session& s);

}  // namespace kivaro::account
