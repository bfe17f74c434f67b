// Passkey sign-in over HTTP, with a software authenticator.
#include <regex>

#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::AssertOptions;
using authn::testing::SoftAuthenticator;

using LoginTest = CeremonyTest;

TEST_F(LoginTest, SignsInAndTheCookieOpensTheSite) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "hana@example.org", "Hana");
  // Another letter case and blanks find the same account.
  auto begun = LoginBegin("  HANA@example.org ");
  ASSERT_EQ(begun.res.status, 200) << begun.res.body;
  const auto opts = Body(begun.res).as_object();
  EXPECT_LT(begun.res.body.find("\"options\""), begun.res.body.find("\"txn_id\""));
  EXPECT_EQ(opts.at("options").at("publicKey").at("allowCredentials").as_array().size(), 1u);

  auto r = LoginFinish(begun.txnID, a.Assert(begun.challenge, kOrigin), {{"User-Agent", "ua/1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The session's id is in the HttpOnly cookie alone, out of the page script's reach; no Secure
  // outside "prod".
  EXPECT_EQ(r.body, R"({"user_id":)" + std::to_string(id) + R"(,"username":"Hana"})" + "\n");
  const std::string sid = r.SetCookie("sid").substr(0, 64);
  const std::string cookie = r.Header("Set-Cookie");
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(Count("sessions WHERE user_agent = 'ua/1' AND ip = '127.0.0.1'"), 1);
  EXPECT_EQ(Count("users WHERE last_login_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("webauthn_credentials WHERE last_used_at IS NOT NULL"), 1);

  auto who = Get("/whoami", {{"Cookie", CookieFrom(r)}});
  EXPECT_EQ(who.status, 200) << who.body;
  auto page = Get("/", {{"Cookie", CookieFrom(r)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hello Hana</p>");

  const auto rows = Audit();
  EXPECT_EQ(rows[rows.size() - 2].detail, "challenge issued");
  EXPECT_EQ(rows.back().type, "login_finish");
  EXPECT_EQ(rows.back().detail, "session issued");
  EXPECT_EQ(rows.back().userAgent, "ua/1");
  // Logs name the session by its public handle; the id itself is a bearer secret.
  ASSERT_EQ(Logged("login: success").size(), 1u);
  EXPECT_EQ(Logged("login: success")[0].at("level"), "INFO");
  EXPECT_EQ(Logged("login: success")[0].at("session").as_string(), SessionHandle(sid));
  EXPECT_FALSE(AnyLogHolds(sid));
}

// A sign-in's writes are one transaction with its audit event: when the session cannot be stored,
// neither the counter, the last sign-in nor the event is, and the answer is the internal error.
TEST_F(LoginTest, ASessionThatCannotBeStoredLeavesNothingBehind) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "ines@example.org", "Ines");
  const auto eventsBefore = Count("auth_events WHERE type = 'login_finish'");
  ASSERT_TRUE(pool().Exec("ALTER TABLE sessions ADD CONSTRAINT refuse_all CHECK (false) NOT VALID"));
  auto begun = LoginBegin("ines@example.org");
  ASSERT_EQ(begun.res.status, 200) << begun.res.body;
  auto r = LoginFinish(begun.txnID, a.Assert(begun.challenge, kOrigin));
  ASSERT_TRUE(pool().Exec("ALTER TABLE sessions DROP CONSTRAINT refuse_all"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.SetCookie("sid").empty());
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("users WHERE last_login_at IS NOT NULL"), 0);
  EXPECT_EQ(Count("webauthn_credentials WHERE last_used_at IS NOT NULL OR sign_count <> 0"), 0);
  EXPECT_EQ(Count("auth_events WHERE type = 'login_finish'"), eventsBefore);
  EXPECT_EQ(Logged("login: session create failed").size(), 1u);
  EXPECT_TRUE(Logged("login: success").empty());
}

// Only the session is the sign-in's own: a credential update, a last sign-in or an event the
// database refuses is reported, and the sign-in is stored and answered without it.
TEST_F(LoginTest, ASignInGoesOnWithoutTheWritesItCanDoWithout) {
  struct Case {
    std::string_view name, refused, table, when, logged, notStored;
  };
  const Case cases[] = {
      {"credential", "BEFORE UPDATE", "webauthn_credentials", "", "login: update credential failed",
       "webauthn_credentials WHERE last_used_at IS NOT NULL AND user_id = "},
      {"last sign-in", "BEFORE UPDATE OF last_login_at", "users", "",
       "login: update last_login_at failed",
       "users WHERE last_login_at IS NOT NULL AND id = "},
      {"event", "BEFORE INSERT", "auth_events", "NEW.type = 'login_finish'", "audit: write failed",
       "auth_events WHERE type = 'login_finish' AND user_id = "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator a;
    const std::string email = "carla" + std::to_string(++n) + "@example.org";
    const auto id = ActivePasskeyUser(a, email, "carla" + std::to_string(n));
    const std::string table(c.table), uid = std::to_string(id);
    ASSERT_TRUE(RefuseRows(c.refused, table, c.when));
    const auto logged = Logged(c.logged).size();
    auto r = LoginPasskey(a, email);
    ASSERT_TRUE(AllowRows(table));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.SetCookie("sid").empty());
    EXPECT_EQ(Count("sessions WHERE user_id = " + uid), 1);
    EXPECT_EQ(Count(std::string(c.notStored) + uid), 0);
    EXPECT_EQ(Logged(c.logged).size(), logged + 1);
    // The rest of the step's writes are stored all the same.
    EXPECT_EQ(Count("users WHERE last_login_at IS NOT NULL AND id = " + uid),
              c.name == "last sign-in" ? 0 : 1);
    EXPECT_EQ(Count("auth_events WHERE type = 'login_finish' AND user_id = " + uid),
              c.name == "event" ? 0 : 1);
  }
}

// The client fills these headers as it likes: an agent that is not text is stored scrubbed rather
// than turning a good sign-in into a 500; a forwarded address that is not one is not believed.
TEST_F(LoginTest, HeadersThatAreNotTextStillSignIn) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "olga@example.org", "olga");
  auto r = LoginPasskey(a, "olga@example.org", {},
                        {{"User-Agent", "ua\xff/2"}, {"X-Forwarded-For", "10.1.2.\xfe"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("sessions WHERE user_agent = 'ua\xef\xbf\xbd/2' AND ip = '127.0.0.1'"),
            1);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(r)}}).status, 200);
}

// Only a trusted proxy speaks for the client: from any other peer the header is ignored, and from
// a trusted one the rightmost entry that is not itself a trusted proxy is the client.
TEST_F(LoginTest, ForwardedAddressOnlyFromTrustedPeers) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "pia@example.org", "pia");
  const Fields spoofed{{"X-Forwarded-For", "203.0.113.9"}};
  auto cfg = BaseConfig();
  cfg.TrustedProxies = netaddr::PrefixList({*netaddr::ParsePrefix("192.0.2.0/24")});
  Start(cfg);
  ASSERT_EQ(LoginPasskey(a, "pia@example.org", {}, spoofed).status, 200);
  EXPECT_EQ(Count("sessions WHERE ip = '127.0.0.1'"), 1);
  EXPECT_EQ(Audit().back().ip, "127.0.0.1");

  cfg.TrustedProxies = config::DefaultTrustedProxies();
  Start(cfg);
  ASSERT_EQ(LoginPasskey(a, "pia@example.org", {},
                         {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 127.0.0.2"}})
                .status,
            200);
  EXPECT_EQ(Count("sessions WHERE ip = '203.0.113.9'"), 1);
  EXPECT_EQ(Audit().back().ip, "203.0.113.9");
}

TEST_F(LoginTest, ProductionCookieIsSecure) {
  auto cfg = BaseConfig();
  cfg.Env = "prod";
  Start(cfg);
  SoftAuthenticator a;
  ActivePasskeyUser(a, "ines@example.org", "ines");
  auto r = LoginPasskey(a, "ines@example.org");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Header("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(LoginTest, UnknownAddressLooksLikeABeginButLeadsNowhere) {
  auto begun = LoginBegin("nobody@example.org");
  ASSERT_EQ(begun.res.status, 200);
  EXPECT_EQ(begun.txnID.size(), 32u);
  EXPECT_EQ(Body(begun.res).at("options"), json::parse(R"({"publicKey":{}})"));
  EXPECT_TRUE(Audit().empty());
  SoftAuthenticator a;
  auto r = LoginFinish(begun.txnID, a.Assert("Y2hhbGxlbmdl", kOrigin));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "transaction expired or unknown\n");
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(Audit()[0].userID, 0);
  EXPECT_EQ(Audit()[0].detail, "txn expired or unknown");
}

TEST_F(LoginTest, PendingAccountIsRefusedAtBegin) {
  AddInvite("tok", "jo@example.org", "jojo");
  ASSERT_EQ(RegisterBegin("jo@example.org", "tok").status, 200);
  auto begun = LoginBegin("jo@example.org");
  EXPECT_EQ(begun.res.status, 403);
  EXPECT_EQ(begun.res.body, "account registration incomplete; add another authenticator\n");
  EXPECT_EQ(Audit().back().type, "login_begin");
  EXPECT_EQ(Audit().back().detail, "account pending");
  EXPECT_EQ(Audit().back().userID, UserID("jo@example.org"));
}

TEST_F(LoginTest, TransactionWorksOnceAndOnlyForItsKind) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "kim@example.org", "kim");
  auto begun = LoginBegin("kim@example.org");
  const std::string assertion = a.Assert(begun.challenge, kOrigin);
  // A login transaction is unknown to registration finish, which spends nothing under "login".
  auto cross = Post("/auth/webauthn/register/finish",
                    R"({"txn_id":")" + begun.txnID + R"(","response":{}})");
  EXPECT_EQ(cross.body, "transaction expired or unknown\n");
  EXPECT_EQ(LoginFinish(begun.txnID, assertion).status, 200);
  auto replay = LoginFinish(begun.txnID, assertion);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, "transaction expired or unknown\n");
  // Without a response nothing is taken from Redis.
  auto fresh = LoginBegin("kim@example.org");
  auto missing = Post("/auth/webauthn/login/finish", R"({"txn_id":")" + fresh.txnID + R"("})");
  EXPECT_EQ(missing.body, "txn_id and response are required\n");
  EXPECT_EQ(LoginFinish(fresh.txnID, a.Assert(fresh.challenge, kOrigin)).status, 200);
}

