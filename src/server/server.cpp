/*
 * Wires the sign-in side of the site: it builds the stores over the Postgres pool and the limiter
 * and challenge store over the Redis client, wraps handlers in session and rate-limit middleware,
 * and registers them on the router. The session middlewares are filled in first because the whoami
 * and debug routes are built from them. The WebAuthn service comes before the shared handler
 * object, which takes ownership of it, and the /auth routes then point into that object. The
 * returned Auth carries the same middlewares and user store, so the caller's own routes can use
 * them.
 */
#include "server/server.hpp"

#include <memory>

#include "audit/audit.hpp"
#include "authn/service.hpp"
#include "invite/store.hpp"
#include "ratelimit/limiter.hpp"
#include "server/auth_handler.hpp"
#include "server/respond.hpp"
#include "server/session_users.hpp"
#include "session/middleware.hpp"
#include "session/store.hpp"
#include "totp/cipher.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"

namespace kivaro::server {

namespace {
// Paired with the two PerHour settings below; changing it alone would change what those numbers
// mean.
constexpr std::chrono::hours kLimitWindow{1};
}  // namespace

// Runs once per router. The WebAuthn setup is the one step that can return an error, and by then
// the routes above it are already on mux.
Result<Auth> Mount(http::Router& mux, const Deps& deps) {
  const config::Config& cfg = deps.Config;
  // Stores and the limiter are handles over the pool or the client: copies share one state.
  auto sessions = session::NewStore(deps.Postgres);
  auto users = user::NewStore(deps.Postgres);
  auto invites = invite::NewStore(deps.Postgres);
  auto secrets = totp::NewStore(deps.Postgres, totp::EncryptionKey(cfg));
  auto limiter = ratelimit::New(deps.Redis);

  Auth auth;
  // Both session middlewares verify with the same HMAC key and differ in their loader: this one
  // reads sessions alone, the next one also the user.
  auth.SessionMiddleware = session::Middleware(sessions, cfg.SessionHMACKey, deps.Log);
  auth.SessionWithUser =
      session::Middleware(SessionUsers(deps.Postgres).Loader(), cfg.SessionHMACKey, deps.Log);
  auth.RequireSession = [](http::Handler next) { return session::Require(std::move(next)); };
  auth.Users = users;
  // deps.Log is itself a reference, so this is the address of the caller's logger, not of anything
  // inside deps.
  auth.Log = &deps.Log;
  // The session middleware goes outermost, so the session is loaded before the requirement is
  // tested. It captures auth by reference and therefore must not be kept beyond this call.
  const auto withSession = [&](http::Handler h, bool required) {
    return auth.SessionMiddleware(required ? auth.RequireSession(std::move(h)) : std::move(h));
  };

  // Registration order is the route table's order.
  mux.Handle("GET /healthz", healthz, http::Runs::Quick);
  mux.Handle("GET /favicon.ico", favicon, http::Runs::Quick);
  // Same nesting as withSession, but with the loader that also brings the user.
  mux.Handle("GET /whoami", auth.SessionWithUser(auth.RequireSession(whoami(users, deps.Log))));
  mux.Handle("GET /register", servePage("register.html"), http::Runs::Quick);
  mux.Handle("GET /login", servePage("login.html"), http::Runs::Quick);
  mux.Handle("GET /api/invite", inviteHandler(invites));

  auto svc = authn::New(authn::Config{.RPID = cfg.WebAuthnRPID,
                                      .RPDisplayName = cfg.WebAuthnRPDisplayName,
                                      .RPOrigins = cfg.WebAuthnRPOrigins},
                        authn::NewChallengeStore(deps.Redis));
  if (!svc) return std::unexpected(svc.error());

  // Each route keeps the holder alive through the pointer it captures.
  auto h = std::make_shared<const authHandler>(authHandler{.authn = std::move(*svc),
                                                           .users = users,
                                                           .invites = invites,
                                                           .totp = secrets,
                                                           .sessions = sessions,
                                                           .limiter = limiter,
                                                           .audit = audit::NewLogger(deps.Postgres, deps.Log),
                                                           .cfg = cfg,
                                                           .log = deps.Log,
                                                           .rdb = &deps.Redis});
  using Method = void (authHandler::*)(http::Request&, http::Response&) const;
  // Turns a member function into a plain handler. The holder is const and shared by the routes, so
  // methods mounted here must be const.
  const auto route = [h](Method m) -> http::Handler {
    return [h, m](http::Request& req, http::Response& res) { ((*h).*m)(req, res); };
  };
  // One limiter for both ways of starting a registration: they draw on one budget.
  const auto registerLimit = perIPLimiter(deps.Log, limiter, "register:begin",
                                          cfg.RateLimit.RegisterBeginPerHour, kLimitWindow);
  // A separate key from "register:begin", so login attempts do not use up the registration budget.
  const auto loginLimit = perIPLimiter(deps.Log, limiter, "login:begin",
                                       cfg.RateLimit.LoginBeginPerHour, kLimitWindow);
  mux.Handle("POST /auth/webauthn/register/begin", registerLimit(route(&authHandler::registerBegin)));
  mux.Handle("POST /auth/webauthn/register/finish", route(&authHandler::registerFinish));
  mux.Handle("POST /auth/webauthn/login/begin", loginLimit(route(&authHandler::loginBegin)));
  mux.Handle("POST /auth/webauthn/login/finish", route(&authHandler::loginFinish));
  // Shares registerLimit with the WebAuthn begin route: with a limit of 10, six starts there leave
  // four here.
  mux.Handle("POST /auth/totp/setup/begin", registerLimit(route(&authHandler::totpSetupBegin)));
  mux.Handle("POST /auth/totp/setup/finish", route(&authHandler::totpSetupFinish));
  mux.Handle("POST /auth/totp/login", route(&authHandler::totpLogin));

  // Outside dev the route is not registered at all, rather than registered and refused.
  if (cfg.IsDev()) {
    auto d = std::make_shared<const debugHandler>(
        debugHandler{.sessions = sessions, .users = users, .cfg = cfg, .log = deps.Log});
    // Passing false leaves the session optional, so a caller without one still reaches
    // createSession.
    mux.Handle("POST /debug/session",
               withSession([d](http::Request& req, http::Response& res) { d->createSession(req, res); },
                           false));
  }
  return auth;
}

}  // namespace kivaro::server
