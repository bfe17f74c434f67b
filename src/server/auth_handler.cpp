#include "server/auth_handler.hpp"

#include "http/response.hpp"
#include "server/respond.hpp"
#include "session/cookie.hpp"

namespace kivaro::server {

namespace {
constexpr std::chrono::hours kFailureWindow{1};
}  // namespace

http::Middleware perIPLimiter(const logging::Logger& log, const ratelimit::Limiter& limiter,
                              std::string prefix, std::int64_t limit,
                              std::chrono::milliseconds window) {
  if (limit <= 0) return [](http::Handler next) { return next; };
  return limiter.Middleware(
      [prefix = std::move(prefix)](const http::Request& req) {
        return prefix + ":ip:" + clientIP(req);
      },
      limit, window, log);
}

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
  return cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
}

void authHandler::recordLoginFailure(const http::Request& req, std::string_view email) const {
  chargeFailure(req, email, "login");
}

void authHandler::chargeFailure(const http::Request& req, std::string_view email,
                                std::string_view area) const {
  if (cfg.RateLimit.LoginFinishPerHour <= 0) return;
  const std::string key = loginFinishBucket(req, email);
  if (auto ok = limiter.Record(req.ctx, key, kFailureWindow); !ok)
    log.Warn(std::string(area) + ": ratelimit record failed", {{"error", ok.error()}, {"key", key}});
}

bool authHandler::withinFailureBudget(const http::Request& req, http::Response& res,
                                      const user::User& u, std::string_view auditType,
                                      std::string_view area) const {
  const std::int64_t limit = cfg.RateLimit.LoginFinishPerHour;
  if (limit <= 0) return true;
  auto wait = limiter.Check(req.ctx, loginFinishBucket(req, u.Email), limit, kFailureWindow);
  if (!wait) {
    // Fail open: a Redis outage must not lock every user out.
    log.Warn(std::string(area) + ": ratelimit check failed (failing open)",
             {{"error", wait.error()}});
    return true;
  }
  if (wait->count() <= 0) return true;
  log.Info(std::string(area) + ": rate-limited", {{"user_id", u.ID}, {"retry_after", *wait}});
  record(req, auditType, u.ID, false, audit::DetailRateLimited(*wait));
  ratelimit::RespondLimited(res, *wait);
  return false;
}

bool authHandler::continuesWithInvite(const http::Request& req, http::Response& res,
                                      const user::User& u, std::string_view token,
                                      std::string_view auditType) const {
  if (token.empty()) {
    if (!auditType.empty())
      record(req, auditType, u.ID, false, std::string(audit::DetailNoInviteToken));
    http::PlainError(res, 403, "registration requires an invite");
    return false;
  }
  auto inv = invites.Get(req.ctx, token);
  if (!inv || timefmt::Now() > inv->ExpiresAt || user::NormalizeEmail(inv->Email) != u.Email) {
    if (!auditType.empty())
      record(req, auditType, u.ID, false, std::string(audit::DetailInvalidInvite));
    http::PlainError(res, 400, "invalid or expired invite");
    return false;
  }
  return true;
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
