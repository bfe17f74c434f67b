#include "server/pipeline.hpp"

#include <memory>
#include <set>

#include "common/ascii.hpp"
#include "server/client.hpp"

namespace kivaro::server {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// Routes that answer every method and change nothing: a proxy asks them about its own client's
// request with that request's method and no Origin of ours.
bool changesNothing(std::string_view path) { return path == "/auth/verify"; }

}  // namespace

// Set before the next stage runs, so rejections further in carry them too.
http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    auto& h = res.headers;
    if (isHTTPS(req)) h.Set("Strict-Transport-Security", "max-age=31536000");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    h.Set("Cross-Origin-Opener-Policy", "same-origin");
    h.Set("Cache-Control", "no-store");
    next(req, res);
  };
}

// Browsers always send Origin on cross-site state-changing requests, so an exact match against
// the configured origins is enough; no trimming or port folding that could widen the set.
http::Middleware csrfCheck(const std::vector<std::string>& allowedOrigins) {
  auto allowed = std::make_shared<const std::set<std::string, std::less<>>>([&] {
    std::set<std::string, std::less<>> s;
    for (const auto& o : allowedOrigins) s.insert(ascii::Lower(o));
    return s;
  }());
  return [allowed](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::Request& req, http::Response& res) {
      // Exact and case-sensitive: "get" is not a safe method to this check.
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
          changesNothing(req.path))
        return next(req, res);
      const std::string origin = ascii::Lower(req.headers.Get("Origin"));
      if (origin.empty()) return http::PlainError(res, 403, "missing Origin header");
      if (!allowed->contains(origin)) return http::PlainError(res, 403, "cross-origin request blocked");
      next(req, res);
    };
  };
}

// The handler sees an oversized body as a failed read and answers in its own words; the server
// then closes the connection, since the rest of that body was never read.
http::Middleware maxBodySize(std::size_t max) {
  return [max](http::Handler next) -> http::Handler {
    return [max, next = std::move(next)](http::Request& req, http::Response& res) {
      req.SetBodyLimit(max);
      next(req, res);
    };
  };
}

http::Middleware GlobalMiddleware(const config::Config& cfg) {
  auto csrf = csrfCheck(cfg.AllowedOrigins);
  auto clients = resolveClients(cfg.TrustedProxies, clientaddr::Keeper(cfg));
  return [csrf, clients](http::Handler router) -> http::Handler {
    return clients(securityHeaders(csrf(maxBodySize(kMaxBody)(std::move(router)))));
  };
}

}  // namespace kivaro::server
