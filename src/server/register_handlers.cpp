/*
 * Serves the two HTTP steps of passkey registration: begin answers with creation options and a
 * transaction ID, and finish takes that ID back with the authenticator's response. Each handler
 * makes an attempt for the request, binds it to a Refuse for its failures, checks the body, calls
 * the account use case and writes JSON. Use case and Refuse share the one attempt, which is how
 * the user ID found on the way reaches a refusal's audit row.
 */
#include "server/register_handlers.hpp"

#include <boost/json.hpp>

#include "account/enrol.hpp"
#include "server/body.hpp"
#include "server/client.hpp"
#include "server/json.hpp"
#include "server/refusals.hpp"

namespace kivaro::server {

namespace {
constexpr auto kPasskey = account::Method::Passkey;
}  // namespace

http::Handler registerBegin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    // Holds `at` by reference, so what the use case sets in it later is seen when a refusal is
    // written.
    const Refuse refused{res, kPasskey, *d, at, audit::TypeRegisterBegin};
    // The name is read only to check the body: the invitation decides who is registered.
    std::string email, username, inviteToken;
    if (!decodeBody(req, {{"email", &email}, {"username", &username}, {"invite_token", &inviteToken}}))
      return refused(ErrInvalidBody);
    if (email.empty()) return refused(ErrEmailRequired);
    auto out = account::BeginPasskeyEnrolment(*d, at, email, inviteToken);
    if (!out) return refused(out.error());
    writeJSON(res, 200,
              boost::json::object{{"enrolled_count", out->ceremony.passkeys},
                                  {"options", std::move(out->ceremony.options)},
                                  {"txn_id", out->ceremony.txnID},
                                  {"user_id", out->userID}});
  };
}

http::Handler registerFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypeRegisterFinish};
    std::string txnID, inviteToken;
    // Optional, so that a missing member can be told from one that is present.
    std::optional<std::string> response;
    if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}, {"invite_token", &inviteToken}}))
      return refused(ErrInvalidBody);
    if (txnID.empty() || !response) return refused(ErrCeremonyFieldsRequired);
    auto out = account::FinishPasskeyEnrolment(*d, at, txnID, *response, inviteToken);
    if (!out) return refused(out.error());
    // Counts success alone; refuse has counted the finishes that left earlier, so a request is
    // counted once.
    d->tally.Registration(kPasskey, account::Outcome::Ok);
    writeJSON(res, 200,
              boost::json::object{{"enrolled_count", out->enrolment.enrolled},
                                  {"session_issued", false},
                                  {"status", out->enrolment.status},
                                  {"user_id", out->userID}});
  };
}

}  // namespace kivaro::server
