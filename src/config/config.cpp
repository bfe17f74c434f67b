#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "publicsuffix/list.hpp"

#include "common/timefmt.hpp"

namespace kivaro::config {

namespace {

constexpr std::string_view kDefaultRPOrigins = "http://localhost:8080";
constexpr std::string_view kDefaultContentDir = "/var/lib/kivaro/content";
constexpr std::size_t kMinKeyBytes = 32;
constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1";
constexpr std::string_view kDefaultSessionLifetime = "14d";
constexpr std::string_view kDefaultSealInterval = "10s";

// "off" or "0" turn sealing off; anything else is an age such as "10s". Nothing when malformed.
std::optional<std::chrono::seconds> sealInterval(std::string_view v) {
  if (v == "off" || v == "0") return std::chrono::seconds(0);
  const auto age = timefmt::ParseAge(v);
  if (!age || *age <= std::chrono::seconds(0)) return std::nullopt;
  return age;
}
constexpr std::string_view kDefaultAuditAddresses = "full";
constexpr std::int64_t kDefaultIdleSeconds = 75;
constexpr std::int64_t kMinIdleSeconds = 16;

// Unset and empty are the same; any other value, even blanks only, is taken verbatim.
std::string getenv(const Getenv& env, const char* key, std::string_view def) {
  const char* v = env(key);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// A malformed number is not an error: it silently falls back to the default, so a typo in an
// optional limit never stops the service.
std::int64_t getenvInt(const Getenv& env, const char* key, std::int64_t def) {
  const char* v = env(key);
  if (v == nullptr || *v == '\0') return def;
  std::string_view s(v);
  // from_chars takes "-" but not "+"; a lone sign still has to be followed by digits.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return def;
  }
  if (s.empty()) return def;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Every entry must parse; the malformed ones are left out, and named in `problems` when given.
netaddr::PrefixList parsePrefixes(const std::vector<std::string>& entries, std::string_view key,
                                  std::vector<std::string>* problems) {
  std::vector<netaddr::Prefix> out;
  for (const auto& e : entries) {
    if (auto p = netaddr::ParsePrefix(e)) out.push_back(*p);
    else if (problems) problems->push_back(std::string(key) + ": invalid entry \"" + e + "\"");
  }
  return netaddr::PrefixList(std::move(out));
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The host of "https://host[:port]", or empty when the URL is not that shape.
std::string publicHost(std::string_view url) {
  const auto l = lower(std::string(url));
  std::string_view rest = l;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return {};
  const auto colon = rest.find(':');
  const auto host = rest.substr(0, colon);
  if (colon != std::string_view::npos && !netaddr::ParsePort(rest.substr(colon + 1))) return {};
  return netaddr::IsHostName(host) ? std::string(host) : std::string();
}

// Whether "host:port" names only this machine: 127.0.0.0/8, ::1 or localhost. An empty host is
// every interface.
bool loopbackOnly(std::string_view addr) {
  const auto colon = addr.rfind(':');
  std::string host = lower(std::string(addr.substr(0, colon == std::string_view::npos ? addr.size() : colon)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  const auto a = netaddr::ParseAddr(host);
  return a && netaddr::IsLoopback(*a);
}

std::optional<AddressForm> addressForm(std::string_view v) {
  if (v == "full") return AddressForm::Full;
  if (v == "network") return AddressForm::Network;
  if (v == "keyed") return AddressForm::Keyed;
  return std::nullopt;
}

}  // namespace

netaddr::PrefixList DefaultTrustedProxies() {
  return parsePrefixes(splitCSV(kDefaultTrustedProxies), "", nullptr);
}

Config ReadFrom(const Getenv& env) {
  Config c;
  c.HTTPAddr = getenv(env, "KIVARO_HTTP_ADDR", ":8080");
  c.PostgresDSN = getenv(env, "KIVARO_POSTGRES_DSN", "");
  c.RedisAddr = getenv(env, "KIVARO_REDIS_ADDR", "127.0.0.1:6379");
  c.RedisPassword = getenv(env, "KIVARO_REDIS_PASSWORD", "");
  c.SessionHMACKey = getenv(env, "KIVARO_SESSION_HMAC_KEY", "");
  c.Env = getenv(env, "KIVARO_ENV", "prod");
  // Read unchecked here, as every setting is; Load refuses a lifetime that does not parse.
  if (const auto ttl =
          timefmt::ParseAge(getenv(env, "KIVARO_SESSION_LIFETIME", kDefaultSessionLifetime)))
    c.SessionTTL = *ttl;
  c.MaxSessions = getenvInt(env, "KIVARO_MAX_SESSIONS", 100);
  c.WebAuthnRPID = getenv(env, "KIVARO_WEBAUTHN_RP_ID", "localhost");
  c.WebAuthnRPDisplayName =
      getenv(env, "KIVARO_WEBAUTHN_RP_DISPLAY_NAME", std::string(SiteDomain) + " Auth");
  c.WebAuthnRPOrigins = splitCSV(getenv(env, "KIVARO_WEBAUTHN_RP_ORIGINS", kDefaultRPOrigins));
  c.WebAuthnResidentKey = getenv(env, "KIVARO_WEBAUTHN_RESIDENT_KEY", "");
  c.WebAuthnUserVerification = getenv(env, "KIVARO_WEBAUTHN_USER_VERIFICATION", "preferred");
  c.AllowedOrigins = splitCSV(getenv(env, "KIVARO_ALLOWED_ORIGINS", ""));
  c.RateLimit.RegisterBeginPerHour = getenvInt(env, "KIVARO_RATELIMIT_REGISTER_BEGIN", 5);
  c.RateLimit.LoginBeginPerHour = getenvInt(env, "KIVARO_RATELIMIT_LOGIN_BEGIN", 30);
  c.RateLimit.LoginFinishPerHour = getenvInt(env, "KIVARO_RATELIMIT_LOGIN_FINISH", 6);
  c.RateLimit.AccountFailuresPerHour = getenvInt(env, "KIVARO_RATELIMIT_ACCOUNT_FAILURES", 20);
  c.MinCredentialsForActive = getenvInt(env, "KIVARO_MIN_CREDENTIALS", 1);
  c.TOTPMaxFailures = getenvInt(env, "KIVARO_TOTP_MAX_FAILURES", 50);
  c.ContentDir = getenv(env, "KIVARO_CONTENT_DIR", kDefaultContentDir);
  c.TOTPEncryptionKey = getenv(env, "KIVARO_TOTP_ENCRYPTION_KEY", "");
  c.AuditAddresses =
      addressForm(getenv(env, "KIVARO_AUDIT_ADDRESSES", kDefaultAuditAddresses)).value_or(AddressForm::Full);
  c.MaxConnections = getenvInt(env, "KIVARO_MAX_CONNECTIONS", 10000);
  c.IdleTimeout = std::chrono::seconds(getenvInt(env, "KIVARO_IDLE_TIMEOUT", kDefaultIdleSeconds));
  c.TrustedProxies = parsePrefixes(
      splitCSV(getenv(env, "KIVARO_TRUSTED_PROXIES", kDefaultTrustedProxies)), "", nullptr);
  // Forward authentication.
  c.CookieDomain = lower(getenv(env, "KIVARO_COOKIE_DOMAIN", ""));
  if (c.CookieDomain.starts_with('.')) c.CookieDomain.erase(0, 1);  // browsers ignore it anyway
  for (auto& h : splitCSV(getenv(env, "KIVARO_REDIRECT_HOSTS", ""))) c.RedirectHosts.push_back(lower(h));
  c.PublicURL = getenv(env, "KIVARO_PUBLIC_URL", "");
  if (c.PublicURL.ends_with('/')) c.PublicURL.pop_back();
  c.MetricsAddr = getenv(env, "KIVARO_METRICS_ADDR", "");
  if (const auto every = sealInterval(getenv(env, "KIVARO_AUDIT_SEAL_INTERVAL", kDefaultSealInterval)))
    c.AuditSealInterval = *every;
  return c;
}

std::vector<std::string> Warnings(const Config& c) {
  std::vector<std::string> out;
  if (c.TrustedProxies.HasCatchAll())
    out.push_back("KIVARO_TRUSTED_PROXIES spans every address: any client can name its own "
                  "address and scheme in X-Forwarded-For and X-Forwarded-Proto");
  if (c.IsDev() && !loopbackOnly(c.HTTPAddr))
    out.push_back("KIVARO_ENV=dev on a non-loopback address: cookies without Secure and "
                  "POST /debug/session are reachable from the network");
  return out;
}

Result<Config> LoadFrom(const Getenv& env, const std::string& suffixList) {
  const Config c = ReadFrom(env);

  std::vector<std::string> problems;
  if (c.PostgresDSN.empty()) problems.push_back("KIVARO_POSTGRES_DSN is required");
  if (c.RedisPassword.empty()) problems.push_back("KIVARO_REDIS_PASSWORD is required");
  if (c.SessionHMACKey.size() < kMinKeyBytes)
    problems.push_back("KIVARO_SESSION_HMAC_KEY must be at least 32 bytes");
  if (c.WebAuthnRPOrigins.empty()) problems.push_back("KIVARO_WEBAUTHN_RP_ORIGINS is required");
  if (c.AllowedOrigins.empty()) problems.push_back("KIVARO_ALLOWED_ORIGINS is required");
  // Browsers send "null" from every sandboxed frame, local file and opaque redirect alike.
  if (std::ranges::any_of(c.AllowedOrigins, [](const std::string& o) { return lower(o) == "null"; }))
    problems.push_back("KIVARO_ALLOWED_ORIGINS: \"null\" is the origin of any sandboxed page or local file");
  if (c.Env != "dev" && c.Env != "prod") problems.push_back("KIVARO_ENV must be \"dev\" or \"prod\"");
  // Unset means "derive from the session key"; a short explicit key would weaken every stored
  // secret, so it is refused rather than stretched.
  if (!c.TOTPEncryptionKey.empty() && c.TOTPEncryptionKey.size() < kMinKeyBytes)
    problems.push_back("KIVARO_TOTP_ENCRYPTION_KEY must be at least 32 bytes");
  if (!addressForm(getenv(env, "KIVARO_AUDIT_ADDRESSES", kDefaultAuditAddresses)))
    problems.push_back("KIVARO_AUDIT_ADDRESSES must be \"full\", \"network\" or \"keyed\"");
  // Unlike the rate limits, there is no "off": a cap of none would refuse every connection.
  if (c.MaxConnections < 1) problems.push_back("KIVARO_MAX_CONNECTIONS must be at least 1");
  if (c.IdleTimeout.count() < kMinIdleSeconds)
    problems.push_back("KIVARO_IDLE_TIMEOUT must be at least 16 seconds");
  // Nor here: the lock is what bounds guessing over months, where the hourly budget does not.
  if (c.TOTPMaxFailures < 1) problems.push_back("KIVARO_TOTP_MAX_FAILURES must be at least 1");
  if (!c.WebAuthnResidentKey.empty() && c.WebAuthnResidentKey != "preferred" &&
      c.WebAuthnResidentKey != "required")
    problems.push_back(
        "KIVARO_WEBAUTHN_RESIDENT_KEY must be \"preferred\" or \"required\" when set");
  if (c.WebAuthnUserVerification != "preferred" && c.WebAuthnUserVerification != "required")
    problems.push_back("KIVARO_WEBAUTHN_USER_VERIFICATION must be \"preferred\" or \"required\"");
  // A session that ends as it begins would sign nobody in.
  if (const auto ttl =
          timefmt::ParseAge(getenv(env, "KIVARO_SESSION_LIFETIME", kDefaultSessionLifetime));
      !ttl || *ttl <= std::chrono::seconds(0))
    problems.push_back(
        "KIVARO_SESSION_LIFETIME must be a whole number and a unit (s, m, h, d, w), such as 14d");
  if (!sealInterval(getenv(env, "KIVARO_AUDIT_SEAL_INTERVAL", kDefaultSealInterval)))
    problems.push_back(
        "KIVARO_AUDIT_SEAL_INTERVAL must be a whole number and a unit (s, m, h, d, w), such as 10s, or \"off\"");
  // No cap of none: every sign-in would end the session it made.
  if (c.MaxSessions < 1) problems.push_back("KIVARO_MAX_SESSIONS must be at least 1");
  parsePrefixes(splitCSV(getenv(env, "KIVARO_TRUSTED_PROXIES", kDefaultTrustedProxies)),
                "KIVARO_TRUSTED_PROXIES", &problems);
  // Read only when a setting needs it: a cookie domain or a redirect suffix at a public suffix
  // would reach every site registered under it.
  std::optional<publicsuffix::List> suffixes;
  auto isPublic = [&](std::string_view host) {
    if (!suffixes) suffixes = publicsuffix::List::Load(suffixList);
    return suffixes->IsPublic(host);
  };
  if (!c.CookieDomain.empty() && !netaddr::IsHostName(c.CookieDomain))
    problems.push_back("KIVARO_COOKIE_DOMAIN: invalid domain \"" + c.CookieDomain + "\"");
  else if (!c.CookieDomain.empty() && isPublic(c.CookieDomain))
    problems.push_back("KIVARO_COOKIE_DOMAIN: \"" + c.CookieDomain + "\" is a public suffix");
  for (const auto& h : c.RedirectHosts) {
    const bool suffix = h.starts_with('.');
    const auto name = suffix ? std::string_view(h).substr(1) : std::string_view(h);
    if (!netaddr::IsHostName(name))
      problems.push_back("KIVARO_REDIRECT_HOSTS: invalid entry \"" + h + "\"");
    else if (suffix && isPublic(name))
      problems.push_back("KIVARO_REDIRECT_HOSTS: \"" + h + "\" is a public suffix");
  }
  if (!c.PublicURL.empty()) {
    const auto host = publicHost(c.PublicURL);
    if (host.empty())
      problems.push_back("KIVARO_PUBLIC_URL must be a scheme and host, such as \"https://auth.example.com\"");
    // The cookie has to reach the service's own host, or no sign-in would ever stick.
    else if (!c.CookieDomain.empty() && host != c.CookieDomain && !host.ends_with("." + c.CookieDomain))
      problems.push_back("KIVARO_COOKIE_DOMAIN must be a parent of the KIVARO_PUBLIC_URL host");
  }

  if (problems.empty()) return c;
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p;
  }
  return Fail(std::move(text));
}

namespace {
const char* processEnv(const char* key) { return std::getenv(key); }
}  // namespace

Result<Config> Load() { return LoadFrom(processEnv, std::string(publicsuffix::kDebianPath)); }

Config Read() { return ReadFrom(processEnv); }

}  // namespace kivaro::config
