#pragma once
// The protected site: the content directory's index page, filled in for the signed-in user, and
// its files under /assets/. The directory is read on every request; nothing is cached.
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "user/store.hpp"

namespace kivaro::site {

struct contentHandler {
  std::string dir;
  user::Store users;
  logging::Logger log;

  // Any GET path no other route claims. Needs the session middleware before it; decides for
  // itself what an anonymous visitor gets (a redirect to the sign-in page).
  void index(http::Request& req, http::Response& res) const;
  // The files beneath /assets/. Needs the session middleware and the guard before it.
  void asset(http::Request& req, http::Response& res) const;
};

// The file an /assets/ request path names, beneath `dir`. Lexical only (symbolic links inside
// `dir` are followed when the file is opened), and never outside `dir` whatever the path holds.
std::string assetPath(std::string_view dir, std::string_view requestPath);

// Registers "GET /" (sessionWithUser) and "GET /assets/" (session, then require) for `h`.
void mountContent(http::Router& mux, std::shared_ptr<const contentHandler> h,
                  const http::Middleware& sessionWithUser, const http::Middleware& session,
                  const http::Middleware& require);

}  // namespace kivaro::site
