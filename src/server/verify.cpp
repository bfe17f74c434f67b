/*
 * Answers a proxy's question in one of three ways: no session, not permitted, or admitted with
 * identity headers. The handler that verify returns first looks for the session the middleware
 * attached. Without one, destination rebuilds the forwarded address and so decides between a
 * redirect and a 401. With one, sessionUser supplies the user and roles, requiredRoles reads what
 * the query demands, and holding one of those roles is enough. The middleware has to run first, as
 * the handler does not load a session itself.
 */
#include "server/verify.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "http/parse.hpp"
#include "http/response.hpp"
#include "server/client.hpp"
#include "server/return_to.hpp"
#include "server/whoami.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"

namespace kivaro::server {

namespace {

// Where the person was going, as the proxy in front tells it, when they may be sent back there;
// otherwise why not, for the log: a 401 where a redirect was meant looks like any other. Both
// empty when the proxy names no address, as nginx's first question does on purpose.
struct Destination {
  std::string url;
  std::string_view whyNot;
};
Destination destination(const http::Request& req, const config::Config& cfg) {
  const auto host = req.headers.Get("X-Forwarded-Host");
  if (host.empty()) return {};
  if (cfg.PublicURL.empty()) return {{}, "no public URL"};
  if (!viaTrustedProxy(req)) return {{}, "untrusted peer"};
  const auto uri = req.headers.Get("X-Forwarded-Uri");
  // Without the leading slash the text would run on from the host name: "app.example.com" and
  // ".evil.example/" would join into a different host.
  if (!uri.starts_with('/')) return {{}, "no X-Forwarded-Uri path"};
  const auto proto = req.headers.Get("X-Forwarded-Proto");
  std::string url = proto.empty() ? "https" : ascii::Lower(proto);
  ((url += "://") += host) += uri;
  // returnAllowed also accepts a bare path such as "/some/page", so a scheme header beginning with
  // a slash could make the whole string pass as one. What leaves here has to be an absolute
  // address.
  if (!returnAllowed(url, cfg) || url.starts_with('/')) return {{}, "host not allowed"};
  return {std::move(url), {}};
}

}  // namespace

std::vector<std::string> requiredRoles(std::string_view query) {
  std::vector<std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // A bare "role" with no equals sign is skipped, while "role=" goes on and yields an empty
    // value.
    if (pair.substr(0, eq) != "role" || eq == std::string_view::npos) continue;
    if (auto v = http::PercentDecode(pair.substr(eq + 1), true)) out.push_back(std::move(*v));
  }
  return out;
}

http::Handler verify(user::Store users, const config::Config& cfg, logging::Logger log) {
  return [users, cfg, log](http::Request& req, http::Response& res) {
    if (!session::FromContext(req)) {
      const auto to = destination(req, cfg);
      if (!to.url.empty()) {
        res.headers.Set("Location", cfg.PublicURL + "/login?rd=" + queryEscape(to.url));
        res.status = 302;
        return;
      }
      if (!to.whyNot.empty())
        log.Info("verify: 401, not sent to sign in",
                 {{"reason", to.whyNot},
                  {"host", req.headers.Get("X-Forwarded-Host")},
                  {"ip", clientIP(req)}});
      return http::PlainError(res, 401, "unauthorized");
    }
    // When sessionUser returns nothing it has already written the 401 or 500, so the response must
    // be left as it is.
    auto found = sessionUser(req, res, users, log);
    if (!found) return;
    auto& [u, roles] = *found;
    if (const auto wanted = requiredRoles(req.raw_query); !wanted.empty()) {
      const bool any = std::ranges::any_of(
          wanted, [&](const std::string& w) { return std::ranges::find(roles, w) != roles.end(); });
      if (!any) return http::PlainError(res, 403, "forbidden");
    }
    // Byte order, whatever the database's collation sorts by.
    std::ranges::sort(roles);
    std::string list;
    for (const auto& r : roles) {
      if (!list.empty()) list += ',';
      list += r;
    }
    // Set after the role check, so that a 403 carries no identity.
    res.headers.Set("X-Auth-User", u.Username);
    res.headers.Set("X-Auth-Email", u.Email);
    res.headers.Set("X-Auth-User-Id", std::to_string(u.ID));
    res.headers.Set("X-Auth-Roles", std::move(list));
    res.status = 200;
  };
}

}  // namespace kivaro::server
