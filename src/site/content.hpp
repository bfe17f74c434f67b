#pragma once
// The protected site: the content directory's index page, filled in for the signed-in user, and
// its files under /assets/. The directory is read on every request; nothing is cached.
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "user/store.hpp"

namespace kivaro::site {

// Any GET path no other route claims. Needs the session middleware before it; decides for itself
// what an anonymous visitor gets (a redirect to the sign-in page).
http::Handler contentIndex(std::string dir, user::Store users, logging::Logger log);
// The files beneath /assets/. Needs the session middleware and the guard before it.
http::Handler contentAsset(std::string dir);

// The file an /assets/ request path names, relative to the content directory: lexically cleaned,
// never above it, and nullopt when a segment starts with "." (hidden files and directories, and
// ".."). Symbolic links are followed when the file is opened, only while they stay inside.
std::optional<std::string> assetPath(std::string_view requestPath);

// Registers "GET /" (sessionWithUser) and "GET /assets/" (session, then require) over `dir`.
void mountContent(http::Router& mux, const std::string& dir, user::Store users,
                  logging::Logger log, const http::Middleware& sessionWithUser,
                  const http::Middleware& session, const http::Middleware& require);

}  // namespace kivaro::site
