#pragma once
// The ceremony handlers and what they share. Private to this package: built once in Mount and
// shared read-only by every request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "audit/audit.hpp"
#include "authn/service.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "invite/store.hpp"
#include "logging/logger.hpp"
#include "postgres/pool.hpp"
#include "ratelimit/limiter.hpp"
#include "redis/client.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"

namespace kivaro::server {

struct authHandler {
  authn::Service authn;
  user::Store users;
  invite::Store invites;
  totp::Store totp;
  session::Store sessions;
  ratelimit::Limiter limiter;
  audit::Logger audit;
  config::Config cfg;
  logging::Logger log;
  // Remembers the time steps of TOTP codes already used to sign in, so each code works once.
  const redis::Client* rdb = nullptr;

  void registerBegin(http::Request& req, http::Response& res) const;
  void registerFinish(http::Request& req, http::Response& res) const;
  void loginBegin(http::Request& req, http::Response& res) const;
  void loginFinish(http::Request& req, http::Response& res) const;
  void totpSetupBegin(http::Request& req, http::Response& res) const;
  void totpSetupFinish(http::Request& req, http::Response& res) const;
  void totpLogin(http::Request& req, http::Response& res) const;

  // Charges one failed sign-in to the budget of this address and account.
  void recordLoginFailure(const http::Request& req, std::string_view email) const;

 private:
  void record(const http::Request& req, std::string_view typ, std::int64_t userID, bool ok,
              std::string detail) const;
  // Factors needed before an account is active: never below one.
  std::int64_t activationThreshold() const;
  // Checks the sign-in failure budget of this address and account before a secret is compared.
  // True when the request may go on; false when the 429 has been written, after the audit event
  // of type `auditType`. `area` prefixes the log lines ("login", "totp login").
  bool withinFailureBudget(const http::Request& req, http::Response& res, const user::User& u,
                           std::string_view auditType, std::string_view area) const;
  void chargeFailure(const http::Request& req, std::string_view email,
                     std::string_view area) const;
  // Continuing an account that exists but is not active needs the token of an invitation that
  // has not expired and names this account's address (used ones included: the first finish
  // consumes it). True to go on; false when the refusal has been written, after an audit event
  // of type `auditType` unless that is empty.
  bool continuesWithInvite(const http::Request& req, http::Response& res, const user::User& u,
                           std::string_view token, std::string_view auditType) const;
  // Begins a ceremony (`begin`) for `u` and its passkeys and saves its state under a new
  // transaction id, in `options` and `txnID`. `kind` ("register", "login") names the state's
  // kind and starts the log lines. The number of passkeys; nullopt when a 500 has been written.
  std::optional<std::size_t> beginCeremony(
      const http::Request& req, http::Response& res, const user::User& u, std::string_view kind,
      Result<authn::Ceremony> (authn::Service::*begin)(const authn::User&) const,
      boost::json::value& options, std::string& txnID) const;
  // Takes the state of transaction `txnID` of kind `kind` out of Redis, so that every later
  // outcome leaves it spent. nullopt when the refusal has been written, after an audit event of
  // type `auditType`.
  std::optional<authn::CeremonyState> takeCeremony(const http::Request& req, http::Response& res,
                                                   std::string_view kind, std::string_view txnID,
                                                   std::string_view auditType) const;
  // Once a factor is stored: consumes the invitation `inviteToken` (when given), counts the
  // account's factors and activates it when they reach the threshold. `totpJustVerified` counts
  // the TOTP factor without asking the database. `area` starts the log lines, and a role that
  // could not be granted is logged at `roleFailure`. nullopt when a 500 has been written.
  struct enrolment {
    std::int64_t enrolled;
    std::string_view status;
  };
  std::optional<enrolment> countAndActivate(const http::Request& req, http::Response& res,
                                            const user::User& u, std::string_view inviteToken,
                                            bool totpJustVerified, std::string_view area,
                                            logging::Level roleFailure) const;
};

// The per-address route limiter, or the identity when `limit` is zero or less.
http::Middleware perIPLimiter(const logging::Logger& log, const ratelimit::Limiter& limiter,
                              std::string prefix, std::int64_t limit,
                              std::chrono::milliseconds window);

// "login:finish:ip:" + client address + ":email:" + the account's stored e-mail.
std::string loginFinishBucket(const http::Request& req, std::string_view email);

// Creates the session row for `userID` and then sets the cookie. nullopt when a 500 has been
// written; a failed insert is logged as "<area>: session create failed".
std::optional<session::Session> issueSession(const http::Request& req, http::Response& res,
                                             const session::Store& sessions,
                                             const config::Config& cfg, const logging::Logger& log,
                                             std::int64_t userID, std::string_view area);

audit::Event auditEvent(const http::Request& req, std::string_view typ, std::int64_t userID,
                        bool ok, std::string detail);

// GET /whoami, behind the session middleware (with a SessionUsers loader) and the guard.
http::Handler whoami(user::Store users, logging::Logger log);

// GET /api/invite.
http::Handler inviteHandler(invite::Store invites);

// POST /debug/session, registered only in the development environment.
struct debugHandler {
  session::Store sessions;
  user::Store users;
  config::Config cfg;
  logging::Logger log;

  void createSession(http::Request& req, http::Response& res) const;
};

}  // namespace kivaro::server