TEST_F(LoginTest, CounterThatDoesNotAdvanceStillSignsIn) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "lee@example.org", "lee");
  AssertOptions at5;
  at5.signCount = 5;
  ASSERT_EQ(LoginPasskey(a, "lee@example.org", at5).status, 200);
  auto again = LoginPasskey(a, "lee@example.org", at5);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Audit().back().detail, "session issued");
  EXPECT_TRUE(Logged("login: signature counter went back").empty());
  // Below the stored one, as a cloned authenticator's would be: signed in, but told.
  AssertOptions at3;
  at3.signCount = 3;
  EXPECT_EQ(LoginPasskey(a, "lee@example.org", at3).status, 200);
  EXPECT_EQ(Count("webauthn_credentials WHERE sign_count = 5 AND user_id = " + std::to_string(id)),
            1);
  EXPECT_EQ(Audit().back().type, "login_finish");
  EXPECT_EQ(Audit().back().detail, "session issued; counter went back: stored 5, got 3");
  const auto warned = Logged("login: signature counter went back");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("user_id"), id);
  EXPECT_EQ(warned[0].at("stored"), 5);
  EXPECT_EQ(warned[0].at("got"), 3);
}

// A sign-in never carries a session on: the one its request came with ends, whoever's it was.
TEST_F(LoginTest, ASignInEndsTheSessionItsRequestCarried) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "ann@example.org", "ann");
  AddInvite("tok-cy", "cy@example.org", "cyd");
  std::string secret;
  ASSERT_EQ(TOTPBegin("cy@example.org", "tok-cy", &secret).status, 200);
  AwayFromStepEdge();
  ASSERT_EQ(TOTPFinish("cy@example.org", Code(secret), "tok-cy").status, 200);

  const auto first = CookieFrom(LoginPasskey(a, "ann@example.org"));
  auto again = LoginPasskey(a, "ann@example.org", {}, {{"Cookie", first}});
  ASSERT_EQ(again.status, 200) << again.body;
  const auto second = CookieFrom(again);
  EXPECT_NE(second, first);
  EXPECT_EQ(Get("/whoami", {{"Cookie", first}}).status, 401);
  EXPECT_EQ(Get("/whoami", {{"Cookie", second}}).status, 200);
  // A code sign-in to another account in the same browser ends Ann's session too.
  auto code = TOTPLogin("cy@example.org", Code(secret, 1), {{"Cookie", second}});
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_EQ(Get("/whoami", {{"Cookie", second}}).status, 401);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(code)}}).status, 200);
  EXPECT_EQ(Count("sessions WHERE NOT revoked"), 1);
}

