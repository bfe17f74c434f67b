#include "server/client.hpp"

#include <optional>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace kivaro::server {

namespace {

// host and port of "host:port" or "[v6]:port"; nullopt when it is not that shape.
std::optional<std::string_view> splitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      return std::nullopt;
    if (addr.find_first_of("[]", end + 2) != std::string_view::npos) return std::nullopt;
    return addr.substr(1, end - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6, ambiguous
  if (addr.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The sender chooses the header's length up to the request head's limit; every audit row and
// session stores it, so only its start is kept, which is all that tells browsers apart.
constexpr std::size_t kUserAgentBytes = 512;

// Private to this file, so no handler can overwrite what the pipeline found.
struct resolved {
  Client client;
};

std::string peerHost(const http::Request& req) {
  if (const auto host = splitHost(req.remote_addr)) return std::string(*host);
  return req.remote_addr;
}

const Client* resolvedOf(const http::Request& req) {
  const auto* r = req.Value<resolved>();
  return r ? &r->client : nullptr;
}

}  // namespace

Client resolveClient(const http::Request& req, const netaddr::PrefixList& trusted) {
  Client c{.IP = peerHost(req), .HTTPS = req.tls};
  const auto peer = netaddr::ParseAddr(c.IP);
  if (!peer || !trusted.Contains(*peer)) return c;
  c.ViaTrustedProxy = true;
  if (ascii::EqualFold(req.headers.Get("X-Forwarded-Proto"), "https")) c.HTTPS = true;

  // Fields of one name are one list, in order, so the walk runs over all of them.
  std::string list;
  for (const auto v : req.headers.Values("X-Forwarded-For")) {
    if (!list.empty()) list += ',';
    list += v;
  }
  if (ascii::TrimBlanks(list).empty()) return c;
  std::string_view rest = list;
  std::string_view found;
  while (true) {
    const auto comma = rest.rfind(',');
    const auto entry = ascii::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    const auto addr = netaddr::ParseAddr(entry);
    if (!addr) return c;  // a hop we cannot read: nothing further left can be believed
    found = entry;
    if (!trusted.Contains(*addr) || comma == std::string_view::npos) break;
    rest = rest.substr(0, comma);
  }
  c.IP = std::string(found);
  return c;
}

http::Middleware resolveClients(const netaddr::PrefixList& trusted, clientaddr::Keeper keeper) {
  return [trusted, keeper](http::Handler next) -> http::Handler {
    return [trusted, keeper, next = std::move(next)](http::Request& req, http::Response& res) {
      auto client = resolveClient(req, trusted);
      client.KeptIP = keeper.Kept(client.IP);
      req.SetValue(resolved{std::move(client)});
      next(req, res);
    };
  };
}

std::string clientIP(const http::Request& req) {
  const auto* c = resolvedOf(req);
  return c ? c->IP : peerHost(req);
}

bool isHTTPS(const http::Request& req) {
  const auto* c = resolvedOf(req);
  return c ? c->HTTPS : req.tls;
}

bool viaTrustedProxy(const http::Request& req) {
  const auto* c = resolvedOf(req);
  return c && c->ViaTrustedProxy;
}

account::Attempt attempt(const http::Request& req) {
  const auto* c = resolvedOf(req);
  return account::Attempt{
      .ctx = req.ctx,
      .client = {.IP = c ? c->KeptIP : std::string(),
                 .UserAgent = utf8::ScrubText(req.headers.Get("User-Agent"), kUserAgentBytes),
                 .RealIP = clientIP(req)}};
}

}  // namespace kivaro::server
