/*
 * Renders the shared registry anew on each request, so a scrape reads the counts of that moment.
 */
#include "server/metrics_handler.hpp"

namespace kivaro::server {

http::Handler metricsHandler(const metrics::Registry& counted) {
  return [&counted](http::Request&, http::Response& res) {
    res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = counted.Render();
  };
}

}  // namespace kivaro::server
