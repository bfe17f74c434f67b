#include "site/site.hpp"

#include <memory>

#include "http/router.hpp"
#include "server/mount.hpp"
#include "server/pipeline.hpp"
#include "site/content.hpp"

namespace kivaro::site {

Result<Site> New(const config::Config& cfg, const logging::Logger& log,
                 const postgres::Pool& pg, const redis::Client& rc) {
  auto mux = std::make_shared<http::Router>();
  auto auth = server::Mount(*mux, server::Deps{cfg, log, pg, rc});
  if (!auth) return std::unexpected(auth.error());

  mountContent(*mux, cfg.ContentDir, auth->Users, auth->Log, auth->SessionWithUser,
               auth->SessionMiddleware, auth->RequireSession);

  http::Handler routed = [mux](http::Request& req, http::Response& res) { mux->Serve(req, res); };
  // The global pipeline in front of the router never waits, so the router alone decides.
  return Site{.handler = server::GlobalMiddleware(cfg)(std::move(routed)),
              .quick = [mux](const http::Request& req) { return mux->Quick(req); }};
}

}  // namespace kivaro::site
