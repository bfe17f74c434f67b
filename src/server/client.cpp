#include "server/client.hpp"

#include <optional>
#include <string_view>

#include "common/ascii.hpp"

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

}  // namespace

std::string clientIP(const http::Request& req) {
  if (const auto fwd = req.headers.Get("X-Forwarded-For"); !fwd.empty())
    return std::string(fwd.substr(0, fwd.find(',')));
  if (const auto host = splitHost(req.remote_addr)) return std::string(*host);
  return req.remote_addr;
}

bool isHTTPS(const http::Request& req) {
  return req.tls || ascii::EqualFold(req.headers.Get("X-Forwarded-Proto"), "https");
}

account::Attempt attempt(const http::Request& req) {
  return account::Attempt{
      .ctx = req.ctx,
      .client = {.IP = clientIP(req), .UserAgent = std::string(req.headers.Get("User-Agent"))}};
}

}  // namespace kivaro::server
