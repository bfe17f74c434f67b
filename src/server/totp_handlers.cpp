// Enrolment of an authenticator app and sign-in with its codes.
#include <boost/json.hpp>
#include <optional>

#include "common/crypto.hpp"
#include "http/response.hpp"
#include "server/auth_handler.hpp"
#include "server/body.hpp"
#include "server/respond.hpp"
#include "totp/totp.hpp"
#include "user/unicode.hpp"

namespace kivaro::server {

namespace {

// Long enough to outlive every step a code is accepted in (the previous, current and next).
constexpr std::chrono::seconds kUsedStepTTL{90};

}  // namespace

void authHandler::totpSetupBegin(http::Request& req, http::Response& res) const {
  std::string email, username, inviteToken;
  if (!decodeBody(req, {{"email", &email}, {"username", &username}, {"invite_token", &inviteToken}}))
    return http::PlainError(res, 400, "invalid body");
  if (email.empty()) return http::PlainError(res, 400, "email is required");

  auto u = users.GetByEmail(req.ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) {
    if (inviteToken.empty()) return http::PlainError(res, 403, "registration requires an invite");
    auto inv = invites.Validate(req.ctx, inviteToken);
    if (!inv) return http::PlainError(res, 400, "invalid or expired invite");
    // The invitation decides who is registered; what the browser typed served only the look-up.
    if (auto valid = user::ValidateUsername(inv->Username); !valid)
      return http::PlainError(res, 400, valid.error().message());
    u = users.Create(req.ctx, user::NormalizeEmail(inv->Email), inv->Username);
    if (!u && u.error().is(user::ErrConflict))
      return http::PlainError(res, 409, "email or username already taken");
    if (!u) {
      log.Error("totp setup: create user failed", {{"error", u.error()}});
      return http::PlainError(res, 500, "internal server error");
    }
  } else if (!u) {
    log.Error("totp setup: get user failed", {{"error", u.error()}});
    return http::PlainError(res, 500, "internal server error");
  } else if (u->Status == user::StatusActive) {
    return http::PlainError(res, 409, "account already exists; use /login");
  } else if (!continuesWithInvite(req, res, *u, inviteToken, {})) {
    return;
  }

  auto gen = totp::GenerateSecret(u->Email, totp::Issuer);
  if (!gen) {
    log.Error("totp setup: generate secret failed", {{"error", gen.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  if (auto ok = totp.CreateOrUpdate(req.ctx, u->ID, gen->secret); !ok) {
    log.Error("totp setup: store secret failed", {{"error", ok.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  writeJSON(res, 200,
            boost::json::object{{"qr_data_uri", gen->qrDataURI},
                                {"secret", gen->secret},
                                {"user_id", u->ID}});
}

void authHandler::totpSetupFinish(http::Request& req, http::Response& res) const {
  std::string email, code, inviteToken;
  if (!decodeBody(req, {{"email", &email}, {"code", &code}, {"invite_token", &inviteToken}}))
    return http::PlainError(res, 400, "invalid body");
  if (email.empty() || code.empty())
    return http::PlainError(res, 400, "email and code are required");

  auto u = users.GetByEmail(req.ctx, email);
  if (!u) return http::PlainError(res, 404, "user not found");
  auto secret = totp.GetSecret(req.ctx, u->ID);
  if (!secret) return http::PlainError(res, 400, "no TOTP secret found; start setup first");

  // Guessing codes here would be as good as guessing them at sign-in, so the same budget applies.
  if (!withinFailureBudget(req, res, *u, audit::TypeRegisterFinish, "totp setup")) return;
  if (!totp::Validate(code, *secret)) {
    chargeFailure(req, u->Email, "totp setup");
    record(req, audit::TypeRegisterFinish, u->ID, false, std::string(audit::DetailTOTPCodeInvalid));
    return http::PlainError(res, 401, "invalid code");
  }

  if (auto ok = totp.MarkVerified(req.ctx, u->ID); !ok) {
    log.Error("totp setup: mark verified failed", {{"error", ok.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  const auto counted =
      countAndActivate(req, res, *u, inviteToken, true, "totp setup", logging::Level::Warn);
  if (!counted) return;
  const auto [enrolled, status] = *counted;
  record(req, audit::TypeRegisterFinish, u->ID, true, audit::DetailTOTPVerified(enrolled, status));
  writeJSON(res, 200,
            boost::json::object{{"enrolled_count", enrolled},
                                {"status", status},
                                {"user_id", u->ID}});
}

void authHandler::totpLogin(http::Request& req, http::Response& res) const {
  std::string email, code;
  if (!decodeBody(req, {{"email", &email}, {"code", &code}}))
    return http::PlainError(res, 400, "invalid body");
  if (email.empty() || code.empty())
    return http::PlainError(res, 400, "email and code are required");

  auto u = users.GetByEmail(req.ctx, email);
  if (!u) return http::PlainError(res, 401, "invalid credentials");
  if (u->Status != user::StatusActive)
    return http::PlainError(res, 403, "account registration incomplete");
  auto secret = totp.GetSecret(req.ctx, u->ID);
  auto verified = totp.HasVerified(req.ctx, u->ID);
  if (!secret || !verified || !*verified) return http::PlainError(res, 401, "invalid credentials");

  if (!withinFailureBudget(req, res, *u, audit::TypeLoginFinish, "totp login")) return;
  auto step = totp::MatchCounter(
      code, *secret, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (step) {
    // A code signs in once: whoever watched it being typed cannot use it in the same window.
    const std::string key = "totp:used:" + std::to_string(u->ID) + ":" + std::to_string(*step);
    auto fresh = rdb->SetNX(key, "1", kUsedStepTTL);
    if (!fresh)
      log.Warn("totp login: replay check failed (failing open)", {{"error", fresh.error()}});
    else if (!*fresh)
      step.reset();
  }
  if (!step) {
    chargeFailure(req, u->Email, "totp login");
    record(req, audit::TypeLoginFinish, u->ID, false, std::string(audit::DetailTOTPCodeInvalid));
    return http::PlainError(res, 401, "invalid code");
  }

  if (auto ok = users.UpdateLastLogin(req.ctx, u->ID); !ok)
    log.Warn("totp login: update last_login_at failed", {{"error", ok.error()}});
  const auto issued = issueSession(req, res, sessions, cfg, log, u->ID, "totp login");
  if (!issued) return;
  const std::string& sessionID = issued->ID;
  record(req, audit::TypeLoginFinish, u->ID, true, std::string(audit::DetailTOTPLoginSuccess));
  writeJSON(res, 200,
            boost::json::object{{"session_id", sessionID},
                                {"user_id", u->ID},
                                {"username", u->Username}});
}

}  // namespace kivaro::server
