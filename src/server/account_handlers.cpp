/*
 * Builds the HTTP handlers for sign-out, the account page and the account API. The API handlers
 * share one path: make the attempt from the request, take the session from the context, set up a
 * `Refuse` for errors, decode a body where the route has one, call the account layer and write its
 * result as JSON or an empty 204. They dereference the session without a test, so the guard has to
 * run before them; sign-out and the page accept a request without one. The dependencies are
 * captured as a shared pointer, so they live as long as a handler that uses them.
 */
#include "server/account_handlers.hpp"

#include <boost/json.hpp>

#include "account/activity.hpp"
#include "account/errors.hpp"
#include "account/self_service.hpp"
#include "common/ascii.hpp"
#include "common/encoding.hpp"
#include "common/html.hpp"
#include "server/body.hpp"
#include "server/client.hpp"
#include "server/json.hpp"
#include "server/pages.hpp"
#include "server/refusals.hpp"
#include "session/cookie.hpp"
#include "session/session.hpp"
#include "session/session_users.hpp"

namespace kivaro::server {

namespace json = boost::json;

namespace {

// The method handed to `Refuse`: the three authenticator app routes pass Code, while the passkey,
// session and read routes pass Passkey.
constexpr auto kPasskey = account::Method::Passkey;
constexpr auto kCode = account::Method::Code;
// These must match the routes up to and including the last slash, because `idAfter` cuts by length
// and does not compare the text.
constexpr std::string_view kSessionsPrefix = "/api/account/sessions/";
constexpr std::string_view kPasskeysPrefix = "/api/account/passkeys/";

// An unset time is written as null and not left out, so the member is there in either case.
json::value timeOrNull(const std::optional<timefmt::Time>& t) {
  if (!t) return nullptr;
  return json::value(timefmt::RFC3339NanoUTC(*t));
}

// A passkey without a known authenticator or a name shows null for it. The id is raw bytes and
// goes out as base64url, the form the rename and remove routes take back in their path.
json::value passkeyJSON(const account::PasskeyView& v) {
  const auto& p = v.passkey;
  json::array transports;
  for (const auto& t : p.Transports) transports.emplace_back(t);
  json::value authenticator = nullptr;
  if (v.authenticator) authenticator = json::string(*v.authenticator);
  json::value name = nullptr;
  if (p.Name) name = json::string(*p.Name);
  return json::object{{"authenticator", std::move(authenticator)},
                      {"backup_eligible", p.BackupEligible},
                      {"backup_state", p.BackupState},
                      {"created_at", timefmt::RFC3339NanoUTC(p.CreatedAt)},
                      {"id", encoding::Base64URLEncode(p.ID)},
                      {"last_used_at", timeOrNull(p.LastUsedAt)},
                      {"name", std::move(name)},
                      {"transports", std::move(transports)}};
}

// The path's last segment under `prefix`: the handle or id the route acts on.
std::string_view idAfter(const http::Request& req, std::string_view prefix) {
  // "/api/account/sessions/abc" gives "abc". A path no longer than the prefix gives an empty view,
  // which the account layer gets as an id that matches nothing. The result points into the request
  // and must not outlive it.
  std::string_view path = req.path;
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string_view{};
}

// The middleware may have cleared the cookie already (a cookie naming no live session).
void clearCookie(http::Response& res, std::string_view domain) {
  // With the semicolon straight after the equals sign, this matches a cookie set to an empty value
  // and not one that carries a session id.
  const std::string cleared = std::string(session::CookieName) + "=;";
  for (auto v : res.headers.Values("Set-Cookie"))
    if (v.starts_with(cleared)) return;
  session::ClearCookie(res, domain);
}

// Accepts the type in any letter case, alone or followed by parameters such as "; charset=utf-8".
// Requiring the semicolon keeps a longer type name with the same beginning from matching.
bool isFormPost(const http::Request& req) {
  const auto type = ascii::Lower(ascii::TrimBlanks(req.headers.Get("Content-Type")));
  return type == "application/x-www-form-urlencoded" ||
         type.starts_with("application/x-www-form-urlencoded;");
}

void noContent(http::Response& res) { res.status = 204; }

}  // namespace

// The session is ended before the cookie is cleared: when ending it fails, the answer is a 500 and
// this handler leaves the cookie as it was, so the person can try again. A request without a
// session passes through `SignOut` as well.
http::Handler logout(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    if (auto ok = account::SignOut(*d, at, session::FromContext(req)); !ok)
      return http::PlainError(res, 500, "internal server error");
    clearCookie(res, d->cfg.CookieDomain);
    // A plain form in the operator's pages has no script to follow a 204; it lands on sign-in.
    if (isFormPost(req)) {
      // A 303 has the browser follow with a GET, so the form's POST is not repeated against the
      // sign-in page.
      res.headers.Set("Location", "/login");
      res.status = 303;
      return;
    }
    noContent(res);
  };
}

