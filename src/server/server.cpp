#include "server/server.hpp"

#include "server/respond.hpp"

namespace kivaro::server {

Result<Auth> Mount(http::Router& mux, const Deps& deps) {
  Auth auth;
  auth.Log = &deps.Log;
  // The session wrappers stay empty until the session routes are wired here; the site then
  // builds its own over the same store.

  // Registration order is the route table's order; routes that need no component come first.
  mux.Handle("GET /healthz", healthz);
  mux.Handle("GET /favicon.ico", favicon);
  mux.Handle("GET /register", servePage("register.html"));
  mux.Handle("GET /login", servePage("login.html"));

  return auth;
}

}  // namespace kivaro::server
