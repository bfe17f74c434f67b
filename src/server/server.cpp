#include "server/server.hpp"

#include "server/respond.hpp"

namespace kivaro::server {

Result<Auth> Mount(http::Router& mux, const Deps& deps) {
  Auth auth;
  auth.Log = &deps.Log;
  // Until sessions are wired in, nothing attaches a session and the guard lets nobody through:
  // a missing piece must fail closed.
  auth.SessionMiddleware = [](http::Handler next) { return next; };
  auth.RequireSession = [](http::Handler) -> http::Handler {
    return [](http::Request&, http::Response& res) { http::PlainError(res, 401, "unauthorized"); };
  };

  // Registration order is the route table's order; routes that need no component come first.
  mux.Handle("GET /healthz", healthz);
  mux.Handle("GET /favicon.ico", favicon);
  mux.Handle("GET /register", servePage("register.html"));
  mux.Handle("GET /login", servePage("login.html"));

  return auth;
}

}  // namespace kivaro::server
