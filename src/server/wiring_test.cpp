// The route table with its wrappers, the small handlers beside the ceremonies, and bodies a
// browser would never send.
#include "server/testing/ceremony_fixture.hpp"
#include "session/session_users.hpp"
#include "site/site.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;

using WiringTest = CeremonyTest;

TEST_F(WiringTest, WhoAmI) {
  EXPECT_EQ(Get("/whoami").status, 401);
  EXPECT_EQ(Get("/whoami").body, "unauthorized\n");

  // Ann gets id 1 and no roles, Ben id 2 and all the roles there are. Ben's expected answer lists
  // "player" beside "admin", so that role exists before this insert.
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES "
                     "('a@example.org', 'Ann', 'ann', '\\x01'), "
                     "('b@example.org', 'Ben', 'ben', '\\x02');"
                     "INSERT INTO roles (name) VALUES ('admin');"
                     "INSERT INTO user_roles SELECT 2, id FROM roles"));
  auto ann = Post("/debug/session", R"({"user_id":1})");
  auto ben = Post("/debug/session", R"({"user_id":2})");
  ASSERT_EQ(ann.status, 201);
  auto r = Get("/whoami", {{"Cookie", CookieFrom(ann)}});
  EXPECT_EQ(r.status, 200);
  // Having no roles is written as null, not as an empty list; clients have to accept both null and
  // an array.
  EXPECT_EQ(r.body, R"({"email":"a@example.org","roles":null,"user_id":1,"username":"Ann"})" "\n");
  r = Get("/whoami", {{"Cookie", CookieFrom(ben)}});
  EXPECT_EQ(r.body,
            R"({"email":"b@example.org","roles":["admin","player"],"user_id":2,"username":"Ben"})"
            "\n");

  // Removes the user but not the session on purpose. The warning below shows that the session was
  // still found and that its user was what was missing.
  ASSERT_TRUE(RawSQL("DELETE FROM users WHERE id = 1"));
  r = Get("/whoami", {{"Cookie", CookieFrom(ann)}});
  EXPECT_EQ(r.status, 401);
  const auto warned = Logged("session references missing user");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("user_id"), 1);
  const std::string sid = json::value_to<std::string>(Body(ann).at("session_id"));
  // The log names the session by a handle derived from its id. The id itself is what the cookie
  // carries, so it must not appear in any log line.
  EXPECT_EQ(warned[0].at("session").as_string(), SessionHandle(sid));
  EXPECT_FALSE(AnyLogHolds(sid));
}

// Once a session is known its user is read in the session's own round trip; what can change
// must still be read afresh on every request.
TEST_F(WiringTest, WhoAmIReadsAKnownSessionAfresh) {
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES "
                     "('a@example.org', 'Ann', 'ann', '\\x01');"
                     "INSERT INTO roles (name) VALUES ('admin')"));
  auto ann = Post("/debug/session", R"({"user_id":1})");
  ASSERT_EQ(ann.status, 201);
  const Fields cookie{{"Cookie", CookieFrom(ann)}};
  // This first request makes the session known to the loader; the changes below then test what a
  // later request reads.
  ASSERT_EQ(Get("/whoami", cookie).body,
            R"({"email":"a@example.org","roles":null,"user_id":1,"username":"Ann"})" "\n");

  // Both the name and the roles change behind the site's back, so an answer kept from the first
  // request would show "Ann" and null.
  ASSERT_TRUE(RawSQL("INSERT INTO user_roles SELECT 1, id FROM roles WHERE name = 'admin';"
                     "UPDATE users SET username = 'Anne' WHERE id = 1"));
  EXPECT_EQ(Get("/whoami", cookie).body,
            R"({"email":"a@example.org","roles":["admin"],"user_id":1,"username":"Anne"})" "\n");

  // The second statement sets revoked back to false, so that its 401 can come from the expiry time
  // alone and not from the revocation before it.
  for (const char* change : {"UPDATE sessions SET revoked = true",
                             "UPDATE sessions SET revoked = false, expires_at = now() - interval '1 second'"}) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(RawSQL(change));
    auto r = Get("/whoami", cookie);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.Header("Set-Cookie").find("Max-Age=0"), std::string::npos) << r.Header("Set-Cookie");
  }
}

