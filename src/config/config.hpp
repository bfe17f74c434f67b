#pragma once
// The whole configuration, read once from KIVARO_* variables, passed by value, never changed.
#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/netaddr.hpp"

namespace kivaro::config {

// The site's domain name: page titles, the default relying-party display name, the TOTP issuer.
inline constexpr std::string_view SiteDomain = "kivaro.example";

using Environment = std::string;

// "127.0.0.0/8,::1": a proxy on the same machine.
netaddr::PrefixList DefaultTrustedProxies();

struct RateLimitConfig {
  std::int64_t RegisterBeginPerHour = 0;
  std::int64_t LoginBeginPerHour = 0;
  std::int64_t LoginFinishPerHour = 0;
  // Failed code guesses per account from every address together.
  std::int64_t AccountFailuresPerHour = 0;
};

// How the rows that name a client (sessions, auth_events) keep its address: as it is, as its
// network (IPv4 /24, IPv6 /48), or as a keyed digest that is the same for one address.
enum class AddressForm { Full, Network, Keyed };

struct Config {
  std::string HTTPAddr;
  std::string PostgresDSN;
  std::string RedisAddr;
  std::string RedisPassword;
  std::string SessionHMACKey;  // raw bytes of the variable
  Environment Env;
  // How long a session lasts from its sign-in.
  std::chrono::seconds SessionTTL{std::chrono::hours(14 * 24)};
  // Live sessions an account may hold; a sign-in beyond them ends the oldest. At least 1.
  std::int64_t MaxSessions = 100;
  std::string WebAuthnRPID;
  std::string WebAuthnRPDisplayName;
  std::vector<std::string> WebAuthnRPOrigins;
  // "", "preferred" or "required": whether new passkeys should be discoverable.
  std::string WebAuthnResidentKey;
  // "preferred" or "required": whether every ceremony demands user verification.
  std::string WebAuthnUserVerification = "preferred";
  std::vector<std::string> AllowedOrigins;
  RateLimitConfig RateLimit;
  std::int64_t MinCredentialsForActive = 1;
  // Wrong codes in a row, from anywhere and however far apart, after which code sign-in is
  // refused until the account is unlocked.
  std::int64_t TOTPMaxFailures = 50;
  std::string ContentDir;
  // Optional; when empty the TOTP encryption key is derived from SessionHMACKey.
  std::string TOTPEncryptionKey;
  // KIVARO_AUDIT_ADDRESSES. Rate limits count the address itself whatever this says.
  AddressForm AuditAddresses = AddressForm::Full;
  // Open connections, idle ones included, beyond which new ones are closed at once.
  std::int64_t MaxConnections = 10000;
  // How long a kept-alive connection may wait for its next request before it is closed. At
  // least 16 s: a client that reuses a connection idle for 15 s must still find it open.
  std::chrono::seconds IdleTimeout{75};
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed.
  netaddr::PrefixList TrustedProxies = DefaultTrustedProxies();
  // Forward authentication. CookieDomain: empty means host-only cookies. RedirectHosts: lower
  // case, exact names and ".suffix" entries. PublicURL: scheme and host, no trailing "/".
  std::string CookieDomain;
  std::vector<std::string> RedirectHosts;
  std::string PublicURL;
  // The metrics listener's "host:port"; empty: nothing is counted and nothing more is served.
  std::string MetricsAddr;
  // How often the audit trail is sealed; zero when sealing is off ("off" or "0").
  std::chrono::seconds AuditSealInterval{10};

  // What keys for data kept at rest are derived from, each under its own label:
  // TOTPEncryptionKey when set, else SessionHMACKey.
  const std::string& AtRestKey() const {
    return TOTPEncryptionKey.empty() ? SessionHMACKey : TOTPEncryptionKey;
  }
  bool CookieSecure() const { return Env == "prod"; }
  bool IsDev() const { return Env == "dev"; }
};

// Reads the process environment. On failure the error's text is the joined validation messages.
[[nodiscard]] Result<Config> Load();

// The same, over a lookup function instead of the process environment and the public suffix
// list at `suffixList` (tests).
using Getenv = std::function<const char*(const char*)>;
[[nodiscard]] Result<Config> LoadFrom(const Getenv& getenv, const std::string& suffixList);

// Settings that are allowed but risky, one sentence each, for the service to log at start.
std::vector<std::string> Warnings(const Config& c);

// Every setting with its default, none validated: for a command that needs only some of them
// and checks those itself.
Config Read();
Config ReadFrom(const Getenv& getenv);

}  // namespace kivaro::config
