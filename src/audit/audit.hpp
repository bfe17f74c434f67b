#pragma once
// The audit trail of sign-in and registration ceremonies: write-only and best effort. A lost
// event is logged and never changes the answer to the request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "postgres/pool.hpp"

namespace kivaro::audit {

struct Event {
  std::int64_t UserID = 0;  // 0 when no user is known; stored as NULL
  std::string Type{};
  bool OK = false;
  std::string Detail{};
  std::string IP{};
  std::string UserAgent{};  // empty when the request had none
};

// Event types. Readers of the table rely on these texts exactly.
inline constexpr std::string_view TypeRegisterBegin = "register_begin";
inline constexpr std::string_view TypeRegisterFinish = "register_finish";
inline constexpr std::string_view TypeLoginBegin = "login_begin";
inline constexpr std::string_view TypeLoginFinish = "login_finish";
// A signed-in person managing their own account.
inline constexpr std::string_view TypeLogout = "logout";
inline constexpr std::string_view TypeSessionRevoke = "session_revoke";
inline constexpr std::string_view TypePasskeyAdd = "passkey_add";
inline constexpr std::string_view TypePasskeyRename = "passkey_rename";
inline constexpr std::string_view TypePasskeyRemove = "passkey_remove";
inline constexpr std::string_view TypeTOTPAdd = "totp_add";
inline constexpr std::string_view TypeTOTPRemove = "totp_remove";
// A recovery link used up: a sign-in method added to an existing account, its sessions ended.
inline constexpr std::string_view TypeRecoveryFinish = "recovery_finish";

// Fixed details.
inline constexpr std::string_view DetailNoInviteToken = "no invite token";
inline constexpr std::string_view DetailInvalidInvite = "invalid invite";
inline constexpr std::string_view DetailEmailOrUsernameTaken = "email or username taken";
inline constexpr std::string_view DetailNewUserCreated = "new user created";
inline constexpr std::string_view DetailAccountAlreadyActive = "account already active";
inline constexpr std::string_view DetailAddingCredentialToPending =
    "adding credential to pending account";
inline constexpr std::string_view DetailTxnExpiredOrUnknown = "txn expired or unknown";
inline constexpr std::string_view DetailCredentialVerificationFailed =
    "credential verification failed";
inline constexpr std::string_view DetailTOTPCodeInvalid = "totp code invalid";
// The wrong code that locked the account's code sign-in, recorded once beside its own event.
inline constexpr std::string_view DetailCodeSignInLocked = "code sign-in locked";
inline constexpr std::string_view DetailAccountPending = "account pending";
inline constexpr std::string_view DetailAccountDisabled = "account disabled";
inline constexpr std::string_view DetailRecoveryLink = "recovery link";
inline constexpr std::string_view DetailChallengeIssued = "challenge issued";
inline constexpr std::string_view DetailUserHandleNotFound = "user handle not found";
inline constexpr std::string_view DetailMalformedAssertion = "malformed assertion response";
inline constexpr std::string_view DetailAssertionVerificationFailed =
    "assertion verification failed";
inline constexpr std::string_view DetailSessionIssued = "session issued";
inline constexpr std::string_view DetailTOTPLoginSuccess = "totp login success";
inline constexpr std::string_view DetailSignedOut = "signed out";
inline constexpr std::string_view DetailPasskeyAdded = "passkey added";
inline constexpr std::string_view DetailPasskeyRenamed = "passkey renamed";
inline constexpr std::string_view DetailPasskeyRemoved = "passkey removed";
inline constexpr std::string_view DetailTOTPSetUp = "authenticator app set up";
inline constexpr std::string_view DetailTOTPReplaced = "authenticator app replaced";
inline constexpr std::string_view DetailTOTPRemoved = "authenticator app removed";
inline constexpr std::string_view DetailSignInNotRecent = "sign-in not recent";
inline constexpr std::string_view DetailSessionNotFound = "session not found";
inline constexpr std::string_view DetailPasskeyNotFound = "passkey not found";
inline constexpr std::string_view DetailInvalidName = "invalid name";
inline constexpr std::string_view DetailLastSignInMethod = "last sign-in method";
inline constexpr std::string_view DetailNoApp = "no authenticator app";
// A passkey sign-in begun without an address.
inline constexpr std::string_view DetailDiscoverable = "discoverable";
inline constexpr std::string_view DetailUnknownCredential = "unknown credential";

// Details with values: the enrolled factor count after the step and "active" or "pending".
std::string DetailCredentialStored(std::int64_t enrolled, std::string_view status);
std::string DetailTOTPVerified(std::int64_t enrolled, std::string_view status);
// "rate-limited; retry after 59m12s": the wait in whole seconds, largest unit first and the
// smaller units down to seconds always present ("1h0m0s", "12s"); a wait below 1s reads "0s".
std::string DetailRateLimited(std::chrono::seconds retryAfter);
// "account rate-limited; retry after 59m12s": the account's code budget across every address.
std::string DetailAccountRateLimited(std::chrono::seconds retryAfter);
std::string formatDuration(std::chrono::seconds d);
// Whether a detail is one of those above, for a reader that tells events apart by it.
bool IsTOTPVerified(std::string_view detail);
bool IsRateLimited(std::string_view detail);  // either kind of budget
// A sign-in's `detail` with "; counter went back: stored 5, got 3" after it: the passkey's
// signature counter was below the one stored, as a cloned authenticator's would be.
std::string DetailCounterWentBack(std::string_view detail, std::uint32_t stored,
                                  std::uint32_t got);

inline constexpr std::chrono::seconds writeTimeout{3};

// Shared by all handlers; the pool and logger must outlive it.
class Logger {
 public:
  // `lost` counts the events that could not be written. Copies share one queue of writes.
  Logger(const postgres::Pool& pool, const logging::Logger& log, metrics::Counter lost = {});

