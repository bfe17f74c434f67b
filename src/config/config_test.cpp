/*
 * Tests how the KIVARO_* variables become a Config: defaults, parsing, the joined message of a
 * refused load, and the warnings for risky settings that still load. Most cases start from
 * valid(), change entries through with(), and go to load(), which gives LoadFrom a lookup over
 * that map and a small rule file instead of the process environment and the installed list.
 * Messages are compared whole, so wording and order are part of what is tested. The last test
 * calls Load() and sets real environment variables, which it has to clear before an assertion can
 * end it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace kivaro::config {
namespace {

using Env = std::map<std::string, std::string>;

// A few rules in the list's shapes, so that the cases below do not hang on the installed list.
const std::string& suffixList() {
  // A function-local static: the rule file is written once, on first use, and later calls return
  // the same path.
  static const std::string path = [] {
    const std::string p = testing::TempDir() + "/config_test_public_suffix_list.dat";
    std::ofstream(p) << "// comment\ncom\nuk\nco.uk\n*.ck\n!www.ck\ngithub.io\n";
    return p;
  }();
  return path;
}

// Runs LoadFrom over a map. The lambda holds env by reference, which is enough because it is used
// only during this call; a caller may therefore pass a temporary map.
Result<Config> load(const Env& env, const std::string& list = suffixList()) {
  return LoadFrom(
      [&env](const char* key) -> const char* {
        // A missing key gives nullptr, as std::getenv does, while an entry set to "" gives a
        // pointer to an empty string. LoadFrom treats both as unset, but the two paths stay
        // distinct here.
        auto it = env.find(key);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      list);
}

// The smallest environment that passes validation.
Env valid() {
  // KIVARO_WEBAUTHN_RP_ORIGINS is required as well but has a default, so it need not appear. The
  // session key has exactly the 32 bytes demanded, so taking one byte off already fails.
  return {{"KIVARO_POSTGRES_DSN", "postgres://x"},
          {"KIVARO_REDIS_PASSWORD", "pw"},
          {"KIVARO_SESSION_HMAC_KEY", std::string(32, 'k')},
          {"KIVARO_ALLOWED_ORIGINS", "https://a.example"}};
}

// Takes the map by value and returns the changed copy, so calls nest to set several variables and
// no case affects another. Assignment through [] replaces an entry that valid() already holds,
// which is how the key and origin cases override it.
Env with(Env e, const std::string& k, const std::string& v) {
  e[k] = v;
  return e;
}

// A named environment and the joined message it loads with (empty: it loads).
struct LoadCase { std::string name; Env env; std::string want; };
// Takes the array by reference so that N is deduced and the loop covers the whole table. The error
// text must equal want exactly: a case also fails when an unexpected second problem is reported
// next to the expected one.
template <std::size_t N>
void expectLoads(const LoadCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.env);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    // error() is read only once the load is known to have failed. A failing ASSERT returns from
    // this helper, so the remaining cases of the table are skipped, but the calling test goes on.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Pins the default of most settings. Changing one in ReadFrom has to be matched here, since
// operators who leave a variable unset depend on it.
TEST(Load, DefaultsWhenOnlyRequiredSet) {
  auto c = load(valid());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->HTTPAddr, ":8080");
  EXPECT_EQ(c->RedisAddr, "127.0.0.1:6379");
  EXPECT_EQ(c->Env, "prod");
  EXPECT_TRUE(c->CookieSecure());
  EXPECT_FALSE(c->IsDev());
  // The default is written "14d", and 14 x 24 is 336 hours.
  EXPECT_EQ(c->SessionTTL, std::chrono::hours(336));
  EXPECT_EQ(c->MaxSessions, 100);
  EXPECT_EQ(c->WebAuthnUserVerification, "preferred");
  EXPECT_EQ(c->WebAuthnRPID, "localhost");
  EXPECT_EQ(c->WebAuthnRPDisplayName, std::string(SiteDomain) + " Auth");
  EXPECT_EQ(c->WebAuthnRPOrigins, std::vector<std::string>{"http://localhost:8080"});
  EXPECT_EQ(c->RateLimit.RegisterBeginPerHour, 5);
  EXPECT_EQ(c->RateLimit.LoginBeginPerHour, 30);
  EXPECT_EQ(c->RateLimit.LoginFinishPerHour, 6);
  EXPECT_EQ(c->RateLimit.AccountFailuresPerHour, 20);
  EXPECT_EQ(c->MinCredentialsForActive, 1);
  EXPECT_EQ(c->ContentDir, "/var/lib/kivaro/content");
  EXPECT_EQ(c->TOTPEncryptionKey, "");
  EXPECT_EQ(c->MaxConnections, 10000);
  EXPECT_EQ(c->IdleTimeout, std::chrono::seconds(75));
  EXPECT_EQ(c->TOTPMaxFailures, 50);
  EXPECT_EQ(c->WebAuthnResidentKey, "");
  EXPECT_EQ(c->AuditAddresses, AddressForm::Full);
}

TEST(Load, ValuesAreVerbatimAndEmptyMeansDefault) {
  Env e = valid();
  e["KIVARO_HTTP_ADDR"] = "not an address";  // listening reports it, not Load
  // Two blanks are not empty: only an unset variable or one whose first character is the
  // terminator takes the default, so this value must not turn into "localhost".
  e["KIVARO_WEBAUTHN_RP_ID"] = "  ";
  e["KIVARO_REDIS_ADDR"] = "";
  e["KIVARO_ENV"] = "dev";
  // 38 bytes with the outer blanks and 36 without, so a trimmed key would pass the length check as
  // well; the equality below is what shows that the blanks are kept.
  e["KIVARO_SESSION_HMAC_KEY"] = " key with spaces, exactly thirty-two+ ";
  auto c = load(e);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->HTTPAddr, "not an address");
  EXPECT_EQ(c->WebAuthnRPID, "  ");
  EXPECT_EQ(c->RedisAddr, "127.0.0.1:6379");
  EXPECT_EQ(c->SessionHMACKey, " key with spaces, exactly thirty-two+ ");
  EXPECT_TRUE(c->IsDev());
  EXPECT_FALSE(c->CookieSecure());
}

// Uses the login-begin limit because its value is not validated: whatever the parser returns, zero
// and negatives included, reaches the Config and can be compared.
TEST(Load, Integers) {
  struct Case { std::string value; std::int64_t want; };
  // 30 is the default, so it marks a rejected value. The whole text must be a number: "12.5" and
  // "0x10" stop after "12" and "0", and "10 " stops before the blank, so all three fall back. "+7"
  // works because the plus is removed before parsing, while "+-7" is turned down explicitly. A
  // number one past the range falls back too, rather than being clamped to the largest.
  const Case cases[] = {
      {"abc", 30},  {"12.5", 30}, {" 10", 30}, {"10 ", 30}, {"", 30},
      {"+", 30},    {"-", 30},    {"+-7", 30}, {"0x10", 30},
      {"9223372036854775808", 30},  // one past the range
      {"0", 0},     {"-1", -1},   {"+7", 7},   {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    auto got = load(with(valid(), "KIVARO_RATELIMIT_LOGIN_BEGIN", c.value));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->RateLimit.LoginBeginPerHour, c.want);
  }
  // Each integer variable lands in its own field.
  Env e = valid();
  // The values differ from one another and from the defaults, so two swapped variables would show.
  // The login-begin limit is left unset and must stay at 30.
  e["KIVARO_RATELIMIT_REGISTER_BEGIN"] = "11";
  e["KIVARO_RATELIMIT_LOGIN_FINISH"] = "13";
  e["KIVARO_RATELIMIT_ACCOUNT_FAILURES"] = "0";
  e["KIVARO_MIN_CREDENTIALS"] = "-2";
  auto got = load(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RateLimit.RegisterBeginPerHour, 11);
  EXPECT_EQ(got->RateLimit.LoginBeginPerHour, 30);
  EXPECT_EQ(got->RateLimit.LoginFinishPerHour, 13);
  EXPECT_EQ(got->RateLimit.AccountFailuresPerHour, 0);
  EXPECT_EQ(got->MinCredentialsForActive, -2);
}

TEST(Load, Lists) {
  using L = std::vector<std::string>;
  struct Case { std::string value; L want; };
  const Case cases[] = {
      {"https://a.example,   ", {"https://a.example"}},
      {" https://A.example ,\thttps://b.example,https://A.example",
       {"https://A.example", "https://b.example", "https://A.example"}},  // order, case, duplicates kept
      {",,https://c.example,", {"https://c.example"}},
      {"x y", {"x y"}},  // inner blanks stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    Env e = valid();
    e["KIVARO_ALLOWED_ORIGINS"] = c.value;
    // The same value goes to both list variables, which are parsed by the same splitter, so one
    // table covers the two fields.
    e["KIVARO_WEBAUTHN_RP_ORIGINS"] = c.value;
    auto got = load(e);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AllowedOrigins, c.want);
    EXPECT_EQ(got->WebAuthnRPOrigins, c.want);
  }
}

// Covers the checks in LoadFrom that concern a single setting. The problems are joined with "; "
// in the order the checks run, so moving a check changes the expected text of the cases that trip
// several.
TEST(Load, ValidationMessages) {
  // With nothing set, the relying-party origins are not reported because their default applies. A
  // lone comma is different: the variable is not empty, so the default is not used, yet the list
  // it splits into is. The word settings are compared exactly, so "Prod", " prod" and "Preferred"
  // are refused. For durations, "14" has no unit, "0h" is not above zero, and 40000 days are about
  // 109 years, past the limit of a century.
  const LoadCase cases[] = {
      {"nothing set", {},
       "KIVARO_POSTGRES_DSN is required; KIVARO_REDIS_PASSWORD is required; "
       "KIVARO_SESSION_HMAC_KEY must be at least 32 bytes; KIVARO_ALLOWED_ORIGINS is required"},
      {"31-byte key", with(valid(), "KIVARO_SESSION_HMAC_KEY", std::string(31, 'k')),
       "KIVARO_SESSION_HMAC_KEY must be at least 32 bytes"},
      // Eleven three-byte characters are 33 bytes: bytes count, not characters.
      {"33 bytes in 11 characters",
       with(valid(), "KIVARO_SESSION_HMAC_KEY",
            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"),
       ""},
      {"rp origins a lone comma", with(valid(), "KIVARO_WEBAUTHN_RP_ORIGINS", ","),
       "KIVARO_WEBAUTHN_RP_ORIGINS is required"},
      {"allowed origins a lone comma", with(valid(), "KIVARO_ALLOWED_ORIGINS", ","),
       "KIVARO_ALLOWED_ORIGINS is required"},
      {"allowed origins blanks only", with(valid(), "KIVARO_ALLOWED_ORIGINS", "  , "),
       "KIVARO_ALLOWED_ORIGINS is required"},
      {"env Prod", with(valid(), "KIVARO_ENV", "Prod"), "KIVARO_ENV must be \"dev\" or \"prod\""},
      {"env production", with(valid(), "KIVARO_ENV", "production"),
       "KIVARO_ENV must be \"dev\" or \"prod\""},
      {"env leading space", with(valid(), "KIVARO_ENV", " prod"),
       "KIVARO_ENV must be \"dev\" or \"prod\""},
      {"short totp key", with(valid(), "KIVARO_TOTP_ENCRYPTION_KEY", std::string(31, 't')),
       "KIVARO_TOTP_ENCRYPTION_KEY must be at least 32 bytes"},
      {"no connections allowed", with(valid(), "KIVARO_MAX_CONNECTIONS", "0"),
       "KIVARO_MAX_CONNECTIONS must be at least 1"},
      {"negative connection cap", with(valid(), "KIVARO_MAX_CONNECTIONS", "-5"),
       "KIVARO_MAX_CONNECTIONS must be at least 1"},
      {"one connection", with(valid(), "KIVARO_MAX_CONNECTIONS", "1"), ""},
      // A connection idle 15 s must still answer, so 15 is too short and 16 the least allowed.
      {"idle timeout 15 s", with(valid(), "KIVARO_IDLE_TIMEOUT", "15"),
       "KIVARO_IDLE_TIMEOUT must be at least 16 seconds"},
      {"idle timeout 0", with(valid(), "KIVARO_IDLE_TIMEOUT", "0"),
       "KIVARO_IDLE_TIMEOUT must be at least 16 seconds"},
      {"idle timeout 16 s", with(valid(), "KIVARO_IDLE_TIMEOUT", "16"), ""},
      {"no wrong code allowed", with(valid(), "KIVARO_TOTP_MAX_FAILURES", "0"),
       "KIVARO_TOTP_MAX_FAILURES must be at least 1"},
      {"one wrong code allowed", with(valid(), "KIVARO_TOTP_MAX_FAILURES", "1"), ""},
      {"resident key preferred", with(valid(), "KIVARO_WEBAUTHN_RESIDENT_KEY", "preferred"), ""},
      {"resident key required", with(valid(), "KIVARO_WEBAUTHN_RESIDENT_KEY", "required"), ""},
      {"resident key Preferred", with(valid(), "KIVARO_WEBAUTHN_RESIDENT_KEY", "Preferred"),
       "KIVARO_WEBAUTHN_RESIDENT_KEY must be \"preferred\" or \"required\" when set"},
      {"resident key discouraged", with(valid(), "KIVARO_WEBAUTHN_RESIDENT_KEY", "discouraged"),
       "KIVARO_WEBAUTHN_RESIDENT_KEY must be \"preferred\" or \"required\" when set"},
      {"user verification required", with(valid(), "KIVARO_WEBAUTHN_USER_VERIFICATION", "required"),
       ""},
      {"user verification discouraged",
       with(valid(), "KIVARO_WEBAUTHN_USER_VERIFICATION", "discouraged"),
       "KIVARO_WEBAUTHN_USER_VERIFICATION must be \"preferred\" or \"required\""},
      {"session lifetime without a unit", with(valid(), "KIVARO_SESSION_LIFETIME", "14"),
       "KIVARO_SESSION_LIFETIME must be a whole number and a unit (s, m, h, d, w), such as 14d"},
      {"session lifetime of nothing", with(valid(), "KIVARO_SESSION_LIFETIME", "0h"),
       "KIVARO_SESSION_LIFETIME must be a whole number and a unit (s, m, h, d, w), such as 14d"},
      {"session lifetime past a century", with(valid(), "KIVARO_SESSION_LIFETIME", "40000d"),
       "KIVARO_SESSION_LIFETIME must be a whole number and a unit (s, m, h, d, w), such as 14d"},
      {"seal interval without a unit", with(valid(), "KIVARO_AUDIT_SEAL_INTERVAL", "10"),
       "KIVARO_AUDIT_SEAL_INTERVAL must be a whole number and a unit (s, m, h, d, w), such as 10s, or \"off\""},
      {"seal interval of nothing", with(valid(), "KIVARO_AUDIT_SEAL_INTERVAL", "0s"),
       "KIVARO_AUDIT_SEAL_INTERVAL must be a whole number and a unit (s, m, h, d, w), such as 10s, or \"off\""},
      {"no sessions allowed", with(valid(), "KIVARO_MAX_SESSIONS", "0"),
       "KIVARO_MAX_SESSIONS must be at least 1"},
      {"audit addresses Keyed", with(valid(), "KIVARO_AUDIT_ADDRESSES", "Keyed"),
       "KIVARO_AUDIT_ADDRESSES must be \"full\", \"network\" or \"keyed\""},
      {"audit addresses hashed", with(valid(), "KIVARO_AUDIT_ADDRESSES", "hashed"),
       "KIVARO_AUDIT_ADDRESSES must be \"full\", \"network\" or \"keyed\""},
      {"every check, in order",
       {{"KIVARO_WEBAUTHN_RP_ORIGINS", " , "},
        {"KIVARO_ALLOWED_ORIGINS", ","},
        {"KIVARO_ENV", "staging"},
        {"KIVARO_TOTP_ENCRYPTION_KEY", "short"},
        {"KIVARO_WEBAUTHN_RESIDENT_KEY", "yes"}},
       "KIVARO_POSTGRES_DSN is required; KIVARO_REDIS_PASSWORD is required; "
       "KIVARO_SESSION_HMAC_KEY must be at least 32 bytes; KIVARO_WEBAUTHN_RP_ORIGINS is required; "
       "KIVARO_ALLOWED_ORIGINS is required; KIVARO_ENV must be \"dev\" or \"prod\"; "
       "KIVARO_TOTP_ENCRYPTION_KEY must be at least 32 bytes; "
       "KIVARO_WEBAUTHN_RESIDENT_KEY must be \"preferred\" or \"required\" when set"},
  };
  expectLoads(cases);
  // The table shows only whether an environment loads, so the shortest key allowed is loaded
  // separately to check that its value arrives unchanged.
  auto ok = load(with(valid(), "KIVARO_TOTP_ENCRYPTION_KEY", std::string(32, 't')));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->TOTPEncryptionKey, std::string(32, 't'));
}

// Both values differ from their defaults of 14 days and 100 sessions, so the test shows that the
// variables are really used.
TEST(Load, SessionSettings) {
  Env e = valid();
  e["KIVARO_SESSION_LIFETIME"] = "90m";
  e["KIVARO_MAX_SESSIONS"] = "3";
  auto c = load(e);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->SessionTTL, std::chrono::minutes(90));
  EXPECT_EQ(c->MaxSessions, 3);
  // Weeks are a unit too: 2 x 7 days. That equals the default span, so it is the 90 minutes above
  // that show a set lifetime replacing the default.
  EXPECT_EQ(load(with(valid(), "KIVARO_SESSION_LIFETIME", "2w"))->SessionTTL,
            std::chrono::days(14));
}

TEST(Load, AuditAddresses) {
  struct Case { std::string value; AddressForm want; };
  // The empty value stands for the default and must give Full. An unknown word would also read as
  // Full in ReadFrom, and it is a separate check in LoadFrom that refuses it; ValidationMessages
  // holds those cases.
  const Case cases[] = {{"", AddressForm::Full},
                        {"full", AddressForm::Full},
                        {"network", AddressForm::Network},
                        {"keyed", AddressForm::Keyed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = load(with(valid(), "KIVARO_AUDIT_ADDRESSES", c.value));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AuditAddresses, c.want);
  }
  // The keys for what is kept at rest follow the TOTP key once one is set.
  auto c = load(valid());
  EXPECT_EQ(c->AtRestKey(), c->SessionHMACKey);
  // The session key is still set here, so the next line shows that the TOTP key takes precedence
  // over it rather than merely filling a gap.
  c = load(with(valid(), "KIVARO_TOTP_ENCRYPTION_KEY", std::string(32, 't')));
  EXPECT_EQ(c->AtRestKey(), std::string(32, 't'));
}

TEST(Load, AuditSealInterval) {
  EXPECT_EQ(load(valid())->AuditSealInterval, std::chrono::seconds(10));
  EXPECT_EQ(load(with(valid(), "KIVARO_AUDIT_SEAL_INTERVAL", "1m"))->AuditSealInterval,
            std::chrono::minutes(1));
  // These two words are recognised before the duration parser runs and are the only way to get
  // zero. "0s" means the same span but is refused, as ValidationMessages checks, so sealing is not
  // switched off by a duration.
  for (const char* off : {"off", "0"})
    EXPECT_EQ(load(with(valid(), "KIVARO_AUDIT_SEAL_INTERVAL", off))->AuditSealInterval,
              std::chrono::seconds(0));
}

TEST(Load, TrustedProxies) {
  // The parsed address is dereferenced without a check, so the literals passed in must be valid
  // addresses.
  const auto in = [](const Config& c, const char* a) {
    return c.TrustedProxies.Contains(*netaddr::ParseAddr(a));
  };
  auto def = load(valid());
  ASSERT_TRUE(def);
  EXPECT_TRUE(in(*def, "127.0.0.1"));
  EXPECT_TRUE(in(*def, "::1"));
  EXPECT_FALSE(in(*def, "10.0.0.1"));
  // A default Config (as tests build it) trusts the same.
  EXPECT_TRUE(in(Config{}, "127.0.0.1"));

  // Blanks around the entries and the trailing comma must not matter, and both address families
  // may share one list.
  auto set = load(with(valid(), "KIVARO_TRUSTED_PROXIES", " 10.0.0.0/8 , 2001:db8::/32,"));
  ASSERT_TRUE(set);
  EXPECT_TRUE(in(*set, "10.2.3.4"));
  EXPECT_TRUE(in(*set, "2001:db8::7"));
  EXPECT_FALSE(in(*set, "127.0.0.1"));  // the list replaces the default

  // A good entry beside bad ones does not rescue the list. The two bad ones are named separately,
  // in list order: a host name is not an address, and an IPv4 prefix has at most 32 bits.
  auto bad = load(with(valid(), "KIVARO_TRUSTED_PROXIES", "10.0.0.0/8,proxy.example,10.0.0.0/33"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "KIVARO_TRUSTED_PROXIES: invalid entry \"proxy.example\"; "
            "KIVARO_TRUSTED_PROXIES: invalid entry \"10.0.0.0/33\"");
}

// Checks first that all three settings are empty by default, then how they are normalised, then
// which combinations are refused.
TEST(Load, ForwardAuthentication) {
  auto def = load(valid());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->CookieDomain, "");
  EXPECT_TRUE(def->RedirectHosts.empty());
  EXPECT_EQ(def->PublicURL, "");

  Env e = valid();
  // The value is lowered and then loses its leading dot, giving "example.com".
  e["KIVARO_COOKIE_DOMAIN"] = ".Example.com";
  // A leading dot is kept in this list, unlike in the cookie domain, because it marks a suffix
  // entry as opposed to an exact name.
  e["KIVARO_REDIRECT_HOSTS"] = "App.example.com, .example.com";
  // Only the trailing slash is removed and the capital stays. The comparison with the cookie
  // domain works on a lowered copy of the host, so "auth.example.com" still counts as lying under
  // "example.com".
  e["KIVARO_PUBLIC_URL"] = "https://Auth.example.com/";
  auto set = load(e);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->CookieDomain, "example.com");
  EXPECT_EQ(set->RedirectHosts, (std::vector<std::string>{"app.example.com", ".example.com"}));
  EXPECT_EQ(set->PublicURL, "https://Auth.example.com");

  // The port is cut off before the host is compared, so 8443 does not matter.
  // "auth.badexample.com" ends with "example.com" but not with ".example.com": the dot in the
  // comparison is what keeps a lookalike name from passing as a subdomain. A path stays attached
  // to the host and makes it an invalid name. In the redirect list, "ok.example" draws no message,
  // and "." fails because nothing follows the dot.
  const LoadCase cases[] = {
      {"domain is the public host", with(with(valid(), "KIVARO_COOKIE_DOMAIN", "auth.example.com"),
                                         "KIVARO_PUBLIC_URL", "https://auth.example.com:8443"), ""},
      {"domain not a parent", with(with(valid(), "KIVARO_COOKIE_DOMAIN", "example.com"),
                                   "KIVARO_PUBLIC_URL", "https://auth.badexample.com"),
       "KIVARO_COOKIE_DOMAIN must be a parent of the KIVARO_PUBLIC_URL host"},
      {"bad domain", with(valid(), "KIVARO_COOKIE_DOMAIN", "exa mple.com"),
       "KIVARO_COOKIE_DOMAIN: invalid domain \"exa mple.com\""},
      {"public url with a path", with(valid(), "KIVARO_PUBLIC_URL", "https://auth.example.com/x"),
       "KIVARO_PUBLIC_URL must be a scheme and host, such as \"https://auth.example.com\""},
      {"public url without scheme", with(valid(), "KIVARO_PUBLIC_URL", "auth.example.com"),
       "KIVARO_PUBLIC_URL must be a scheme and host, such as \"https://auth.example.com\""},
      {"bad redirect hosts", with(valid(), "KIVARO_REDIRECT_HOSTS", "ok.example, *.example,https://a.example, ."),
       "KIVARO_REDIRECT_HOSTS: invalid entry \"*.example\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \"https://a.example\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \".\""},
  };
  expectLoads(cases);
}

// Settings that would quietly widen who is trusted are refused at start, each in the joined message.
TEST(Load, RefusesSettingsThatWidenTrust) {
  const LoadCase cases[] = {
      {"cookie domain a public suffix", with(valid(), "KIVARO_COOKIE_DOMAIN", "co.uk"),
       "KIVARO_COOKIE_DOMAIN: \"co.uk\" is a public suffix"},
      {"cookie domain a top-level domain", with(valid(), "KIVARO_COOKIE_DOMAIN", ".COM"),
       "KIVARO_COOKIE_DOMAIN: \"com\" is a public suffix"},
      {"cookie domain a single label without a rule", with(valid(), "KIVARO_COOKIE_DOMAIN", "intranet"),
       "KIVARO_COOKIE_DOMAIN: \"intranet\" is a public suffix"},
      {"cookie domain under a wildcard", with(valid(), "KIVARO_COOKIE_DOMAIN", "anything.ck"),
       "KIVARO_COOKIE_DOMAIN: \"anything.ck\" is a public suffix"},
      {"cookie domain the wildcard's exception", with(valid(), "KIVARO_COOKIE_DOMAIN", "www.ck"), ""},
      {"cookie domain registered below a suffix", with(valid(), "KIVARO_COOKIE_DOMAIN", "example.co.uk"), ""},
      {"redirect suffixes at public suffixes",
       with(valid(), "KIVARO_REDIRECT_HOSTS", ".github.io, .ada.github.io, .co.uk, co.uk, .com"),
       "KIVARO_REDIRECT_HOSTS: \".github.io\" is a public suffix; "
       "KIVARO_REDIRECT_HOSTS: \".co.uk\" is a public suffix; "
       "KIVARO_REDIRECT_HOSTS: \".com\" is a public suffix"},
      {"redirect entries that are no host names",
       with(valid(), "KIVARO_REDIRECT_HOSTS", ".x..apps.example.net,-.apps.example.net,.-a.example,a_b.example,"
                                              "app.example.net:8443"),
       "KIVARO_REDIRECT_HOSTS: invalid entry \".x..apps.example.net\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \"-.apps.example.net\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \".-a.example\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \"a_b.example\"; "
       "KIVARO_REDIRECT_HOSTS: invalid entry \"app.example.net:8443\""},
      {"cookie domain with an empty label", with(valid(), "KIVARO_COOKIE_DOMAIN", "a..example.com"),
       "KIVARO_COOKIE_DOMAIN: invalid domain \"a..example.com\""},
      {"public url port out of range", with(valid(), "KIVARO_PUBLIC_URL", "https://auth.example.com:65536"),
       "KIVARO_PUBLIC_URL must be a scheme and host, such as \"https://auth.example.com\""},
      {"public url port zero", with(valid(), "KIVARO_PUBLIC_URL", "https://auth.example.com:0"),
       "KIVARO_PUBLIC_URL must be a scheme and host, such as \"https://auth.example.com\""},
      {"public url highest port", with(valid(), "KIVARO_PUBLIC_URL", "https://auth.example.com:65535"), ""},
      {"null origin", with(valid(), "KIVARO_ALLOWED_ORIGINS", "https://a.example, null"),
       "KIVARO_ALLOWED_ORIGINS: \"null\" is the origin of any sandboxed page or local file"},
      {"null origin in capitals", with(valid(), "KIVARO_ALLOWED_ORIGINS", "NULL"),
       "KIVARO_ALLOWED_ORIGINS: \"null\" is the origin of any sandboxed page or local file"},
      {"all at once",
       with(with(with(valid(), "KIVARO_ALLOWED_ORIGINS", "null"), "KIVARO_COOKIE_DOMAIN", "uk"),
            "KIVARO_REDIRECT_HOSTS", ".co.uk"),
       "KIVARO_ALLOWED_ORIGINS: \"null\" is the origin of any sandboxed page or local file; "
       "KIVARO_COOKIE_DOMAIN: \"uk\" is a public suffix; "
       "KIVARO_REDIRECT_HOSTS: \".co.uk\" is a public suffix"},
  };
  expectLoads(cases);

  // Without the list only a single label is known to be public.
  const std::string none = testing::TempDir() + "/no-such-public-suffix-list.dat";
  // A list that cannot be found does not fail the load: "co.uk" has two labels, and without rules
  // nothing marks it as public.
  EXPECT_TRUE(load(with(valid(), "KIVARO_COOKIE_DOMAIN", "co.uk"), none));
  auto single = load(with(valid(), "KIVARO_REDIRECT_HOSTS", ".com"), none);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "KIVARO_REDIRECT_HOSTS: \".com\" is a public suffix");
}

// Warnings come back in a fixed order, proxies before dev mode, and are compared as whole vectors,
// so an extra warning fails a case just as a missing one does.
TEST(Warnings, TrustEveryoneOrDevOffLoopback) {
  const std::string everyone =
      "KIVARO_TRUSTED_PROXIES spans every address: any client can name its own address and "
      "scheme in X-Forwarded-For and X-Forwarded-Proto";
  const std::string dev =
      "KIVARO_ENV=dev on a non-loopback address: cookies without Secure and POST /debug/session "
      "are reachable from the network";
  struct Case { std::string name; Env env; std::vector<std::string> want; };
  // One catch-all among narrower entries is enough for the proxy warning. The dev cases turn on
  // the host part of the listen address: the default ":8080" has an empty host, which means every
  // interface, so dev alone already warns. Names are not resolved, so "gate.example" counts as
  // reachable from outside, while "localhost" is matched by its spelling and "[::1]" once its
  // brackets are removed. The same ":8080" in prod gives no warning.
  const Case cases[] = {
      {"defaults", valid(), {}},
      {"IPv4 catch-all", with(valid(), "KIVARO_TRUSTED_PROXIES", "10.0.0.5,0.0.0.0/0"), {everyone}},
      {"IPv6 catch-all", with(valid(), "KIVARO_TRUSTED_PROXIES", "::/0"), {everyone}},
      {"wide but not everyone", with(valid(), "KIVARO_TRUSTED_PROXIES", "10.0.0.0/8,2001:db8::/32"), {}},
      {"dev on every interface", with(valid(), "KIVARO_ENV", "dev"), {dev}},
      {"dev on a LAN address",
       with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "192.0.2.1:8080"), {dev}},
      {"dev on 0.0.0.0", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "0.0.0.0:8080"), {dev}},
      {"dev on a host name", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "gate.example:80"), {dev}},
      {"dev on 127.0.0.1", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "127.0.0.1:8080"), {}},
      {"dev on [::1]", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "[::1]:8080"), {}},
      {"dev on localhost", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_HTTP_ADDR", "localhost:8080"), {}},
      {"prod on every interface", with(valid(), "KIVARO_HTTP_ADDR", ":8080"), {}},
      {"both", with(with(valid(), "KIVARO_ENV", "dev"), "KIVARO_TRUSTED_PROXIES", "0.0.0.0/0"),
       {everyone, dev}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.env);
    // Risky settings must still load: a warning is for the log and does not refuse the start.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Warnings(*got), c.want);
  }
}

// Each variable is read from the real environment, not only through LoadFrom.
TEST(Load, ReadsProcessEnvironment) {
  // The last argument of setenv makes it overwrite a value the process already has, so the test
  // does not depend on what these variables held before.
  for (const auto& [k, v] : valid()) setenv(k.c_str(), v.c_str(), 1);
  setenv("KIVARO_CONTENT_DIR", "/srv/content", 1);
  // Load points at the installed suffix list, but that is opened only for a cookie domain or a
  // redirect suffix. None is set here, so the test does not need the list on the machine.
  auto c = Load();
  // The variables are removed before the first assertion. ASSERT_TRUE returns on failure, and
  // clearing them after it would leave them set for other tests in the same process.
  for (const auto& [k, v] : valid()) unsetenv(k.c_str());
  unsetenv("KIVARO_CONTENT_DIR");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ContentDir, "/srv/content");
  EXPECT_EQ(c->PostgresDSN, "postgres://x");
}

}  // namespace
}  // namespace kivaro::config
