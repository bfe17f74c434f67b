/*
 * Builds the stores, the limiter, the WebAuthn service and the session middlewares from one pool,
 * one client and one configuration, then puts every route on the router with its protection
 * already wrapped around it. Public routes go in first, since they need only stores and
 * configuration. The sign-in and account handlers follow once the service exists, sharing one
 * dependency object. The middlewares used here are also returned, so that routes added by the
 * caller accept the same sessions.
 */
#include "server/mount.hpp"

#include <memory>

#include "account/deps.hpp"
#include "audit/audit.hpp"
#include "authn/service.hpp"
#include "invite/store.hpp"
#include "ratelimit/limiter.hpp"
#include "server/account_handlers.hpp"
#include "server/debug_handler.hpp"
#include "server/invite_handler.hpp"
#include "server/limits.hpp"
#include "server/login_handlers.hpp"
#include "server/pages.hpp"
#include "server/readyz.hpp"
#include "server/register_handlers.hpp"
#include "server/return_to.hpp"
#include "server/totp_handlers.hpp"
#include "server/verify.hpp"
#include "server/whoami.hpp"
#include "session/middleware.hpp"
#include "session/session_users.hpp"
#include "session/store.hpp"
#include "totp/cipher.hpp"
#include "totp/pending.hpp"
#include "totp/store.hpp"
#include "totp/used_codes.hpp"