// The rp ID is escaped once, when the handler is made, and the closure keeps the result for all
// later requests.
http::Handler accountPage(std::string_view rpID) {
  return [rpID = html::Escape(rpID)](http::Request& req, http::Response& res) {
    if (!session::FromContext(req)) {
      res.headers.Set("Location", "/login?next=/account");
      // Replayed from a cache after the sign-in, this redirect would send a signed-in person back
      // to the sign-in page.
      res.headers.Set("Cache-Control", "no-store");
      res.status = 302;
      return;
    }
    // After a removal the page tells the browser's passkey provider which passkeys remain; that
    // names the account by its WebAuthn handle, which only the page itself carries.
    std::string handle;
    // With no user loaded the handle stays empty and the page is still served. Base64url text has
    // no characters that HTML treats specially, so it needs no escaping.
    if (const auto* u = session::SessionUsers::UserOf(req); u && u->user)
      handle = encoding::Base64URLEncode(u->user->WebAuthnHandle);
    writeBuiltInPage(res, "account.html", {{"__RP_ID__", rpID}, {"__PASSKEY_USER__", handle}});
  };
}

http::Handler accountView(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, {}};
    auto v = account::ViewAccount(*d, at, s);
    if (!v) return refused(v.error());
    const auto& u = v->account.user;
    // Add new members in ascending key order: a Boost.JSON object keeps the order of insertion,
    // and the account test compares positions in the body.
    writeJSON(res, 200,
              json::object{{"created_at", timefmt::RFC3339NanoUTC(v->account.CreatedAt)},
                           {"email", u.Email},
                           {"last_login_at", timeOrNull(v->account.LastLoginAt)},
                           {"status", u.Status},
                           {"totp", json::object{{"enrolled", v->totpEnrolled},
                                                 {"verified", v->totpVerified}}},
                           {"username", u.Username}});
  };
}

http::Handler sessionsList(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, {}};
    auto list = account::ListSessions(*d, at, s);
    if (!list) return refused(list.error());
    json::array out;
    for (const auto& v : *list) {
      // `id` is the session's handle, not its identifier. The identifier is the value the cookie
      // carries, so it must stay out of this answer.
      out.emplace_back(json::object{{"created_at", timefmt::RFC3339NanoUTC(v.session.CreatedAt)},
                                    {"current", v.current},
                                    {"expires_at", timefmt::RFC3339NanoUTC(v.session.ExpiresAt)},
                                    {"id", v.handle},
                                    {"ip", v.session.IP},
                                    {"user_agent", v.session.UserAgent}});
    }
    writeJSON(res, 200, json::object{{"sessions", std::move(out)}});
  };
}

http::Handler activityList(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, {}};
    // Only the site's own page looks: a link or an image elsewhere that has the browser fetch this
    // (the cookie goes along on a top-level navigation) must not mark the refusals seen for
    // whoever made them. A browser that does not say where a request came from never marks them.
    const bool looked = ascii::Lower(req.headers.Get("Sec-Fetch-Site")) == "same-origin";
    // `looked` decides whether this read also counts as the person's look. The answer still refers
    // to the look before it: `seen_before` is its time and `refused_since` the refusals after it.
    auto a = account::ViewActivity(*d, at, s, looked);
    if (!a) return refused(a.error());
    json::array events;
    for (const auto& e : a->events) {
      json::object o{{"at", timefmt::RFC3339NanoUTC(e.at)},
                     {"ip", e.ip},
                     {"kind", e.kind},
                     {"ok", e.ok},
                     {"user_agent", e.userAgent}};
      // Method, reason and count are left out when unset, unlike the null members of the other
      // answers, so a client has to test for their presence.
      if (!e.method.empty()) o["method"] = e.method;
      if (!e.reason.empty()) o["reason"] = e.reason;
      if (e.count) o["count"] = *e.count;
      events.emplace_back(std::move(o));
    }
    writeJSON(res, 200,
              json::object{{"events", std::move(events)},
                           {"refused_since", a->refusedSince},
                           {"seen_before", timeOrNull(a->seenBefore)}});
  };
}

http::Handler sessionEnd(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypeSessionRevoke};
    auto current = account::EndSession(*d, at, s, idAfter(req, kSessionsPrefix));
    if (!current) return refused(current.error());
    // `EndSession` answers whether the session it ended is the one making this request. Ending a
    // session elsewhere must leave this browser's cookie alone.
    if (*current) clearCookie(res, d->cfg.CookieDomain);
    noContent(res);
  };
}

http::Handler sessionsEndOthers(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypeSessionRevoke};
    // Having no other session to end is a success too, answered with a count of 0.
    auto n = account::EndOtherSessions(*d, at, s);
    if (!n) return refused(n.error());
    writeJSON(res, 200, json::object{{"revoked", *n}});
  };
}

http::Handler passkeysList(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, {}};
    auto list = account::ListPasskeys(*d, at, s);
    if (!list) return refused(list.error());
    json::array out;
    for (const auto& v : *list) out.push_back(passkeyJSON(v));
    writeJSON(res, 200, json::object{{"passkeys", std::move(out)}});
  };
}