// Beyond the cap the oldest sessions end, the account's own only; each lasts the configured
// lifetime. With the default cap of 100 the 101st session ends the first.
TEST_F(LoginTest, SessionsAreCappedPerAccountAndLastTheirLifetime) {
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle, status) "
                     "VALUES ('dev@example.org', 'Dev', 'dev', '\\x01', 'active')"));
  const auto dev = UserID("dev@example.org");
  ASSERT_EQ(cfg().MaxSessions, 100);
  std::vector<std::string> minted;
  for (int i = 0; i < 101; ++i)
    minted.push_back(
        CookieFrom(Post("/debug/session", R"({"user_id":)" + std::to_string(dev) + "}")));
  EXPECT_EQ(Get("/whoami", {{"Cookie", minted[0]}}).status, 401);
  EXPECT_EQ(Get("/whoami", {{"Cookie", minted[1]}}).status, 200);
  EXPECT_EQ(Count("sessions WHERE NOT revoked"), 100);

  auto cfg = BaseConfig();
  cfg.MaxSessions = 2;
  cfg.SessionTTL = std::chrono::minutes(90);
  Start(cfg);
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "ann@example.org", "ann");
  ActivePasskeyUser(b, "bea@example.org", "bea");
  const auto bea = CookieFrom(LoginPasskey(b, "bea@example.org"));
  std::vector<std::string> ann;
  for (int i = 0; i < 3; ++i) ann.push_back(CookieFrom(LoginPasskey(a, "ann@example.org")));
  EXPECT_EQ(Get("/whoami", {{"Cookie", ann[0]}}).status, 401);
  EXPECT_EQ(Get("/whoami", {{"Cookie", ann[1]}}).status, 200);
  EXPECT_EQ(Get("/whoami", {{"Cookie", ann[2]}}).status, 200);
  EXPECT_EQ(Get("/whoami", {{"Cookie", bea}}).status, 200);
  EXPECT_EQ(Count("sessions WHERE expires_at - created_at = interval '90 minutes'"), 4);
}

