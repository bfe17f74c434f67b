// Forward authentication and the return-address rule, over HTTP.
#include "server/return_to.hpp"
#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;
using postgres::Param;

class VerifyTest : public CeremonyTest {
 protected:
  // Sends exactly the headers given, without adding an Origin, as a proxy's request would arrive.
  // A transport failure fails the test and yields an empty response, so the caller's own checks
  // still run instead of reading an absent value.
  testhttp::Response Verify(std::string method, std::string target, Fields headers = {}) {
    auto r = testhttp::Do(port(), {std::move(method), std::move(target), std::move(headers), {}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : testhttp::Response{};
  }
  // A signed-in person holding `roles` beside the one activation grants; their cookie.
  std::string SignedIn(std::string_view email, std::string_view name,
                       std::vector<std::string> roles = {}) {
    SoftAuthenticator a;
    const auto id = ActivePasskeyUser(a, email, name);
    for (const auto& r : roles) {
      // The role may exist already, so a conflict is ignored; the next statement then finds its id
      // by name in either case.
      EXPECT_TRUE(pool().Exec("INSERT INTO roles (name) VALUES ($1) ON CONFLICT DO NOTHING",
                              {Param::Text(r)}));
      EXPECT_TRUE(pool().Exec("INSERT INTO user_roles (user_id, role_id) "
                              "SELECT $1, id FROM roles WHERE name = $2",
                              {Param::Int(id), Param::Text(r)}));
    }
    // The roles are in the database before the sign-in, so the new session sees them from its
    // first request.
    return CookieFrom(LoginPasskey(a, email));
  }
  // The two entries show both forms of the rule: "app.example.com" matches that host alone, while
  // ".apps.example.com" with its leading dot matches hosts that end in it, such as
  // "x.apps.example.com".
  static config::Config ForwardConfig() {
    auto c = BaseConfig();
    c.PublicURL = "https://auth.example.com";
    c.RedirectHosts = {"app.example.com", ".apps.example.com"};
    return c;
  }
};

TEST_F(VerifyTest, LiveSessionHandsOnTheIdentityWhateverTheMethod) {
  // Given out of order on purpose, so that the sorted header below cannot come from insertion
  // order.
  const auto cookie = SignedIn("vera@example.org", "Vera", {"zeta", "Admin"});
  const auto id = UserID("vera@example.org");
  // Any method: a proxy forwards the original one, with no Origin and perhaps a body.
  for (const char* m : {"GET", "HEAD", "POST", "DELETE", "PROPFIND"}) {
    SCOPED_TRACE(m);
    const auto r = Verify(m, "/auth/verify", {{"Cookie", cookie}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("X-Auth-User"), "Vera");
    EXPECT_EQ(r.Header("X-Auth-Email"), "vera@example.org");
    EXPECT_EQ(r.Header("X-Auth-User-Id"), std::to_string(id));
    // "player" is the role that activation grants. "Admin" comes first because upper-case letters
    // precede lower-case ones in byte order.
    EXPECT_EQ(r.Header("X-Auth-Roles"), "Admin,player,zeta");  // byte order
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
  struct Case {
    std::string query;
    int status;
  };
  // The person holds Admin, player and zeta. "?role=" still counts as a demand, for an empty name
  // that nobody holds, and gives 403; "?other=zeta" demands no role, so the live session is
  // enough.
  const Case cases[] = {
      {"?role=zeta", 200},
      {"?role=nobody&role=Admin", 200},  // any one suffices
      {"?role=%41dmin", 200},            // decoded
      {"?role=admin", 403},              // letter case counts
      {"?role=nobody", 403},
      {"?role=", 403},
      {"?other=zeta", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = Verify("GET", "/auth/verify" + c.query, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      // A refused person's name must not reach the proxy, which might pass it on.
      EXPECT_FALSE(r.Has("X-Auth-User"));
    }
  }

  // Revoked: refused on the very next request, with the clearing cookie.
  ASSERT_TRUE(pool().Exec("UPDATE sessions SET revoked = true", {}));
  const auto revoked = Verify("GET", "/auth/verify", {{"Cookie", cookie}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, "unauthorized\n");
  EXPECT_EQ(revoked.SetCookie("sid"), "");
  // Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_NE(revoked.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(VerifyTest, WithoutSessionSendsToSignInOnlyWhereAllowed) {
  // Restarts the site with the forwarding settings; later requests through port() reach the new
  // one.
  Start(ForwardConfig());
  const Fields app{{"X-Forwarded-Proto", "https"},
                   {"X-Forwarded-Host", "app.example.com"},
                   {"X-Forwarded-Uri", "/wiki/Page?a=1&b=%20"}};
  const auto sent = Verify("GET", "/auth/verify", app);
  EXPECT_EQ(sent.status, 302);
  // The address is escaped as a whole, so its "&" becomes %26 and stays inside rd. The "%20" it
  // already held becomes "%2520", which one decoding turns back into "%20".
  EXPECT_EQ(sent.Header("Location"),
            "https://auth.example.com/login?rd=https%3A%2F%2Fapp.example.com%2Fwiki%2FPage%3Fa%3D1%26b%3D%2520");
  EXPECT_EQ(sent.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(sent.Has("Set-Cookie"));
  // No scheme named: https.
  EXPECT_EQ(Verify("GET", "/auth/verify",
                   {{"X-Forwarded-Host", "x.apps.example.com"}, {"X-Forwarded-Uri", "/"}})
                .Header("Location"),
            "https://auth.example.com/login?rd=https%3A%2F%2Fx.apps.example.com%2F");

  // Each 401 where the proxy named an address says in the log why it was not a redirect.
  const auto whyNot = [this](std::size_t before) -> std::string {
    // Logged returns the matching lines of the whole test so far, so the caller counts them before
    // its request and this compares against that count. No new line gives an empty reason; more
    // than one fails.
    const auto lines = Logged("verify: 401, not sent to sign in");
    if (lines.size() == before) return "";
    EXPECT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().at("level").as_string(), "INFO");
    return std::string(lines.back().at("reason").as_string());
  };
  struct Case {
    std::string name;
    Fields headers;
    std::string reason;
  };
  // With no forwarded host there is nothing to explain, hence the empty reason. In the "user info"
  // row the text before "@" is a user name and the real host is evil.example. The last two rows
  // stop at the path check, before the allowed hosts are looked at.
  const Case cases[] = {
      {"no forwarded address", {}, ""},
      {"host not allowed", {{"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Uri", "/"}}, "host not allowed"},
      {"look-alike suffix", {{"X-Forwarded-Host", "app.example.com.evil.example"}, {"X-Forwarded-Uri", "/"}}, "host not allowed"},
      {"user info", {{"X-Forwarded-Host", "app.example.com@evil.example"}, {"X-Forwarded-Uri", "/"}}, "host not allowed"},
      {"plain http outside dev", {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "app.example.com"}, {"X-Forwarded-Uri", "/"}}, "host not allowed"},
      {"uri not a path", {{"X-Forwarded-Host", "app.example.com"}, {"X-Forwarded-Uri", "evil.example/"}}, "no X-Forwarded-Uri path"},
      {"no uri", {{"X-Forwarded-Host", "app.example.com"}}, "no X-Forwarded-Uri path"},
  };
  auto prod = ForwardConfig();
  // Outside dev a plain http address is refused even for a listed host, which the "plain http" row
  // needs.
  prod.Env = "prod";
  Start(prod);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Logged("verify: 401, not sent to sign in").size();
    const auto r = Verify("GET", "/auth/verify", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "unauthorized\n");
    EXPECT_EQ(whyNot(before), c.reason);
  }

  // Only a trusted proxy names the address; without a public URL there is nowhere to send anyone.
  auto untrusted = ForwardConfig();
  // The test's own connection does not come from this address, so its forwarded headers are not
  // believed. The host in them is an allowed one, which leaves trust as the sole ground for
  // refusal.
  untrusted.TrustedProxies = netaddr::PrefixList({*netaddr::ParsePrefix("192.0.2.1")});
  Start(untrusted);
  auto before = Logged("verify: 401, not sent to sign in").size();
  EXPECT_EQ(Verify("GET", "/auth/verify", app).status, 401);
  EXPECT_EQ(whyNot(before), "untrusted peer");
  auto noURL = ForwardConfig();
  // The public URL is tested before the peer, so this reason would be logged for an untrusted peer
  // too.
  noURL.PublicURL.clear();
  Start(noURL);
  before = Logged("verify: 401, not sent to sign in").size();
  EXPECT_EQ(Verify("GET", "/auth/verify", app).status, 401);
  EXPECT_EQ(whyNot(before), "no public URL");
}

// A browser tells cookies apart by name, domain and path. The clearing cookie must therefore
// repeat the Domain used at issue, or the original would stay in place.
TEST_F(VerifyTest, CookieDomainOnIssueAndClear) {
  auto c = ForwardConfig();
  c.CookieDomain = "example.com";
  Start(c);
  SoftAuthenticator a;
  ActivePasskeyUser(a, "wen@example.org", "wen");
  const auto r = LoginPasskey(a, "wen@example.org");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.Header("Set-Cookie").find("; Domain=example.com; "), std::string::npos);
  ASSERT_TRUE(pool().Exec("UPDATE sessions SET revoked = true", {}));
  const auto stale = Verify("GET", "/auth/verify", {{"Cookie", CookieFrom(r)}});
  EXPECT_EQ(stale.Header("Set-Cookie"),
            "sid=; Domain=example.com; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(VerifyTest, RedirectCheckIsOneRule) {
  auto prod = ForwardConfig();
  prod.Env = "prod";
  Start(prod);
  struct Case {
    std::string rd;
    // "allowed" is the answer expected with Env "prod", "inDev" the one with the base settings.
    // They differ in the plain http row alone.
    bool allowed, inDev;
  };
  // Many refused rows are texts that browsers and simpler parsers read differently. Browsers treat
  // a backslash as a slash and drop tabs, so "/\t/evil.example" becomes "//evil.example", which
  // names another host. In the long-label row, 64 characters exceed the 63 that DNS allows for a
  // label. Port 65535 is the highest there is, so 65536 is refused, and so is 0.
  const Case cases[] = {
      {"https://app.example.com/wiki?x=1#top", true, true},
      {"HTTPS://APP.example.com:8443/", true, true},
      {"https://app.example.com", true, true},
      {"https://deep.x.apps.example.com/", true, true},
      {"/some/page?x=1", true, true},
      {"/", true, true},
      {"http://app.example.com/", false, true},  // plain http only in dev
      {"https://apps.example.com/", false, false},  // a suffix needs a label before it
      {"https://evil.example/", false, false},
      {"https://app.example.com.evil.example/", false, false},
      {"https://app.example.com@evil.example/", false, false},
      {"https://evil.example#@app.example.com", false, false},
      {"https://evil.example\\@app.example.com", false, false},
      {"https://app.example.com\\@evil.example/", false, false},
      {"https://app%2Eexample.com/", false, false},
      {"https://app.example.com%2f@evil.example/", false, false},
      {"https://app.example.com:/", false, false},
      {"https://app.example.com:99999x/", false, false},
      {"https://[::1]/", false, false},
      {"https://app.example.com./", false, false},
      {"//evil.example", false, false},
      {"/\\evil.example", false, false},
      {"\\/evil.example", false, false},
      {"/\t/evil.example", false, false},
      {"https://app.example.com/\n", false, false},
      {" https://app.example.com/", false, false},
      {"javascript:alert(1)", false, false},
      {"JavaScript://app.example.com/%0aalert(1)", false, false},
      {"data:text/html,hi", false, false},
      {"app.example.com/x", false, false},
      {"https:app.example.com", false, false},
      {"https://", false, false},
      {"/caf\xc3\xa9", false, false},
      {"", false, false},
      // A suffix entry matches by its ending: what comes before it must still be a host name.
      {"https://x..apps.example.com/", false, false},
      {"https://-.apps.example.com/", false, false},
      {"https://x-.apps.example.com/", false, false},
      {"https://" + std::string(64, 'x') + ".apps.example.com/", false, false},
      {"https://a_b.apps.example.com/", false, false},
      {"https://app.example.com:65535/", true, true},
      {"https://app.example.com:65536/", false, false},
      {"https://app.example.com:0/", false, false},
  };
  auto dev = ForwardConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rd);
    // Called directly, without the server, so that one table can be run against both
    // configurations.
    EXPECT_EQ(returnAllowed(c.rd, prod), c.allowed);
    EXPECT_EQ(returnAllowed(c.rd, dev), c.inDev);
  }
  // The page's question, as it asks it.
  for (const auto& c : {cases[0], cases[9], cases[20]}) {
    // The rows are picked by position: an allowed address, a look-alike host and a "//" address.
    // Inserting rows above them changes which ones are asked over HTTP. The site started above
    // runs as prod, so "allowed" is the column to compare with.
    SCOPED_TRACE(c.rd);
    const auto r = Get("/api/redirect-check?rd=" + queryEscape(c.rd));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"allowed":)") + (c.allowed ? "true" : "false") + "}\n");
  }
  // A missing rd is treated like an empty one and refused.
  EXPECT_EQ(Get("/api/redirect-check").body, "{\"allowed\":false}\n");
}

}  // namespace
}  // namespace kivaro::server::testing
