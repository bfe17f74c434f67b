// Passkey sign-in: an assertion ceremony that ends in a session.
#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/auth_handler.hpp"
#include "server/body.hpp"
#include "server/respond.hpp"
#include "server/webauthn_user.hpp"

namespace kivaro::server {

namespace {
constexpr std::string_view kLogin = "login";
}  // namespace

void authHandler::loginBegin(http::Request& req, http::Response& res) const {
  std::string email;
  if (!decodeBody(req, {{"email", &email}})) return http::PlainError(res, 400, "invalid body");
  if (email.empty()) return http::PlainError(res, 400, "email is required");

  auto u = users.GetByEmail(req.ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) {
    // Looks like a real begin, so the answer does not tell which addresses have accounts; the id
    // is stored nowhere and the finish fails as an unknown transaction.
    auto txnID = authn::NewTxnID();
    if (!txnID) return http::PlainError(res, 500, "internal server error");
    return writeJSON(res, 200,
                     boost::json::object{{"options", boost::json::object{{"publicKey",
                                                                          boost::json::object{}}}},
                                         {"txn_id", *txnID}});
  }
  if (!u) {
    log.Error("login: get user failed", {{"error", u.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  if (u->Status != user::StatusActive) {
    record(req, audit::TypeLoginBegin, u->ID, false, std::string(audit::DetailAccountPending));
    return http::PlainError(res, 403, "account registration incomplete; add another authenticator");
  }
  boost::json::value options;
  std::string txnID;
  if (!beginCeremony(req, res, *u, kLogin, &authn::Service::BeginLogin, options, txnID)) return;
  record(req, audit::TypeLoginBegin, u->ID, true, std::string(audit::DetailChallengeIssued));
  writeJSON(res, 200, boost::json::object{{"options", std::move(options)}, {"txn_id", txnID}});
}

void authHandler::loginFinish(http::Request& req, http::Response& res) const {
  std::string txnID;
  std::optional<std::string> response;
  if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}}))
    return http::PlainError(res, 400, "invalid body");
  if (txnID.empty() || !response)
    return http::PlainError(res, 400, "txn_id and response are required");

  const auto finish = audit::TypeLoginFinish;
  const auto state = takeCeremony(req, res, kLogin, txnID, finish);
  if (!state) return;
  auto u = users.GetByHandle(req.ctx, state->UserID);
  if (!u) {
    log.Warn("login: user lookup by handle failed", {{"error", u.error()}});
    record(req, finish, 0, false, std::string(audit::DetailUserHandleNotFound));
    return http::PlainError(res, 401, "login failed");
  }
  // Before the assertion is even parsed: a spent budget must not become a signature oracle.
  if (!withinFailureBudget(req, res, *u, finish, "login")) return;
  auto creds = users.ListCredentials(req.ctx, u->ID);
  if (!creds) {
    log.Error("login: list credentials failed", {{"error", creds.error()}});
    return http::PlainError(res, 500, "internal server error");
  }
  auto parsed = authn::ParseAssertionResponse(*response);
  if (!parsed) {
    recordLoginFailure(req, u->Email);
    record(req, finish, u->ID, false, std::string(audit::DetailMalformedAssertion));
    return http::PlainError(res, 400, "invalid assertion response");
  }
  auto verified = authn.FinishLogin(webAuthnUser(*u, *creds), *state, *parsed);
  if (!verified) {
    log.Warn("login: assertion verification failed",
             {{"error", verified.error()}, {"user_id", u->ID}});
    recordLoginFailure(req, u->Email);
    record(req, finish, u->ID, false, std::string(audit::DetailAssertionVerificationFailed));
    return http::PlainError(res, 401, "login failed");
  }
  // The counter rule lives in the service: a counter that did not advance keeps the stored one.
  if (auto ok = users.UpdateCredential(req.ctx, u->ID, storedCredential(verified->Credential)); !ok)
    log.Error("login: update credential failed", {{"error", ok.error()}});
  if (auto ok = users.UpdateLastLogin(req.ctx, u->ID); !ok)
    log.Warn("login: update last_login_at failed", {{"error", ok.error()}});

  const auto issued = issueSession(req, res, sessions, cfg, log, u->ID, "login");
  if (!issued) return;
  const std::string& sessionID = issued->ID;
  log.Info("login: success", {{"user_id", u->ID}, {"session_id", sessionID}});
  record(req, finish, u->ID, true, std::string(audit::DetailSessionIssued));
  writeJSON(res, 200,
            boost::json::object{{"session_id", sessionID},
                                {"user_id", u->ID},
                                {"username", u->Username}});
}

}  // namespace kivaro::server