  // Writes synchronously under its own deadline, independent of the request: the event
  // survives a client that hangs up, and a slow database delays the answer by at most
  // writeTimeout. A failure is logged as a warning and goes no further. Events recorded while
  // another write is under way go together in the next one (one round trip, one commit); one
  // the database refuses costs only itself.
  void Record(const Event& ev) const;
  // The event's insert, for a use case that writes it in the same transaction as the rows it
  // describes; such an event stands or falls with them, and Failed reports its failure as
  // Record would.
  static postgres::Statement Statement(const Event& ev);
  // The same for the account `emailKey` names (user::Store::EmailKey), in place of ev.UserID: for
  // an event written in the same transaction as the account's creation, before its id is known.
  static postgres::Statement StatementByEmail(const Event& ev, std::string_view emailKey);
  void Failed(const Event& ev, const Error& e) const;

  // When an event written with a change is stored: only when the change touched a row, or in
  // any case with the number of rows it touched as its detail (the event's own detail unused).
  enum class When { Changed, Counting };
  // A statement made up at run time, owning its text.
  struct Composed {
    std::string sql;
    std::vector<postgres::Param> params;
  };
  // `change` (one INSERT, UPDATE or DELETE ending in RETURNING) and the event in one statement,
  // so that the database decides whether the change happened and the event is never stored
  // without it, nor it without the event. Answers the change's own rows, so the change's reader
  // reads them as it would the change's alone.
  static Composed Along(const postgres::Statement& change, const Event& ev, When when);

 private:
  struct Queue;
  struct Waiter;
  // Writes `group` together (each alone again if that fails) and marks every one done.
  void write(const std::vector<Waiter*>& group) const;

  const postgres::Pool* pool_;
  const logging::Logger* log_;
  metrics::Counter lost_;
  std::shared_ptr<Queue> queue_;
};

inline Logger NewLogger(const postgres::Pool& pool, const logging::Logger& log,
                        metrics::Counter lost = {}) {
  return Logger(pool, log, lost);
}

}  // namespace kivaro::audit
