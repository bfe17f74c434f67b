/*
 * Backs the passkey and TOTP handlers with the steps they share: failure limits, invitation
 * checks, ceremony state, activation and session creation. A ceremony starts in beginCeremony,
 * which stores its state under a transaction id, and takeCeremony later looks that state up by the
 * same kind and id. Once a factor is stored, countAndActivate decides whether the account becomes
 * active, and issueSession writes the session row and then the cookie. Helpers that take a
 * response and return false or nullopt have already answered the request, so their caller must
 * stop there without writing again.
 */
#include "server/auth_handler.hpp"

#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/respond.hpp"
#include "server/webauthn_user.hpp"
#include "session/cookie.hpp"

namespace kivaro::server {

namespace {
// Used both to record failures and to check them, so the two always look at the same span of time.
constexpr std::chrono::hours kFailureWindow{1};
}  // namespace

http::Middleware perIPLimiter(const logging::Logger& log, const ratelimit::Limiter& limiter,
                              std::string prefix, std::int64_t limit,
                              std::chrono::milliseconds window) {
  // A limit of zero or less turns limiting off: the handler comes back unwrapped and the limiter
  // is not touched.
  if (limit <= 0) return [](http::Handler next) { return next; };
  // The key function owns its prefix because it runs on later requests, after this call has
  // returned. With the prefix "login" the key is "login:ip:" followed by the client address.
  return limiter.Middleware(
      [prefix = std::move(prefix)](const http::Request& req) {
        return prefix + ":ip:" + clientIP(req);
      },
      limit, window, log);
}

// chargeFailure writes to this key and withinFailureBudget reads it using u.Email. A caller that
// charges a differently spelled address would fill a bucket that the check does not look at.
std::string loginFinishBucket(const http::Request& req, std::string_view email) {
  return "login:finish:ip:" + clientIP(req) + ":email:" + std::string(email);
}

audit::Event auditEvent(const http::Request& req, std::string_view typ, std::int64_t userID,
                        bool ok, std::string detail) {
  return audit::Event{.UserID = userID,
                      .Type = std::string(typ),
                      .OK = ok,
                      .Detail = std::move(detail),
                      .IP = clientIP(req),
                      .UserAgent = std::string(req.headers.Get("User-Agent"))};
}

void authHandler::record(const http::Request& req, std::string_view typ, std::int64_t userID,
                         bool ok, std::string detail) const {
  audit.Record(auditEvent(req, typ, userID, ok, std::move(detail)));
}

std::int64_t authHandler::activationThreshold() const {
  // Settings of 0 or -3 both give 1, while 2 stays 2. Without the floor, countAndActivate would
  // activate an account that has no factor at all.
  return cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
}

void authHandler::recordLoginFailure(const http::Request& req, std::string_view email) const {
  chargeFailure(req, email, "login");
}

void authHandler::chargeFailure(const http::Request& req, std::string_view email,
                                std::string_view area) const {
  // The same test as in withinFailureBudget, so nothing is recorded while the limit is off.
  if (cfg.RateLimit.LoginFinishPerHour <= 0) return;
  const std::string key = loginFinishBucket(req, email);
  // A failed write is only logged; the caller is not told and its response does not change.
  if (auto ok = limiter.Record(req.ctx, key, kFailureWindow); !ok)
    log.Warn(std::string(area) + ": ratelimit record failed", {{"error", ok.error()}, {"key", key}});
}

bool authHandler::withinFailureBudget(const http::Request& req, http::Response& res,
                                      const user::User& u, std::string_view auditType,
                                      std::string_view area) const {
  const std::int64_t limit = cfg.RateLimit.LoginFinishPerHour;
  if (limit <= 0) return true;
  // The result is either an error or the time left to wait. This call passes the limit but charges
  // nothing itself; failures are added through chargeFailure.
  auto wait = limiter.Check(req.ctx, loginFinishBucket(req, u.Email), limit, kFailureWindow);
  if (!wait) {
    // Fail open: a Redis outage must not lock every user out.
    log.Warn(std::string(area) + ": ratelimit check failed (failing open)",
             {{"error", wait.error()}});
    return true;
  }
  // Zero or a negative wait means the budget still has room.
  if (wait->count() <= 0) return true;
  log.Info(std::string(area) + ": rate-limited", {{"user_id", u.ID}, {"retry_after", *wait}});
  record(req, auditType, u.ID, false, audit::DetailRateLimited(*wait));
  ratelimit::RespondLimited(res, *wait);
  return false;
}

bool authHandler::continuesWithInvite(const http::Request& req, http::Response& res,
                                      const user::User& u, std::string_view token,
                                      std::string_view auditType) const {
  // A missing token gets 403, whereas a token that was sent but does not hold up gets 400 below.
  if (token.empty()) {
    if (!auditType.empty())
      record(req, auditType, u.ID, false, std::string(audit::DetailNoInviteToken));
    http::PlainError(res, 403, "registration requires an invite");
    return false;
  }
  auto inv = invites.Get(req.ctx, token);
  // The lookup must be tested first, since the other two conditions dereference its result. An
  // invitation is still good at the exact instant of ExpiresAt. Only the invitation's address is
  // normalized here, so the comparison relies on u.Email being stored in normalized form. All
  // three refusals give the same answer, which does not reveal the one that applied.
  if (!inv || timefmt::Now() > inv->ExpiresAt || user::NormalizeEmail(inv->Email) != u.Email) {
    if (!auditType.empty())
      record(req, auditType, u.ID, false, std::string(audit::DetailInvalidInvite));
    http::PlainError(res, 400, "invalid or expired invite");
    return false;
  }
  return true;
}

std::optional<std::size_t> authHandler::beginCeremony(
    const http::Request& req, http::Response& res, const user::User& u, std::string_view kind,
    Result<authn::Ceremony> (authn::Service::*begin)(const authn::User&) const,
    boost::json::value& options, std::string& txnID) const {
  const std::string area(kind);
  auto creds = users.ListCredentials(req.ctx, u.ID);
  if (!creds) {
    log.Error(area + ": list credentials failed", {{"error", creds.error()}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  auto ceremony = (authn.*begin)(webAuthnUser(u, *creds));
  boost::json::error_code ec;
  // Parsing with an error code reports malformed options through ec instead of throwing, so both
  // kinds of failure end in the single branch below.
  if (ceremony) options = boost::json::parse(ceremony->Options, ec);
  if (!ceremony || ec) {
    log.Error(area + ": begin failed",
              {{"error", ceremony ? "options: " + ec.message() : ceremony.error().message()}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  auto id = authn::NewTxnID();
  if (!id) {
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  // The state is saved before txnID is assigned, so a caller never receives an id without stored
  // state. By now options is already filled, so it should be used only when the result has a
  // value.
  if (auto ok = authn.Challenges.Put(req.ctx, kind, *id, ceremony->State); !ok) {
    log.Error(area + ": save challenge failed", {{"error", ok.error()}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  txnID = std::move(*id);
  // Zero passkeys is a success and differs from nullopt.
  return creds->size();
}

std::optional<authn::CeremonyState> authHandler::takeCeremony(const http::Request& req,
                                                              http::Response& res,
                                                              std::string_view kind,
                                                              std::string_view txnID,
                                                              std::string_view auditType) const {
  auto state = authn.Challenges.Get(req.ctx, kind, txnID);
  if (!state) {
    // The event carries user id 0 because no account has been established without the ceremony
    // state.
    record(req, auditType, 0, false, std::string(audit::DetailTxnExpiredOrUnknown));
    http::PlainError(res, 400, "transaction expired or unknown");
    return std::nullopt;
  }
  return std::move(*state);
}

std::optional<authHandler::enrolment> authHandler::countAndActivate(
    const http::Request& req, http::Response& res, const user::User& u,
    std::string_view inviteToken, bool totpJustVerified, std::string_view area,
    logging::Level roleFailure) const {
  const std::string prefix(area);
  // A failure here is only a warning, because the factor is already stored and the remaining steps
  // can still go on.
  if (!inviteToken.empty()) {
    if (auto ok = invites.Consume(req.ctx, inviteToken); !ok)
      log.Warn(prefix + ": consume invite failed", {{"error", ok.error()}});
  }
  auto passkeys = users.CountCredentials(req.ctx, u.ID);
  if (!passkeys) {
    log.Error(prefix + ": count credentials failed", {{"error", passkeys.error()}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  bool hasTOTP = totpJustVerified;
  if (!hasTOTP) {
    // A missing or unreadable TOTP row simply adds no factor.
    auto verified = totp.HasVerified(req.ctx, u.ID);
    hasTOTP = verified && *verified;
  }
  // Every passkey counts, but TOTP adds at most one. With a threshold of 2, one passkey alone
  // stays pending, while one passkey plus verified TOTP makes 2 and activates the account. Below
  // the threshold the stored status is not written.
  enrolment out{.enrolled = *passkeys + (hasTOTP ? 1 : 0), .status = user::StatusPending};
  if (out.enrolled >= activationThreshold()) {
    if (auto ok = users.SetStatus(req.ctx, u.ID, user::StatusActive); !ok) {
      log.Error(prefix + ": set status failed", {{"error", ok.error()}});
      http::PlainError(res, 500, "internal server error");
      return std::nullopt;
    }
    // The status is already set by now, so a failed role grant is logged and the result still
    // reports the account as active.
    if (auto ok = users.AssignRole(req.ctx, u.ID, "player"); !ok)
      log.Log(roleFailure, prefix + ": assign player role failed", {{"error", ok.error()}});
    out.status = user::StatusActive;
  }
  return out;
}

std::optional<session::Session> issueSession(const http::Request& req, http::Response& res,
                                             const session::Store& sessions,
                                             const config::Config& cfg, const logging::Logger& log,
                                             std::int64_t userID, std::string_view area) {
  auto id = session::GenerateID();
  if (!id) {
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  // Read once, so that the expiry is exactly SessionTTL after the creation time.
  const auto now = timefmt::Now();
  session::Session s{.ID = *id,
                     .UserID = userID,
                     .CreatedAt = now,
                     .ExpiresAt = now + cfg.SessionTTL,
                     .IP = clientIP(req),
                     .UserAgent = std::string(req.headers.Get("User-Agent")),
                     .Revoked = false};
  if (auto ok = sessions.Create(req.ctx, s); !ok) {
    log.Error(std::string(area) + ": session create failed", {{"error", ok.error()}});
    http::PlainError(res, 500, "internal server error");
    return std::nullopt;
  }
  // Only once the row exists: a cookie must never name a session that was not stored.
  session::SetCookie(res, s.ID, cfg.SessionHMACKey, s.ExpiresAt, cfg.CookieSecure());
  return s;
}

}  // namespace kivaro::server
