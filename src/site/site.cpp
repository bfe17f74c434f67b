#include "site/site.hpp"

#include <memory>

#include "http/router.hpp"
#include "server/server.hpp"
#include "session/middleware.hpp"
#include "session/store.hpp"
#include "site/content.hpp"
#include "user/store.hpp"

namespace kivaro::site {

Result<Site> New(const config::Config& cfg, const logging::Logger& log,
                          const postgres::Pool& pg, const redis::Client& rc) {
  auto mux = std::make_shared<http::Router>();
  auto auth = server::Mount(*mux, server::Deps{cfg, log, pg, rc});
  if (!auth) return std::unexpected(auth.error());

  // Mount hands back the session wrappers and user store it uses itself; the fallbacks build
  // the same ones over the same pool, for a Mount that leaves a field empty.
  const http::Middleware sessionMW =
      auth->SessionMiddleware
          ? auth->SessionMiddleware
          : session::Middleware(session::NewStore(pg), cfg.SessionHMACKey, log);
  const http::Middleware require =
      auth->RequireSession ? auth->RequireSession : http::Middleware(session::Require);
  auto content = std::make_shared<const contentHandler>(
      contentHandler{cfg.ContentDir, auth->Users.value_or(user::NewStore(pg)),
                     auth->Log ? *auth->Log : log});
  const http::Middleware sessionWithUser = auth->SessionWithUser ? auth->SessionWithUser : sessionMW;
  mountContent(*mux, std::move(content), sessionWithUser, sessionMW, require);

  http::Handler routed = [mux](http::Request& req, http::Response& res) { mux->Serve(req, res); };
  // The global pipeline in front of the router never waits, so the router alone decides.
  return Site{.handler = server::GlobalMiddleware(cfg)(std::move(routed)),
              .quick = [mux](const http::Request& req) { return mux->Quick(req); }};
}

}  // namespace kivaro::site