http::Handler passkeyRename(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypePasskeyRename};
    // The optional receives the member's raw JSON text, quotes included: {"name":5} gives 5 and
    // {"name":"5"} gives "5" in quotes, which is how the parse below tells a number from a string.
    std::optional<std::string> name;
    if (!decodeBody(req, {{"name", &name}})) return refused(ErrInvalidBody);
    // Only a JSON string is a name; anything else (a number, null, nothing) is no valid one.
    json::error_code ec;
    // An absent name becomes a default JSON value, which is null, and is refused by the same test
    // as a literal null.
    const auto parsed = name ? json::parse(*name, ec) : json::value();
    if (ec || !parsed.is_string()) return refused(account::ErrInvalidName);
    // The view points into `parsed`, which therefore has to live until the call is over.
    auto v = account::RenamePasskey(*d, at, s, idAfter(req, kPasskeysPrefix),
                                    std::string_view(parsed.as_string()));
    if (!v) return refused(v.error());
    writeJSON(res, 200, passkeyJSON(*v));
  };
}

http::Handler passkeyRemove(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypePasskeyRemove};
    // Whether the account can spare this passkey is decided inside `RemovePasskey`. A count taken
    // here beforehand could be outdated by another removal running at the same time.
    if (auto ok = account::RemovePasskey(*d, at, s, idAfter(req, kPasskeysPrefix)); !ok)
      return refused(ok.error());
    noContent(res);
  };
}

http::Handler passkeyAddBegin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypePasskeyAdd};
    auto begun = account::BeginAddPasskey(*d, at, s);
    if (!begun) return refused(begun.error());
    // `begun` is not const so that the options can be moved out of it. The browser gets them
    // together with the transaction id, which it must send back to the finish route.
    auto& options = begun->options.as_object();
    writeJSON(res, 200,
              json::object{{"publicKey", std::move(options["publicKey"])},
                           {"txn_id", begun->txnID}});
  };
}

http::Handler passkeyAddFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kPasskey, *d, at, audit::TypePasskeyAdd};
    // `txnID` is the decoded string, whereas `response` and `name` hold raw JSON text; the
    // response is handed on without being parsed here.
    std::string txnID;
    std::optional<std::string> response, name;
    if (!decodeBody(req, {{"txn_id", &txnID}, {"response", &response}, {"name", &name}}))
      return refused(ErrInvalidBody);
    // An empty transaction id counts as a missing one.
    if (txnID.empty() || !response) return refused(ErrCeremonyFieldsRequired);
    // An absent or null name is no name; any other value must be a string.
    std::optional<std::string> given;
    // The name is judged before the ceremony is finished, so a passkey with a bad name is refused
    // and not stored nameless. Null is accepted here, though a rename refuses it.
    if (name) {
      json::error_code ec;
      const auto parsed = json::parse(*name, ec);
      if (ec || !(parsed.is_string() || parsed.is_null())) return refused(account::ErrInvalidName);
      if (parsed.is_string()) given = std::string(parsed.as_string());
    }
    auto v = account::FinishAddPasskey(*d, at, s, txnID, *response, std::move(given));
    if (!v) return refused(v.error());
    writeJSON(res, 201, passkeyJSON(*v));
  };
}

http::Handler appBegin(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeTOTPAdd};
    // The answer carries the new secret both as text and as a QR image. The app does not count as
    // enrolled until `appFinish` confirms a code made from it.
    auto begun = account::BeginApp(*d, at, s);
    if (!begun) return refused(begun.error());
    writeJSON(res, 200,
              json::object{{"qr_data_uri", begun->qrDataURI},
                           {"secret", begun->secret},
                           {"user_id", s.UserID}});
  };
}

http::Handler appFinish(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeTOTPAdd};
    std::string code;
    if (!decodeBody(req, {{"code", &code}})) return refused(ErrInvalidBody);
    // A body without a code and one with an empty code get the same refusal, before the account
    // layer is asked.
    if (code.empty()) return refused(ErrCodeRequired);
    auto out = account::FinishApp(*d, at, s, code);
    if (!out) return refused(out.error());
    writeJSON(res, 200,
              json::object{{"enrolled_count", out->enrolled},
                           {"status", out->status},
                           {"user_id", s.UserID}});
  };
}

http::Handler appRemove(std::shared_ptr<const account::Deps> d) {
  return [d](http::Request& req, http::Response& res) {
    auto at = attempt(req);
    const auto s = *session::FromContext(req);
    const Refuse refused{res, kCode, *d, at, audit::TypeTOTPRemove};
    // `RemoveApp` itself refuses when there is no app, or when the account needs it to keep its
    // minimum of factors.
    if (auto ok = account::RemoveApp(*d, at, s); !ok) return refused(ok.error());
    noContent(res);
  };
}

}  // namespace kivaro::server
