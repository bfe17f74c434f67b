// The settings as read from KIVARO_* variables, on untrusted values. Each line of the input is
// "NAME=value", NAME with or without its "KIVARO_" prefix, over the smallest environment that
// passes validation.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/netaddr.hpp"
#include "config/config.hpp"

namespace config = kivaro::config;

namespace {

bool hostName(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find("..") != std::string_view::npos)
    return false;
  return h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string_view::npos;
}

// What a whole-number setting holds: an optional sign and decimal digits within 64 bits;
// anything else leaves the default.
std::int64_t number(const std::map<std::string, std::string>& env, const std::string& key,
                    std::int64_t def) {
  const auto it = env.find(key);
  if (it == env.end()) return def;
  const std::string_view v = it->second.c_str();  // as far as the process environment would hold it
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return def;
  errno = 0;
  const std::string text(v);
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? def : n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string> env{{"KIVARO_POSTGRES_DSN", "postgres://x"},
                                         {"KIVARO_REDIS_PASSWORD", "pw"},
                                         {"KIVARO_SESSION_HMAC_KEY", std::string(32, 'k')},
                                         {"KIVARO_ALLOWED_ORIGINS", "https://a.example"}};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const auto nl = in.find('\n');
    const auto line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    if (!name.starts_with("KIVARO_")) name = "KIVARO_" + name;
    env[name] = std::string(line.substr(eq + 1));
  }
  const config::Getenv getenv = [&env](const char* key) -> const char* {
    const auto it = env.find(key);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  const config::Config read = config::ReadFrom(getenv);
  FUZZ_CHECK(read.RateLimit.LoginBeginPerHour == number(env, "KIVARO_RATELIMIT_LOGIN_BEGIN", 30));
  FUZZ_CHECK(read.MaxConnections == number(env, "KIVARO_MAX_CONNECTIONS", 10000));
  FUZZ_CHECK(read.MinCredentialsForActive == number(env, "KIVARO_MIN_CREDENTIALS", 1));
  for (const auto& o : read.WebAuthnRPOrigins)
    FUZZ_CHECK(!o.empty() && o.find(',') == std::string::npos);

  // No public suffix list: the rule then known (a single label is public) holds on every machine,
  // so a find replays the same everywhere.
  const auto c = config::LoadFrom(getenv, "/nonexistent/public_suffix_list.dat");
  if (!c) {
    FUZZ_CHECK(!c.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(c->IsDev() || c->Env == "prod");
  FUZZ_CHECK(c->MaxConnections >= 1);
  FUZZ_CHECK(c->MaxSessions >= 1);
  FUZZ_CHECK(c->TOTPMaxFailures >= 1);
  FUZZ_CHECK(c->IdleTimeout >= std::chrono::seconds(16));
  FUZZ_CHECK(c->WebAuthnUserVerification == "preferred" || c->WebAuthnUserVerification == "required");
  FUZZ_CHECK(c->CookieDomain.empty() || c->CookieDomain.find('.') != std::string::npos);
  FUZZ_CHECK(c->SessionHMACKey.size() >= 32);
  FUZZ_CHECK(c->TOTPEncryptionKey.empty() || c->TOTPEncryptionKey.size() >= 32);
  FUZZ_CHECK(c->WebAuthnResidentKey.empty() || c->WebAuthnResidentKey == "preferred" ||
             c->WebAuthnResidentKey == "required");
  FUZZ_CHECK(c->CookieDomain.empty() || hostName(c->CookieDomain));
  for (const auto& h : c->RedirectHosts)
    FUZZ_CHECK(hostName(h.starts_with('.') ? std::string_view(h).substr(1) : std::string_view(h)));
  // Every trusted range named was read: none is silently left out.
  if (const auto it = env.find("KIVARO_TRUSTED_PROXIES"); it != env.end()) {
    std::string_view list = it->second.c_str();
    while (!list.empty()) {
      const auto comma = list.find(',');
      auto entry = list.substr(0, comma);
      while (!entry.empty() &&
             std::string_view(" \t\n\r\f\v").find(entry.front()) != std::string_view::npos)
        entry.remove_prefix(1);
      while (!entry.empty() &&
             std::string_view(" \t\n\r\f\v").find(entry.back()) != std::string_view::npos)
        entry.remove_suffix(1);
      if (!entry.empty()) {
        const auto p = kivaro::netaddr::ParsePrefix(entry);
        FUZZ_CHECK(p && c->TrustedProxies.Contains(p->base));
      }
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  if (!c->PublicURL.empty()) {
    FUZZ_CHECK(!c->PublicURL.ends_with('/'));
    std::string_view rest = c->PublicURL;
    rest.remove_prefix(rest.find("://") + 3);
    std::string host(rest.substr(0, rest.find(':')));
    for (char& ch : host)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    FUZZ_CHECK(hostName(host));
    // The cookie reaches the service's own host.
    if (!c->CookieDomain.empty())
      FUZZ_CHECK(host == c->CookieDomain || host.ends_with("." + c->CookieDomain));
  }
  return 0;
}
