/*
 * Builds the handlers that turn a JSON body into an account operation and its result into an
 * answer. Each one makes an attempt from the request, prepares a Refuse with the audit type of its
 * step, decodes the body, rejects empty required fields and calls the account function. Failures
 * leave through that Refuse, while success is written directly. Finish and login raise the success
 * tally only after the account call has returned a result; begin raises none here.
 */
#include "server/totp_handlers.hpp"

#include <boost/json.hpp>

#include "account/enrol.hpp"
#include "account/signin.hpp"
#include "server/body.hpp"
#include "server/client.hpp"
#include "server/json.hpp"
#include "server/refusals.hpp"
#include "server/signed_in.hpp"

namespace kivaro::server {

namespace {
constexpr auto kCode = account::Method::Code;
}  // namespace

// The lambda holds its own shared_ptr, so the dependencies live as long as the handler does.
http::Handler totpSetupBegin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeRegisterBegin};
    // The name is read only to check the body: the invitation decides who is registered.
    std::string email, username, inviteToken;
    if (!decodeBody(req, {{"email", &email}, {"username", &username}, {"invite_token", &inviteToken}}))
      return refused(ErrInvalidBody);
    if (email.empty()) return refused(ErrEmailRequired);
    auto out = account::BeginCodeEnrolment(*d, at, email, inviteToken);
    if (!out) return refused(out.error());
    writeJSON(res, 200,
              boost::json::object{{"qr_data_uri", out->qrDataURI},
                                  {"secret", out->secret},
                                  {"user_id", out->userID}});
  };
}

http::Handler totpSetupFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeRegisterFinish};
    std::string email, code, inviteToken;
    if (!decodeBody(req, {{"email", &email}, {"code", &code}, {"invite_token", &inviteToken}}))
      return refused(ErrInvalidBody);
    // An empty invitation passes this check and is handed on; FinishCodeEnrolment decides what it
    // means.
    if (email.empty() || code.empty()) return refused(ErrCodeFieldsRequired);
    auto out = account::FinishCodeEnrolment(*d, at, email, code, inviteToken);
    if (!out) return refused(out.error());
    d->tally.Registration(kCode, account::Outcome::Ok);
    writeJSON(res, 200,
              boost::json::object{{"enrolled_count", out->enrolment.enrolled},
                                  {"status", out->enrolment.status},
                                  {"user_id", out->userID}});
  };
}

http::Handler totpLogin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeLoginFinish};
    std::string email, code;
    if (!decodeBody(req, {{"email", &email}, {"code", &code}})) return refused(ErrInvalidBody);
    if (email.empty() || code.empty()) return refused(ErrCodeFieldsRequired);
    // Filled in before the sign-in call, which receives it through the attempt. It stays empty
    // when the request has no validly signed cookie.
    at.carriedSession = carriedSession(req, d->cfg);
    auto out = account::SignInWithCode(*d, at, email, code);
    if (!out) return refused(out.error());
    d->tally.SignIn(kCode, account::Outcome::Ok);
    writeSignedIn(res, *out, d->cfg);
  };
}

}  // namespace kivaro::server
