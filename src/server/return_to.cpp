#include "server/return_to.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "common/ascii.hpp"
#include "common/netaddr.hpp"
#include "server/json.hpp"

namespace kivaro::server {

namespace {

// Long enough for any real address; a longer one is no one's bookmark.
constexpr std::size_t kMaxReturn = 4096;

// Printable ASCII other than the blank and the backslash: browsers drop tabs and newlines from
// URLs and read "\" as "/", so text holding any of them could mean something else to them.
bool plainURLText(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && c != '\\';
  });
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  return std::ranges::any_of(allowed, [&](const std::string& a) {
    if (a.starts_with('.')) return host.size() > a.size() && host.ends_with(a);
    return host == a;
  });
}

}  // namespace

bool returnAllowed(std::string_view rd, const config::Config& cfg) {
  if (rd.empty() || rd.size() > kMaxReturn || !plainURLText(rd)) return false;
  if (rd.front() == '/') return rd.size() == 1 || rd[1] != '/';

  std::string_view rest;
  if (ascii::Lower(rd.substr(0, 8)) == "https://") rest = rd.substr(8);
  else if (cfg.IsDev() && ascii::Lower(rd.substr(0, 7)) == "http://") rest = rd.substr(7);
  else return false;
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info ("@") is how "https://app.example.com@evil.example" reaches evil.example.
  if (authority.find_first_of("@%[]") != std::string_view::npos) return false;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && !netaddr::ParsePort(authority.substr(colon + 1)))
    return false;
  // A suffix entry matches by its ending alone, so the rest of the name has to be a name too:
  // "x..apps.example.net" or "-.apps.example.net" is no host any browser would reach.
  const std::string host = ascii::Lower(authority.substr(0, colon));
  return netaddr::IsHostName(host) && hostAllowed(host, cfg.RedirectHosts);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

http::Handler redirectCheck(const config::Config& cfg) {
  return [cfg](http::Request& req, http::Response& res) {
    const auto rd = req.Query("rd");
    writeJSON(res, 200, boost::json::object{{"allowed", rd && returnAllowed(*rd, cfg)}});
  };
}

}  // namespace kivaro::server
