#include "site/content.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/html.hpp"
#include "http/response.hpp"
#include "server/pages.hpp"
#include "session/session_users.hpp"
#include "session/session.hpp"
#include "site/beneath.hpp"
#include "site/fileserver.hpp"

namespace kivaro::site {

namespace {

// What the index page's scripts need beyond the built-in pages: the site's own script files and
// WebAssembly compilation. No form-action: the site posts nowhere.
constexpr std::string_view kIndexCSPFormat =
    "default-src 'none'; script-src 'nonce-{0}' 'self' 'wasm-unsafe-eval'; style-src 'nonce-{0}'; "
    "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'";

std::string joinPath(std::string_view dir, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return (std::filesystem::path(dir) / rel).lexically_normal().string();
}

Result<std::string> readFile(const std::string& dir, std::string_view rel) {
  const std::string path = joinPath(dir, rel);
  const int fd = openBeneath(dir, rel);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

http::Handler contentIndex(std::string dir, user::Store users, logging::Logger log) {
  return [dir = std::move(dir), users, log](http::Request& req, http::Response& res) {
    const auto redirectToLogin = [&res] {
      res.headers.Set("Location", "/login");
      res.status = 302;
  };
  const auto s = session::FromContext(req);
  if (!s) return redirectToLogin();
  // Read along with the session when its loader could; asked for here otherwise.
  const auto* loaded = session::SessionUsers::UserOf(req);
  auto u = loaded ? loaded->user : users.Get(req.ctx, s->UserID);
  if (!u) {
    // The cookie stays: the session itself is sound, only its user could not be read.
    log.Error("user lookup failed", {{"error", u.error().message()}, {"user_id", s->UserID}});
    return redirectToLogin();
  }
  const std::string path = joinPath(dir, "index.html");
  auto page = readFile(dir, "index.html");
  if (!page) {
    log.Error("content index missing", {{"error", page.error().message()}, {"path", path}});
    return http::PlainError(res, 503, "content unavailable");
  }
  server::writePage(res, server::RenderPage(*page, kIndexCSPFormat,
                                             {{"__USERNAME__", html::Escape(u->Username)}}));
  };
}

std::optional<std::string> assetPath(std::string_view requestPath) {
  std::string_view rest = requestPath;
  if (rest.starts_with("/assets/")) rest.remove_prefix(std::string_view("/assets/").size());
  // ".git/", ".env", ".htpasswd": what a directory holds beside its pages, never one of them.
  // ".." is refused the same way, before any cleaning could make it mean something.
  for (std::string_view p = rest; !p.empty();) {
    const auto slash = p.find('/');
    if (p.front() == '.') return std::nullopt;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  // Lexical cleaning of a rooted path never rises above its root, so the name stays inside dir.
  std::string clean = http::CleanPath("/" + std::string(rest));
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  return clean;
}

http::Handler contentAsset(std::string dir) {
  return [dir = std::move(dir)](http::Request& req, http::Response& res) {
    const auto rel = assetPath(req.path);
    if (!rel) return notFound(res);
    serveFile(req, res, dir, *rel);
  };
}

void mountContent(http::Router& mux, const std::string& dir, user::Store users,
                  logging::Logger log, const http::Middleware& sessionWithUser,
                  const http::Middleware& session, const http::Middleware& require) {
  mux.Handle("GET /", sessionWithUser(contentIndex(dir, users, std::move(log))));
  mux.Handle("GET /assets/", session(require(contentAsset(dir))));
}

}  // namespace kivaro::site