// Past its capacity the loader forgets some sessions' users; each is still answered in full.
TEST_F(WiringTest, SessionUsersPastTheirCapacity) {
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES "
                     "('a@example.org', 'Ann', 'ann', '\\x01'), ('b@example.org', 'Ben', 'ben', '\\x02');"
                     "INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES "
                     "('s1', 1, now(), now() + interval '1 hour'), ('s2', 2, now(), now() + interval '1 hour')"));
  // Room for one session, while two are used in turn below. The SessionUsers object is a temporary
  // that is gone after this statement, so the loader has to keep alive whatever it needs.
  const auto load = session::SessionUsers(*sharedPool(), 1).Loader();
  // Going round three times brings each session back after the other has been loaded, so both
  // first loads and returns after a possible eviction are covered.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [id, name] : {std::pair{"s1", "Ann"}, std::pair{"s2", "Ben"}}) {
      SCOPED_TRACE(std::string(id) + " round " + std::to_string(round));
      // The loader attaches the user to the request, so each load gets a new one; otherwise a user
      // left from the previous load could hide a failure.
      http::Request req;
      auto s = load(req, id);
      ASSERT_TRUE(s) << s.error().message();
      const auto* u = session::SessionUsers::UserOf(req);
      ASSERT_NE(u, nullptr);
      ASSERT_TRUE(u->user);
      EXPECT_EQ(u->user->Username, name);
      EXPECT_EQ(u->user->ID, s->UserID);
    }
  }
  // An unknown session gives ErrNotFound and leaves no user on the request, so a handler cannot
  // pick up a person without a session.
  http::Request req;
  auto gone = load(req, "s3");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(session::ErrNotFound));
  EXPECT_EQ(session::SessionUsers::UserOf(req), nullptr);
}