// With user verification required every ceremony asks for it and a finish without it is refused;
// by default the options stay as they were and an authenticator that did not verify is accepted.
TEST_F(LoginTest, UserVerificationCanBeRequired) {
  auto cfg = BaseConfig();
  cfg.WebAuthnUserVerification = "required";
  Start(cfg);
  AddInvite("tok", "uma@example.org", "uma");
  auto begin = RegisterBegin("uma@example.org", "tok");
  ASSERT_EQ(begin.status, 200);
  const auto selection = [](const testhttp::Response& r) {
    return Body(r).at("options").at("publicKey").at("authenticatorSelection").as_object();
  };
  EXPECT_EQ(selection(begin).at("userVerification"), "required");
  SoftAuthenticator a;
  authn::testing::RegisterOptions presentOnly;
  presentOnly.flags = authn::testing::UP;
  auto unverified = RegisterPasskey(a, "uma@example.org", "tok", presentOnly);
  EXPECT_EQ(unverified.status, 400);
  EXPECT_EQ(unverified.body, "credential verification failed\n");
  EXPECT_TRUE(AnyLogHolds("user not verified"));
  ASSERT_EQ(RegisterPasskey(a, "uma@example.org", "tok").status, 200);

  auto login = LoginBegin("uma@example.org");
  EXPECT_EQ(Body(login.res).at("options").at("publicKey").at("userVerification"), "required");
  AssertOptions notVerified;
  notVerified.flags = authn::testing::UP;
  auto refused = LoginFinish(login.txnID, a.Assert(login.challenge, kOrigin, notVerified));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Audit().back().detail, "assertion verification failed");
  EXPECT_EQ(LoginPasskey(a, "uma@example.org").status, 200);
  auto discoverable = Post("/auth/passkey/begin", "{}");
  EXPECT_EQ(Body(discoverable).at("publicKey").at("userVerification"), "required");

  Start(BaseConfig());
  EXPECT_EQ(LoginPasskey(a, "uma@example.org", notVerified).status, 200);
  login = LoginBegin("uma@example.org");
  EXPECT_FALSE(
      Body(login.res).at("options").at("publicKey").as_object().contains("userVerification"));
  AddInvite("tok-vi", "vi@example.org", "vic");
  begin = RegisterBegin("vi@example.org", "tok-vi");
  EXPECT_FALSE(selection(begin).contains("userVerification"));
}

