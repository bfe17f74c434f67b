/*
 * Turns a signed cookie into a session that travels with the request. The verified id goes to the
 * loader, and the session it returns is stored under a key type private to this code, where
 * FromContext and Require look for it. Both failure paths still call the next handler, so Require
 * must run inside the middleware to turn anonymous requests away.
 */
#include "session/middleware.hpp"

#include <string>
#include <utility>

#include "http/response.hpp"
#include "session/cookie.hpp"
#include "session/handle.hpp"
#include "session/session.hpp"

namespace kivaro::session {

namespace {
// Private to this file, so no other package can read or overwrite the slot.
struct contextKey {
  Session session;
};
}  // namespace

void WithSession(http::Request& req, Session s) { req.SetValue(contextKey{std::move(s)}); }

std::optional<Session> FromContext(const http::Request& req) {
  const auto* v = req.Value<contextKey>();
  if (!v) return std::nullopt;
  return v->session;
}

http::Middleware Middleware(Store store, std::string_view hmacKey, const logging::Logger& log,
                            std::string_view cookieDomain) {
  // The lambda holds its own copy of the store, and each lookup runs under that request's ctx.
  return Middleware([store](http::Request& req, std::string_view id) { return store.Get(req.ctx, id); },
                    hmacKey, log, cookieDomain);
}

http::Middleware Middleware(Loader load, std::string_view hmacKey, const logging::Logger& log,
                            std::string_view cookieDomain) {
  // The key and domain are copied into strings because the views passed in may end before the
  // first request arrives.
  return [load = std::move(load), key = std::string(hmacKey), log,
          domain = std::string(cookieDomain)](http::Handler next) -> http::Handler {
    return [load, key, log, domain, next = std::move(next)](http::Request& req, http::Response& res) {
      // The signature is checked first: a forged or foreign cookie costs one HMAC and no query.
      auto id = IDFromRequest(req, key);
      if (!id) {
        if (!id.error().is(ErrNoSession))
          log.Debug("invalid session cookie", {{"error", id.error().message()}});
        return next(req, res);
      }
      auto s = load(req, *id);
      if (!s) {
        if (!s.error().is(ErrNotFound))
          log.Warn("session lookup failed",
                   {{"error", s.error().message()}, {"session", PublicHandle(*id)}});
        // Reached after a failed lookup as well as a missing row; only the failure is logged.
        ClearCookie(res, domain);
        return next(req, res);
      }
      WithSession(req, std::move(*s));
      next(req, res);
    };
  };
}

http::Handler Require(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    // Tests the slot through its pointer, which avoids the copy FromContext makes.
    if (!req.Value<contextKey>()) return http::PlainError(res, 401, "unauthorized");
    next(req, res);
  };
}

}  // namespace kivaro::session