TEST_F(WiringTest, DevelopmentSessionEndpoint) {
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES "
                     "('p@example.org', 'Pat', 'pat', '\\x01')"));
  // The extra field "other" is ignored, not refused.
  auto r = Post("/debug/session", R"({"user_id":1,"other":true})", {{"User-Agent", "dev"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const auto b = Body(r).as_object();
  // Compared in the raw text because the order of the fields is part of what is checked; the
  // parsed lookups below would not show it.
  EXPECT_LT(r.body.find("\"expires_at\""), r.body.find("\"session_id\""));
  EXPECT_EQ(b.at("user_id"), 1);
  // The first 64 characters of the cookie's value are the session id itself.
  EXPECT_EQ(r.SetCookie("sid").substr(0, 64), b.at("session_id").as_string());
  EXPECT_EQ(r.Header("Set-Cookie").find("Secure"), std::string::npos);
  // Also shows that the User-Agent of the request is stored with the session, and that the session
  // lasts more than 13 days.
  EXPECT_EQ(Count("sessions WHERE user_agent = 'dev' AND expires_at > now() + interval '13 days'"),
            1);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(r)}}).status, 200);
  auto page = Get("/", {{"Cookie", CookieFrom(r)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hello Pat</p>");
  // Two mints, two sessions; no audit trail for this route.
  auto second = Post("/debug/session", R"({"user_id":1})");
  EXPECT_NE(Body(second).at("session_id"), b.at("session_id"));
  EXPECT_TRUE(Audit().empty());

  // A missing or negative user_id counts as a user who does not exist and gives 404. A string, a
  // fraction or an empty body is not a usable request and gives 400.
  const std::pair<std::string, int> refusals[] = {
      {"{}", 404}, {R"({"user_id":-1})", 404}, {R"({"user_id":"1"})", 400},
      {R"({"user_id":1.5})", 400}, {"", 400}};
  for (const auto& [body, status] : refusals) {
    SCOPED_TRACE(body);
    auto x = Post("/debug/session", body);
    EXPECT_EQ(x.status, status);
    EXPECT_EQ(x.body, status == 404 ? "user not found\n" : "invalid body\n");
  }

  auto cfg = BaseConfig();
  cfg.Env = "prod";
  Start(cfg);
  auto prod = Post("/debug/session", R"({"user_id":1})");
  // Outside development the route is not offered: the path answers like one that takes GET and
  // HEAD alone, so a POST gets 405 and not 404.
  EXPECT_EQ(prod.status, 405);
  EXPECT_EQ(prod.Header("Allow"), "GET, HEAD");
}

TEST_F(WiringTest, InviteLookup) {
  AddInvite("good", " Mixed@Example.org", "Mixed_Name");
  // Both expired and consumed, so its row below shows that "already used" is reported ahead of
  // "expired".
  AddInvite("used", "u@example.org", "used", "-1 hour", true);
  AddInvite("late", "l@example.org", "late", "-1 second");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The first token decides when several are given: "good" before "used" answers 200. The email
  // comes back as stored, with its leading space and capitals, and is not normalised on the way
  // out.
  const Case cases[] = {
      {"/api/invite", 400, R"({"error":"token is required"})"},
      {"/api/invite?token=", 400, R"({"error":"token is required"})"},
      {"/api/invite?token=nope", 404, R"({"error":"invite not found"})"},
      {"/api/invite?token=used", 410, R"({"error":"this invite has already been used"})"},
      {"/api/invite?token=late", 410, R"({"error":"this invite has expired"})"},
      {"/api/invite?token=good&token=used", 200,
       R"({"email":" Mixed@Example.org","username":"Mixed_Name"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(WiringTest, InviteLookupWithTheDatabaseDownIsNotFound) {
  // A server of its own, because stopping the shared one would break the other tests.
  auto pg = testsupport::PrivatePostgres::New();
  ASSERT_TRUE(pg) << pg.error().message();
  ASSERT_TRUE((*pg)->CreateDatabaseWithSchema("down"));
  auto pool = postgres::Pool::New({}, (*pg)->DSN("down"));
  ASSERT_TRUE(pool) << pool.error().message();
  // The site starts while the database is still up and loses it afterwards, so the failure happens
  // in the lookup and not at startup.
  Instance inst(cfg(), log_, **pool, client());
  (*pg)->Stop();
  auto r = testhttp::Get(inst.port(), "/api/invite?token=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":\"invite not found\"}\n");
}

TEST_F(WiringTest, RegistrationBeginsShareOneBudget) {
  auto cfg = BaseConfig();
  cfg.RateLimit.RegisterBeginPerHour = 5;
  Start(cfg);
  // No invite token is given, so each attempt is refused with 403, yet it still uses up the
  // budget.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RegisterBegin("x@example.org", "").status, 403);
  // The five attempts before were for a passkey and this one is for TOTP. A separate budget for
  // each kind would let it through with a 403.
  auto sixth = TOTPBegin("x@example.org", "");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "rate limited\n");
  EXPECT_FALSE(sixth.Header("Retry-After").empty());
  // Finish routes and sign-in begins are not on that budget.
  EXPECT_EQ(LoginBegin("x@example.org").res.status, 200);
  // The 400 shows that the finish route looked at the request, where a spent budget would have
  // given 429.
  EXPECT_EQ(TOTPFinish("x@example.org", "123456").status, 400);
}

TEST_F(WiringTest, RouteLimitsOffLeaveRedisUntouched) {
  auto cfg = BaseConfig();
  // Zero and a negative number both switch a limit off.
  cfg.RateLimit = {.RegisterBeginPerHour = 0, .LoginBeginPerHour = -1, .LoginFinishPerHour = 0};
  Start(cfg);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RegisterBegin("x@example.org", "").status, 403);
    EXPECT_EQ(LoginBegin("x@example.org").res.status, 200);
  }
  // No user is created here, and a sign-in begin for such an address answers 200 without leaving a
  // key. Any key found would therefore be a trace of the limits that are meant to be off.
  auto keys = client().Command({"KEYS", "*"});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->Arr()->empty());
}

TEST_F(WiringTest, RouteTable) {
  // GET on a POST-only path falls through to the content index.
  auto get = Get("/auth/webauthn/login/begin");
  // The visitor is not signed in, so the index sends them to the sign-in page.
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.Header("Location"), "/login");
  // Every route answers behind the origin check.
  for (const char* path : {"/auth/webauthn/register/begin", "/auth/webauthn/register/finish",
                           "/auth/webauthn/login/begin", "/auth/webauthn/login/finish",
                           "/auth/totp/setup/begin", "/auth/totp/setup/finish", "/auth/totp/login",
                           "/auth/passkey/finish", "/debug/session"}) {
    SCOPED_TRACE(path);
    // Sent without an Origin header, so the refusal comes from the origin check before the body
    // matters.
    auto r = testhttp::Do(port(), {"POST", path, {}, "{}"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // Post gets past the origin check, so the handler itself answers. "[]" is valid JSON but not
    // an object, which shows that a real route stands behind each path and wants an object.
    EXPECT_EQ(Post(path, "[]").body, "invalid body\n");
  }
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get("/register").status, 200);
}

