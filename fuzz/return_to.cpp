// Where a person may be sent after signing in, and the "role" values forward authentication
// asks for, on untrusted text. The first byte picks the environment; the rest is the address,
// which is also read as a raw query.
#include "server/return_to.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/ascii.hpp"
#include "config/config.hpp"
#include "http/parse.hpp"
#include "server/verify.hpp"

namespace server = kivaro::server;
namespace ascii = kivaro::ascii;

namespace {

bool allowedHost(std::string_view host) {
  return host == "app.example.com" || (host.size() > 12 && host.ends_with(".example.org"));
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// What a browser takes for the host of an accepted absolute address, read afresh here rather
// than through the check itself: the authority ends at the first "/", "?" or "#" (or "\",
// which browsers read as "/"), user info ends at its last "@", and the port follows the last ":".
std::string browserHost(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos)
    authority = authority.substr(0, colon);
  return ascii::Lower(authority);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kivaro::config::Config cfg;
  cfg.Env = data[0] & 1 ? "dev" : "prod";
  cfg.RedirectHosts = {"app.example.com", ".example.org"};
  const std::string_view rd(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (server::returnAllowed(rd, cfg)) {
    for (const char c : rd) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b > 0x20 && b < 0x7f && c != '\\');
    }
    if (rd.front() == '/') {
      // A path on this site: never "//host", which a browser reads as another site.
      FUZZ_CHECK(rd.size() == 1 || rd[1] != '/');
    } else {
      const std::string lower = ascii::Lower(rd.substr(0, 8));
      FUZZ_CHECK(lower.starts_with("https://") || (cfg.IsDev() && lower.starts_with("http://")));
      const std::string host = browserHost(rd);
      FUZZ_CHECK(allowedHost(host));
      for (const char c : host) FUZZ_CHECK(hostChar(c));
    }
  }

  // The escaped address travels as one query value and comes back unchanged.
  const std::string escaped = server::queryEscape(rd);
  for (const char c : escaped)
    FUZZ_CHECK(c == '%' || c == '-' || c == '.' || c == '_' || c == '~' || (c >= '0' && c <= '9') ||
               (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  const auto back = kivaro::http::PercentDecode(escaped, true);
  FUZZ_CHECK(back && *back == rd);

  // Each "role" pair of a raw query gives its decoded value, and no other pair gives one.
  const auto roles = server::requiredRoles(rd);
  std::size_t pairs = 0;
  for (std::string_view q = rd; !q.empty();) {
    const auto amp = q.find('&');
    if (q.substr(0, amp).starts_with("role=")) ++pairs;
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
  }
  FUZZ_CHECK(roles.size() <= pairs);
  // Roles written by queryEscape, one pair each among other pairs, are read back as written.
  std::string query = "rd=" + escaped;
  std::size_t written = 0;
  for (std::string_view rest = rd; !rest.empty(); ++written) {
    const auto cut = rest.find(',');
    (query += "&role=") += server::queryEscape(rest.substr(0, cut));
    query += "&x=role";
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  const auto read = server::requiredRoles(query);
  FUZZ_CHECK(read.size() == written);
  std::string_view rest = rd;
  for (const auto& r : read) {
    const auto cut = rest.find(',');
    FUZZ_CHECK(r == rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return 0;
}