// The browser's answer is handed on as it was sent: a number no double holds, in a member
// nobody reads, does not make it something else.
TEST_F(LoginTest, ANumberBeyondADoubleInTheAnswerStillSignsIn) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "nia@example.org", "nia");
  auto begun = LoginBegin("nia@example.org");
  std::string answer = a.Assert(begun.challenge, kOrigin);
  ASSERT_EQ(answer.front(), '{');
  answer.insert(1, R"("clientExtensionResults":{"x":1e400,"y":[-1e400]},)");
  auto r = LoginFinish(begun.txnID, answer);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(LoginTest, FailedAssertionsAreRefusedAndCharged) {
  SoftAuthenticator a, stranger;
  const auto id = ActivePasskeyUser(a, "max@example.org", "max");
  struct Case {
    std::string name;
    std::function<std::string(const std::string& challenge)> response;
    int status;
    std::string body, detail;
  };
  AssertOptions tampered;
  tampered.tamperSignature = true;
  const Case cases[] = {
      {"malformed", [](const std::string&) { return std::string(R"({"id":"","type":"x"})"); }, 400,
       "invalid assertion response", "malformed assertion response"},
      {"bad signature", [&](const std::string& c) { return a.Assert(c, kOrigin, tampered); }, 401,
       "login failed", "assertion verification failed"},
      {"wrong origin", [&](const std::string& c) { return a.Assert(c, "http://evil.example"); }, 401,
       "login failed", "assertion verification failed"},
      {"someone else's key", [&](const std::string& c) { return stranger.Assert(c, kOrigin); }, 401,
       "login failed", "assertion verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = LoginBegin("max@example.org");
    auto r = LoginFinish(begun.txnID, c.response(begun.challenge));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_EQ(Audit().back().detail, c.detail);
    EXPECT_EQ(Audit().back().userID, id);
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
  auto budget = client().Command({"ZCARD", "login:finish:ip:127.0.0.1:email:max@example.org"});
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget->Int(), 4);
  EXPECT_EQ(Count("sessions"), 0);
}

TEST_F(LoginTest, FailureBudgetPerAddressAndAccount) {
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "ned@example.org", "ned");
  ActivePasskeyUser(b, "ola@example.org", "ola");
  const Fields from1{{"X-Forwarded-For", "203.0.113.1"}};
  const Fields from2{{"X-Forwarded-For", "10.0.0.1, 203.0.113.2"}};
  AssertOptions bad;
  bad.tamperSignature = true;
  // Successes cost nothing; an unknown transaction is charged to the address alone, not to its
  // budget for this account.
  ASSERT_EQ(LoginPasskey(a, "ned@example.org", {}, from1).status, 200);
  EXPECT_EQ(LoginFinish(std::string(32, '0'), "{}", from1).status, 400);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(LoginPasskey(a, "ned@example.org", bad, from1).status, 401);

  // Refused before the assertion is looked at: garbage and a good assertion alike.
  auto begun = LoginBegin("ned@example.org", from1);
  auto limited = LoginFinish(begun.txnID, R"("garbage")", from1);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limited\n");
  const int retry = std::stoi(limited.Header("Retry-After"));
  EXPECT_GT(retry, 3500);
  EXPECT_LE(retry, 3600);
  EXPECT_TRUE(std::regex_match(Audit().back().detail,
                               std::regex(R"(rate-limited; retry after (1h0m0s|59m[0-9]+s))")))
      << Audit().back().detail;
  EXPECT_EQ(Audit().back().ip, "203.0.113.1");
  EXPECT_EQ(LoginPasskey(a, "ned@example.org", {}, from1).status, 429);
  ASSERT_FALSE(Logged("login: rate-limited").empty());
  EXPECT_TRUE(Logged("login: rate-limited")[0].at("retry_after").is_int64());

  // Another address for the same account, and another account from the same address.
  EXPECT_EQ(LoginPasskey(a, "ned@example.org", {}, from2).status, 200);
  EXPECT_EQ(LoginPasskey(b, "ola@example.org", {}, from1).status, 200);
}

