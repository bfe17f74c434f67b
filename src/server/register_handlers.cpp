// Passkey registration: an invited person enrols passkeys until the account is active.
#include <boost/json.hpp>

#include "common/encoding.hpp"
#include "http/response.hpp"
#include "server/auth_handler.hpp"
#include "server/body.hpp"
#include "server/respond.hpp"
#include "server/webauthn_user.hpp"

namespace kivaro::server {

namespace {
constexpr std::string_view kRegister = "register";
}  // namespace

void authHandler::registerBegin(http::Request& req, http::Response& res) const {
  std::string email, username, inviteToken;
  if (!decodeBody(req, {{"email", &email}, {"username", &username}, {"invite_token", &inviteToken}}))
    return http::PlainError(res, 400, "invalid body");
  if (email.empty()) return http::PlainError(res, 400, "email is required");

  const auto begin = audit::TypeRegisterBegin;
  auto u = users.GetByEmail(req.ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) {
    if (inviteToken.empty()) {
      record(req, begin, 0, false, std::string(audit::DetailNoInviteToken));
      return http::PlainError(res, 403, "registration requires an invite");
    }
    auto inv = invites.Validate(req.ctx, inviteToken);
    if (!inv) {
      record(req, begin, 0, false, std::string(audit::DetailInvalidInvite));
      return http::PlainError(res, 400, "invalid or expired invite");
    }
    // The invitation decides who is registered; what the browser typed served only the look-up.
    if (auto valid = user::ValidateUsername(inv->Username); !valid)
      return http::PlainError(res, 400, valid.error().message());
    u = users.Create(req.ctx, user::NormalizeEmail(inv->Email), inv->Username);
    if (!u && u.error().is(user::ErrConflict)) {
      record(req, begin, 0, false, std::string(audit::DetailEmailOrUsernameTaken));
      return http::PlainError(res, 409, "email or username already taken");
    }
    if (!u) {
      log.Error("register: create user failed", {{"error", u.error()}});
      return http::PlainError(res, 500, "internal server error");
    }
    record(req, begin, u->ID, true, std::string(audit::DetailNewUserCreated));
  } else if (!u) {
    log.Error("register: get user failed", {{"error", u.error()}});
    return http::PlainError(res, 500, "internal server error");
  } else if (u->Status == user::StatusActive) {
    record(req, begin, u->ID, false, std::string(audit::DetailAccountAlreadyActive));
    return http::PlainError(res, 409, "account already exists; use /auth/webauthn/login");
  } else {
    if (!continuesWithInvite(req, res, *u, inviteToken, begin)) return;
    record(req, begin, u->ID, true, std::string(audit::DetailAddingCredentialToPending));
  }

  boost::json::value options;
  std::string txnID;
  const auto enrolled =
      beginCeremony(req, res, *u, kRegister, &authn::Service::BeginRegistration, options, txnID);
  if (!enrolled) return;
  writeJSON(res, 200,
            boost::json::object{{"enrolled_count", *enrolled},
                                {"options", std::move(options)},
                                {"txn_id", txnID},
                                {"user_id", u->ID}});
}

void authHandler::registerFinish(http::Request& req, http::Response& res) const {
  std::string txnID, inviteToken;
  std::optional<std::string> response;
  if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}, {"invite_token", &inviteToken}}))
    return http::PlainError(res, 400, "invalid body");
  if (txnID.empty() || !response)
    return http::PlainError(res, 400, "txn_id and response are required");

  const auto finish = audit::TypeRegisterFinish;
  const auto state = takeCeremony(req, res, kRegister, txnID, finish);
  if (!state) return;
  auto u = users.GetByHandle(req.ctx, state->UserID);
  if (!u) {
    log.Error("register: user lookup by handle failed", {{"error", u.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  auto creds = users.ListCredentials(req.ctx, u->ID);
  if (!creds) {
    log.Error("register: list credentials failed", {{"error", creds.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  auto parsed = authn::ParseRegistrationResponse(*response);
  if (!parsed) return http::PlainError(res, 400, "invalid credential response");
  auto cred = authn.FinishRegistration(webAuthnUser(*u, *creds), *state, *parsed);
  if (!cred) {
    log.Warn("register: credential verification failed",
             {{"error", cred.error()}, {"user_id", u->ID}});
    record(req, finish, u->ID, false, std::string(audit::DetailCredentialVerificationFailed));
    return http::PlainError(res, 400, "credential verification failed");
  }
  if (auto ok = users.AddCredential(req.ctx, u->ID, storedCredential(*cred)); !ok) {
    log.Error("register: store credential failed", {{"error", ok.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  const auto counted =
      countAndActivate(req, res, *u, inviteToken, false, "register", logging::Level::Error);
  if (!counted) return;
  const auto [enrolled, status] = *counted;
  log.Info("register: credential stored", {{"user_id", u->ID},
                                           {"credential_id", encoding::HexEncode(cred->ID)},
                                           {"enrolled_count", enrolled},
                                           {"status", status}});
  record(req, finish, u->ID, true, audit::DetailCredentialStored(enrolled, status));
  writeJSON(res, 200,
            boost::json::object{{"enrolled_count", enrolled},
                                {"session_issued", false},
                                {"status", status},
                                {"user_id", u->ID}});
}

}  // namespace kivaro::server
