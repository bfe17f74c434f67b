#include "site/site.hpp"

#include <memory>

#include "http/router.hpp"
#include "server/server.hpp"

namespace kivaro::site {

Result<http::Handler> New(const config::Config& cfg, const logging::Logger& log,
                          const postgres::Pool& pg, const redis::Client& rc) {
  auto mux = std::make_shared<http::Router>();
  auto auth = server::Mount(*mux, server::Deps{cfg, log, pg, rc});
  if (!auth) return std::unexpected(auth.error());
  http::Handler routed = [mux](http::Request& req, http::Response& res) { mux->Serve(req, res); };
  return server::GlobalMiddleware(cfg)(std::move(routed));
}

}  // namespace kivaro::site
