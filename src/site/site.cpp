/*
 * Builds one router, mounts the server's routes and then the content routes on it, and returns it
 * behind the global pipeline. The content routes reuse the users, log and session wrappers that
 * the first mount hands back, so that mount must come first, and its failure ends the build.
 */
#include "site/site.hpp"

#include <memory>

#include "http/router.hpp"
#include "server/mount.hpp"
#include "server/pipeline.hpp"
#include "site/content.hpp"

namespace kivaro::site {

Result<Site> New(const config::Config& cfg, const logging::Logger& log,
                 const postgres::Pool& pg, const redis::Client& rc,
                 const metrics::Registry* counted) {
  auto mux = std::make_shared<http::Router>();
  if (counted && counted->On())
    mux->Observe([counted](std::string_view pattern) -> http::Router::Observer {
      // The route's stats are looked up once per pattern and captured, so recording an answer
      // needs no further lookup by pattern.
      return [stats = counted->Route(pattern)](int status, std::chrono::steady_clock::duration took) {
        stats.Observe(status, took);
      };
    });
  auto auth = server::Mount(*mux, server::Deps{cfg, log, pg, rc, counted});
  if (!auth) return std::unexpected(auth.error());

  mountContent(*mux, cfg.ContentDir, auth->Users, auth->Log, auth->SessionWithUser,
               auth->SessionMiddleware, auth->RequireSession);

  // Both this handler and quick hold a shared pointer to the router, keeping it alive after New
  // returns.
  http::Handler routed = [mux](http::Request& req, http::Response& res) { mux->Serve(req, res); };
  // The global pipeline in front of the router never waits, so the router alone decides.
  return Site{.handler = server::GlobalMiddleware(cfg)(std::move(routed)),
              .quick = [mux](const http::Request& req) { return mux->Quick(req); },
              .readinessDetail = std::move(auth->ReadinessDetail)};
}

}  // namespace kivaro::site