TEST_F(WiringTest, InvalidRelyingPartySettingsStopTheSite) {
  auto cfg = BaseConfig();
  // Without an allowed origin no passkey ceremony could be verified, so building the site fails
  // with an error instead of leaving each later sign-in to fail.
  cfg.WebAuthnRPOrigins.clear();
  auto h = site::New(cfg, log_, pool(), client());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("webauthn config: ")) << h.error().message();
}

// Bodies no browser sends: each gets its plain 4xx, nothing is stored and nothing crashes.
TEST_F(WiringTest, HostileBodies) {
  // A valid invite, so that a registration body is refused for its form and not for its token.
  AddInvite("tok", "h@example.org", "hostile");
  // 5000 levels of nesting, enough to strain a parser that recurses without a limit.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The padding alone is 1 << 20 = 1048576 bytes, exactly 1 MiB, so the fields around it take the
  // body over that size.
  const std::string huge = R"({"email":"h@example.org","invite_token":"tok","pad":")" +
                           std::string(1 << 20, 'a') + "\"}";
  // In "mistyped" the email, txn_id and code all have the wrong type, so routes that read
  // different fields are covered by one body. "raw NUL" passes its length, 47, because a string
  // built from the bare literal would end at the NUL. In "invalid UTF-8" the byte c3 announces a
  // second byte, but "@" cannot be one.
  const std::pair<std::string, std::string> bodies[] = {
      {"over 1 MiB", huge},
      {"deeply nested", R"({"email":"h@example.org","invite_token":"tok","x":)" + deep + "}"},
      {"mistyped", R"({"email":["h@example.org"],"invite_token":"tok","txn_id":7,"code":1})"},
      {"escaped NUL",
       R"({"email":"h@example.org\u0000x","invite_token":"tok","txn_id":"\u0000","code":"1\u0000"})"},
      {"raw NUL", std::string("{\"email\":\"h@example.org\0\",\"invite_token\":\"tok\"}", 47)},
      {"invalid UTF-8", "{\"email\":\"h\xc3@example.org\",\"invite_token\":\"tok\"}"},
      {"not JSON", "email=h@example.org&invite_token=tok"},
      {"empty", ""},
  };
  const char* paths[] = {"/auth/webauthn/register/begin", "/auth/totp/setup/begin",
                         "/auth/webauthn/login/begin",    "/auth/totp/login",
                         "/auth/webauthn/register/finish", "/auth/totp/setup/finish",
                         "/auth/webauthn/login/finish",   "/auth/passkey/finish"};
  for (const auto& [name, body] : bodies)
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(name) + " " + path);
      auto r = Post(path, body);
      // The oversized body gets the same 400 as the others, not a status of its own.
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "invalid body\n");
    }
  EXPECT_EQ(Count("users"), 0);
  EXPECT_EQ(Count("totp_secrets"), 0);
  EXPECT_EQ(Count("auth_events"), 0);
  // The invite is still unused, so a malformed attempt does not cost the person their invitation.
  EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NULL"), 1);
  // The site must still be answering after all of these requests.
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(WiringTest, SessionFromOneInstanceWorksOnAnother) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "two@example.org", "two");
  // A second server over the same database pool and Redis client; the two share nothing else that
  // this test relies on.
  Instance second(cfg(), log_, pool(), client());
  // Begin on one instance, finish on the other: the ceremony state lives in Redis.
  auto begun = LoginBegin("two@example.org");
  // Post would go to the first instance, so the request is built by hand and has to bring its own
  // Origin header.
  auto r = testhttp::Do(second.port(),
                        {"POST", "/auth/webauthn/login/finish", {{"Origin", std::string(kOrigin)}},
                         "{\"txn_id\":\"" + begun.txnID +
                             "\",\"response\":" + a.Assert(begun.challenge, kOrigin) + "}"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Back to the first instance with the cookie the second one issued. It is accepted because the
  // session is found in the shared store, not in the memory of the server that created it.
  auto who = testhttp::Get(port(), "/whoami", {{"Cookie", CookieFrom(*r)}});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(Body(*who).at("username"), "two");
}

}  // namespace
}  // namespace kivaro::server::testing