namespace kivaro::server {

namespace {
// Pairs with the PerHour settings below: a setting of 20 means 20 per hour only while this stays
// one hour; at two hours it would mean 10.
constexpr std::chrono::hours kLimitWindow{1};
}  // namespace

// An error comes after the first nine routes are registered, so a caller that gets one holds a
// partly filled mux.
Result<Auth> Mount(http::Router& mux, const Deps& deps) {
  const config::Config& cfg = deps.Config;
  // Stores and the limiter are handles over the pool or the client: copies share one state.
  auto sessions = session::NewStore(deps.Postgres);
  auto users = user::NewStore(deps.Postgres);
  auto invites = invite::NewStore(deps.Postgres);
  auto limiter = ratelimit::New(deps.Redis);
  // What is resolved from `off` counts nothing, so it may go when Mount returns.
  const metrics::Registry off = metrics::Registry::Off();
  // From here on nothing tests for null: the audit logger, the tally and both limiters take this
  // reference whether or not metrics are on.
  const metrics::Registry& counted = deps.Metrics ? *deps.Metrics : off;

  // One for both listeners, so that their probes share the pings.
  const Readiness ready(deps.Postgres, deps.Redis, deps.Log);
  // Both session middlewares get the same key and cookie domain, so a cookie works on routes under
  // either. RequireSession loads nothing itself and has to sit inside one of them.
  Auth auth{
      .SessionMiddleware = session::Middleware(sessions, cfg.SessionHMACKey, deps.Log, cfg.CookieDomain),
      .SessionWithUser = session::Middleware(session::SessionUsers(deps.Postgres).Loader(),
                                             cfg.SessionHMACKey, deps.Log, cfg.CookieDomain),
      .RequireSession = [](http::Handler next) { return session::Require(std::move(next)); },
      .Users = users,
      .Log = deps.Log,
      .ReadinessDetail = readyzDetail(ready),
  };

  // Registration order is the route table's order.
  mux.Handle("GET /healthz", healthz, http::Runs::Quick);
  mux.Handle("GET /favicon.ico", favicon, http::Runs::Quick);
  // Not marked Quick, as it pings the stores; the routes that are marked have handlers given no
  // store or client.
  mux.Handle("GET /readyz", readyz(ready));
  // The outer middleware runs first and loads the session, then RequireSession turns away a
  // request without one. Swapped, the check would come before anything was loaded.
  mux.Handle("GET /whoami", auth.SessionWithUser(auth.RequireSession(whoami(users, deps.Log))));
  mux.Handle("GET /register", servePage("register.html", cfg.WebAuthnRPOrigins), http::Runs::Quick);
  mux.Handle("GET /login", servePage("login.html", cfg.WebAuthnRPOrigins), http::Runs::Quick);
  mux.Handle("GET /api/invite", inviteHandler(invites));
  // Forward authentication for applications behind the same reverse proxy.
  mux.Handle("* /auth/verify", auth.SessionWithUser(verify(users, cfg, deps.Log)));
  mux.Handle("GET /api/redirect-check", redirectCheck(cfg), http::Runs::Quick);

  // Challenges are kept in Redis because begin and finish are separate requests.
  auto svc = authn::New(authn::Config{.RPID = cfg.WebAuthnRPID,
                                      .RPDisplayName = cfg.WebAuthnRPDisplayName,
                                      .RPOrigins = cfg.WebAuthnRPOrigins,
                                      .ResidentKey = cfg.WebAuthnResidentKey,
                                      .UserVerification = cfg.WebAuthnUserVerification},
                        authn::NewChallengeStore(deps.Redis));
  // The move out of *svc below relies on this check.
  if (!svc) return std::unexpected(svc.error());

  // Built once and shared read-only; each route keeps it alive through the pointer it captures.
  const auto d = std::make_shared<const account::Deps>(
      account::Deps{.authn = std::move(*svc),
                    .users = users,
                    .invites = invites,
                    .totp = totp::NewStore(deps.Postgres, totp::EncryptionKey(cfg)),
                    .usedCodes = totp::UsedCodes(deps.Redis),
                    .pendingTOTP = totp::Pending(deps.Redis, totp::EncryptionKey(cfg)),
                    .sessions = sessions,
                    .limiter = limiter,
                    .audit = audit::NewLogger(deps.Postgres, deps.Log, counted.AuditLost()),
                    .cfg = cfg,
                    .log = deps.Log,
                    .tally = account::Tally(counted),
                    .db = &deps.Postgres});
  // One limiter for both ways of starting a registration: they draw on one budget.
  const auto registerLimit = perIPLimiter(deps.Log, limiter, "register:begin",
                                          cfg.RateLimit.RegisterBeginPerHour, kLimitWindow,
                                          counted);
  // Shared by the two passkey sign-in begins: with a setting of 10, six calls to login/begin leave
  // four for passkey/begin.
  const auto loginLimit = perIPLimiter(deps.Log, limiter, "login:begin",
                                       cfg.RateLimit.LoginBeginPerHour, kLimitWindow, counted);
  mux.Handle("POST /auth/webauthn/register/begin", registerLimit(registerBegin(d)));
  mux.Handle("POST /auth/webauthn/register/finish", registerFinish(d));
  mux.Handle("POST /auth/webauthn/login/begin", loginLimit(loginBegin(d)));
  // Not wrapped in loginLimit; the handler has the limiter through d and budgets failures by
  // address and email.
  mux.Handle("POST /auth/webauthn/login/finish", loginFinish(d));
  mux.Handle("POST /auth/passkey/begin", loginLimit(passkeyBegin(d)));
  mux.Handle("POST /auth/passkey/finish", passkeyFinish(d));
  mux.Handle("POST /auth/totp/setup/begin", registerLimit(totpSetupBegin(d)));
  mux.Handle("POST /auth/totp/setup/finish", totpSetupFinish(d));
  mux.Handle("POST /auth/totp/login", totpLogin(d));

  // A signed-in person's own account.
  const auto signedIn = [&auth](http::Handler h) {
    // Captures auth by reference, so signedIn must not outlive this function; the handlers it
    // returns are built at once.
    return auth.SessionMiddleware(auth.RequireSession(std::move(h)));
  };
  // Without RequireSession, logout also answers a request whose session is already gone.
  mux.Handle("POST /auth/logout", auth.SessionMiddleware(logout(d)));
  // Takes the loader that reads the user too, and leaves a visitor without a session to the page
  // handler.
  mux.Handle("GET /account", auth.SessionWithUser(accountPage(cfg.WebAuthnRPID)));
  mux.Handle("GET /api/account", signedIn(accountView(d)));
  mux.Handle("GET /api/account/activity", signedIn(activityList(d)));
  mux.Handle("GET /api/account/sessions", signedIn(sessionsList(d)));
  mux.Handle("DELETE /api/account/sessions/", signedIn(sessionEnd(d)));
  mux.Handle("POST /api/account/sessions/revoke-others", signedIn(sessionsEndOthers(d)));
  mux.Handle("GET /api/account/passkeys", signedIn(passkeysList(d)));
  mux.Handle("PATCH /api/account/passkeys/", signedIn(passkeyRename(d)));
  mux.Handle("DELETE /api/account/passkeys/", signedIn(passkeyRemove(d)));
  mux.Handle("POST /api/account/passkeys/begin", signedIn(passkeyAddBegin(d)));
  mux.Handle("POST /api/account/passkeys/finish", signedIn(passkeyAddFinish(d)));
  mux.Handle("POST /api/account/totp/begin", signedIn(appBegin(d)));
  mux.Handle("POST /api/account/totp/finish", signedIn(appFinish(d)));
  mux.Handle("DELETE /api/account/totp", signedIn(appRemove(d)));

  // Decided once, at start-up: outside development the route is not in the table at all.
  if (cfg.IsDev())
    mux.Handle("POST /debug/session", auth.SessionMiddleware(debugSession(d)));
  return auth;
}

}  // namespace kivaro::server
