/*
 * Passkey sign-in runs as two pairs of handlers, each a thin layer that turns an HTTP request into
 * one call on the account code. A begin answers with the ceremony's options and a txn_id; the
 * finish must bring that txn_id back with the authenticator's response. Every failure returns
 * through Refuse, so the success tally and the session cookie are reached only once the account
 * call has succeeded. Between requests the handlers share nothing but the Deps, which each closure
 * keeps alive through its own shared_ptr.
 */
#include "server/login_handlers.hpp"

#include <boost/json.hpp>

#include "account/signin.hpp"
#include "common/encoding.hpp"
#include "server/body.hpp"
#include "server/client.hpp"
#include "server/json.hpp"
#include "server/refusals.hpp"
#include "server/signed_in.hpp"

namespace kivaro::server {

namespace {
constexpr auto kPasskey = account::Method::Passkey;
constexpr auto kDiscoverable = account::Method::Discoverable;
}  // namespace

http::Handler loginBegin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypeLoginBegin};
    std::string email;
    // A body that cannot be decoded and one without an address get different refusals.
    if (!decodeBody(req, {{"email", &email}})) return refused(ErrInvalidBody);
    if (email.empty()) return refused(ErrEmailRequired);
    auto out = account::BeginPasskeySignIn(*d, at, email);
    if (!out) return refused(out.error());
    writeJSON(res, 200, boost::json::object{{"options", std::move(out->options)}, {"txn_id", out->txnID}});
  };
}

http::Handler loginFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypeLoginFinish};
    std::string txnID;
    // Optional, so that an absent response can be told from one that was sent, such as "{}".
    std::optional<std::string> response;
    if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}}))
      return refused(ErrInvalidBody);
    // Checked before the ceremony is looked up: a request without a response spends nothing, and
    // its txn_id can still be finished.
    if (txnID.empty() || !response) return refused(ErrCeremonyFieldsRequired);
    // Must be set before the finish call, which ends the session the request came with.
    at.carriedSession = carriedSession(req, d->cfg);
    auto out = account::FinishPasskeySignIn(*d, at, txnID, *response);
    if (!out) return refused(out.error());
    d->tally.SignIn(kPasskey, account::Outcome::Ok);
    writeSignedIn(res, *out, d->cfg);
  };
}

http::Handler passkeyBegin(std::shared_ptr<const account::Deps> d) {
  // The body says nothing the ceremony needs, so it is not read.
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kDiscoverable, *d, at, audit::TypeLoginBegin};
    auto out = account::BeginDiscoverableSignIn(*d, at);
    if (!out) return refused(out.error());
    // Unwrapped, unlike loginBegin's answer: "publicKey" sits at the top level, not under
    // "options".
    writeJSON(res, 200, boost::json::object{{"publicKey", out->options.at("publicKey")},
                                            {"txn_id", out->txnID}});
  };
}

http::Handler passkeyFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const Refuse refused{res, kDiscoverable, *d, at, audit::TypeLoginFinish};
    std::string txnID;
    std::optional<std::string> response;
    if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}}))
      return refused(ErrInvalidBody);
    if (txnID.empty() || !response) return refused(ErrCeremonyFieldsRequired);
    at.carriedSession = carriedSession(req, d->cfg);
    auto out = account::FinishDiscoverableSignIn(*d, at, txnID, *response);
    if (!out) return refused(out.error());
    d->tally.SignIn(kDiscoverable, account::Outcome::Ok);
    const auto& u = out->in.user;
    boost::json::array accepted;
    // Ids are raw bytes, so they travel as base64url: fb ff fe becomes "-__-".
    for (const auto& id : out->credentialIDs) accepted.emplace_back(encoding::Base64URLEncode(id));
    // writeJSON sets only Content-Type among the headers, so the cookie survives it.
    setSessionCookie(res, out->in.session, d->cfg);
    writeJSON(res, 200,
              boost::json::object{{"accepted_credentials", std::move(accepted)},
                                  {"status", "ok"},
                                  {"user", boost::json::object{
                                               {"display_name", u.Username},
                                               {"id", encoding::Base64URLEncode(u.WebAuthnHandle)},
                                               {"name", u.Username}}}});
  };
}

}  // namespace kivaro::server