// A ceremony whose state does not name the account (begun by a copy of the service that did not
// write it) is charged to the account all the same, once the account is read.
TEST_F(LoginTest, StateWithoutTheAccountIsChargedToTheAccount) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "rae@example.org", "rae");
  AssertOptions bad;
  bad.tamperSignature = true;
  auto begun = LoginBegin("rae@example.org");
  const std::string key = "webauthn:login:" + begun.txnID;
  auto stored = client().Command({"GET", key});
  ASSERT_TRUE(stored && stored->Str());
  auto state = json::parse(*stored->Str()).as_object();
  EXPECT_EQ(state.at("account"), "rae@example.org");
  state.erase("account");
  ASSERT_TRUE(client().Command({"SET", key, json::serialize(state), "EX", "120"}));
  EXPECT_EQ(LoginFinish(begun.txnID, a.Assert(begun.challenge, kOrigin, bad)).status, 401);
  auto budget = client().Command({"ZCARD", "login:finish:ip:127.0.0.1:email:rae@example.org"});
  ASSERT_TRUE(budget && budget->Int());
  EXPECT_EQ(*budget->Int(), 1);
}

TEST_F(LoginTest, NoBudgetWhenTheLimitIsOff) {
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginFinishPerHour = 0;
  Start(cfg);
  SoftAuthenticator a;
  ActivePasskeyUser(a, "pia@example.org", "pia");
  AssertOptions bad;
  bad.tamperSignature = true;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(LoginPasskey(a, "pia@example.org", bad).status, 401);
  EXPECT_EQ(LoginPasskey(a, "pia@example.org").status, 200);
  auto keys = client().Command({"KEYS", "login:finish:*"});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->Arr()->empty());
}

// A Redis error on the budget (here: its key holds the wrong type) must not lock anyone out.
TEST_F(LoginTest, BudgetFailureFailsOpen) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "quin@example.org", "quin");
  ASSERT_TRUE(client().Command({"SET", "login:finish:ip:127.0.0.1:email:quin@example.org", "x"}));
  AssertOptions bad;
  bad.tamperSignature = true;
  EXPECT_EQ(LoginPasskey(a, "quin@example.org", bad).status, 401);
  auto r = LoginPasskey(a, "quin@example.org");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto warned = Logged("login: ratelimit check failed (failing open)");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
}

TEST_F(LoginTest, BeginRequestsAreLimitedPerAddress) {
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginBeginPerHour = 2;
  Start(cfg);
  EXPECT_EQ(LoginBegin("a@example.org").res.status, 200);
  EXPECT_EQ(LoginBegin("b@example.org").res.status, 200);
  auto third = LoginBegin("c@example.org");
  EXPECT_EQ(third.res.status, 429);
  EXPECT_TRUE(third.res.Has("Retry-After"));
  EXPECT_EQ(LoginBegin("c@example.org", {{"X-Forwarded-For", "198.51.100.7"}}).res.status, 200);
}

}  // namespace
}  // namespace kivaro::server::testing
