// What the operator's commands change for the person: a disabled account, a recovery link.
#include "server/testing/ceremony_fixture.hpp"

#include <thread>

namespace kivaro::server::testing {
namespace {

using authn::testing::AssertOptions;
using authn::testing::SoftAuthenticator;
using postgres::Param;

class OperatorTest : public CeremonyTest {
 protected:
  void SetStatus(std::int64_t id, std::string_view status) {
    ASSERT_TRUE(pool().Exec("UPDATE users SET status = $2 WHERE id = $1",
                            {Param::Int(id), Param::Text(status)}));
  }
  void AddRecovery(std::string_view token, std::string_view email, std::string_view username,
                   std::string_view expiresIn = "1 hour") {
    ASSERT_TRUE(pool().Exec(
        "INSERT INTO registration_invites (token, email, username, expires_at, purpose) "
        "VALUES ($1, $2, $3, now() + $4::interval, 'recover')",
        {Param::Text(token), Param::Text(email), Param::Text(username), Param::Text(expiresIn)}));
  }
  std::vector<AuditRow> AuditOf(std::string_view type) {
    std::vector<AuditRow> out;
    for (auto& r : Audit())
      if (r.type == type) out.push_back(r);
    return out;
  }
  // The registration finish of `a` for the begin answer `begin`.
  testhttp::Response RegisterFinish(SoftAuthenticator& a, const testhttp::Response& begin,
                                    std::string_view token) {
    const auto b = Body(begin).as_object();
    json::object body{
        {"txn_id", b.at("txn_id")},
        {"response", json::parse(a.RegisterFor(json::serialize(b.at("options")), kOrigin))}};
    if (!token.empty()) body["invite_token"] = token;
    return Post("/auth/webauthn/register/finish", json::serialize(body));
  }
  Begun DiscoverableBegin() {
    Begun out{Post("/auth/passkey/begin", ""), {}, {}};
    if (out.res.status == 200) {
      const auto b = Body(out.res).as_object();
      out.txnID = json::value_to<std::string>(b.at("txn_id"));
      out.challenge = json::value_to<std::string>(b.at("publicKey").at("challenge"));
    }
    return out;
  }
};

// Every sign-in and set-up step, each reached with the account disabled part-way where it has an
// earlier step, answers the same refusal and leaves its audit row. (A code sign-in says so only
// to a right code; see CodeBudgetTest.)
TEST_F(OperatorTest, DisabledAccountIsRefusedByEveryStep) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "dora@example.org", "dora");
  // A pending account with an open invitation and begun ceremonies, to disable afterwards.
  AddInvite("tok", "pat@example.org", "pat");
  auto regBegun = RegisterBegin("pat@example.org", "tok");
  ASSERT_EQ(regBegun.status, 200) << regBegun.body;
  std::string secret;
  ASSERT_EQ(TOTPBegin("pat@example.org", "tok", &secret).status, 200);
  const auto pending = UserID("pat@example.org");
  auto loginBegun = LoginBegin("dora@example.org");
  ASSERT_EQ(loginBegun.res.status, 200);
  auto discBegun = DiscoverableBegin();
  ASSERT_EQ(discBegun.res.status, 200);
  SetStatus(id, "disabled");
  SetStatus(pending, "disabled");

  SoftAuthenticator b;
  AwayFromStepEdge();
  const struct {
    std::string step;
    testhttp::Response res;
  } cases[] = {
      {"passkey begin", LoginBegin("dora@example.org").res},
      {"passkey finish", LoginFinish(loginBegun.txnID, a.Assert(loginBegun.challenge, kOrigin))},
      {"discoverable finish",
       Post("/auth/passkey/finish",
            R"({"txn_id":")" + discBegun.txnID + R"(","response":)" +
                a.Assert(discBegun.challenge, kOrigin, AssertOptions{.userHandle = a.UserHandle()}) +
                "}")},
      {"registration begin", RegisterBegin("pat@example.org", "tok")},
      {"registration finish", RegisterFinish(b, regBegun, "tok")},
      {"app set-up begin", TOTPBegin("pat@example.org", "tok")},
      {"app set-up finish", TOTPFinish("pat@example.org", Code(secret), "tok")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.status, 403) << c.step << ": " << c.res.body;
    EXPECT_EQ(c.res.body, "account disabled\n") << c.step;
  }
  EXPECT_EQ(Count("webauthn_credentials"), 1) << "nothing enrolled";
  EXPECT_EQ(Count("totp_secrets WHERE verified"), 0);
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("auth_events WHERE detail = 'account disabled' AND NOT ok"), 7);
  // The passkey finish reserved its failure as it took the ceremony; refused before the budget
  // counts, it took the failure back.
  auto budget = client().Command({"ZCARD", "login:finish:ip:127.0.0.1:email:dora@example.org"});
  ASSERT_TRUE(budget && budget->Int());
  EXPECT_EQ(*budget->Int(), 0);

  // Enabled again, the same passkey signs in.
  SetStatus(id, "active");
  EXPECT_EQ(LoginPasskey(a, "dora@example.org").status, 200);
}

// A session that outlived the revocation (disabled by hand here, its row left live) is refused by
// the next request wherever a session counts, and its cookie cleared.
TEST_F(OperatorTest, DisabledAccountsSurvivingSessionIsRefusedAtOnce) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "lee@example.org", "lee");
  const auto in = LoginPasskey(a, "lee@example.org");
  ASSERT_EQ(in.status, 200);
  const Fields cookie{{"Cookie", CookieFrom(in)}};
  ASSERT_EQ(Get("/whoami", cookie).status, 200);
  SetStatus(id, "disabled");

  for (const auto& [path, status] : {std::pair{"/whoami", 401}, std::pair{"/auth/verify", 401},
                                     std::pair{"/api/account", 401}, std::pair{"/", 302},
                                     std::pair{"/assets/app.js", 401}}) {
    const auto r = Get(path, cookie);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    EXPECT_TRUE(r.Header("Set-Cookie").starts_with("sid=;")) << path << ": the cookie is cleared";
  }
  EXPECT_EQ(Count("sessions WHERE NOT revoked"), 1) << "refused by status, not by revocation";
  SetStatus(id, "active");
  EXPECT_EQ(Get("/whoami", cookie).status, 200);
}

// A lost passkey: the link adds a new one to the same account, ends its sessions, and works once;
// a second ceremony begun with the same link cannot finish after the first.
TEST_F(OperatorTest, RecoveryLinkAddsOnePasskeyToTheAccountOnce) {
  SoftAuthenticator lost;
  const auto id = ActivePasskeyUser(lost, "rae@example.org", "Rae");
  const auto signedIn = LoginPasskey(lost, "rae@example.org");
  ASSERT_EQ(signedIn.status, 200);
  AddRecovery("rec", "rae@example.org", "Rae");

  auto looked = Get("/api/invite?token=rec");
  ASSERT_EQ(looked.status, 200) << looked.body;
  EXPECT_EQ(looked.body, R"({"email":"rae@example.org","username":"Rae"})" "\n");

  auto first = RegisterBegin("rae@example.org", "rec");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Body(first).at("user_id").as_int64(), id);
  EXPECT_EQ(Body(first).at("enrolled_count"), 1);
  EXPECT_EQ(Body(first).at("options").at("publicKey").at("excludeCredentials").as_array().size(), 1u)
      << "the browser is told which passkey the account holds";
  auto second = RegisterBegin("rae@example.org", "rec");
  ASSERT_EQ(second.status, 200) << second.body;
  SoftAuthenticator fresh, other;
  // Without the link the recovery's ceremony is not found, and the link is not spent.
  EXPECT_EQ(RegisterFinish(other, second, "").status, 400);
  // Nor does the passkey the account already holds spend it.
  EXPECT_EQ(RegisterFinish(lost, first, "rec").body, "credential verification failed\n");
  first = RegisterBegin("rae@example.org", "rec");
  ASSERT_EQ(first.status, 200) << first.body;

  auto done = RegisterFinish(fresh, first, "rec");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"enrolled_count":2,"session_issued":false,"status":"active","user_id":)" +
                           std::to_string(id) + "}\n");
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("webauthn_credentials"), 2);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(signedIn)}}).status, 401);
  const auto rec = AuditOf("recovery_finish");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].userID, id);
  EXPECT_EQ(rec[0].detail, "credential stored; enrolled=2 status=active");

  EXPECT_EQ(LoginPasskey(fresh, "rae@example.org").status, 200);
  // Used: neither the other begun ceremony nor a new one goes on.
  auto late = RegisterFinish(other, second, "rec");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "invalid or expired invite\n");
  EXPECT_EQ(RegisterBegin("rae@example.org", "rec").status, 400);
  EXPECT_EQ(Get("/api/invite?token=rec").status, 410);
  EXPECT_EQ(Count("webauthn_credentials"), 2);
}

// Two finishes racing with one link: exactly one adds its passkey and records the recovery; the
// other is refused and leaves nothing, whether it lost before its writes or at the claim among
// them.
TEST_F(OperatorTest, FinishesRacingWithOneLinkAddOnePasskey) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i), email = "race" + n + "@example.org";
    SoftAuthenticator held;
    const auto id = ActivePasskeyUser(held, email, "race" + n);
    AddRecovery("link" + n, email, "race" + n);
    SoftAuthenticator a, b;
    std::string bodies[2];
    for (auto* auth : {&a, &b}) {
      auto begun = RegisterBegin(email, "link" + n);
      ASSERT_EQ(begun.status, 200) << begun.body;
      const auto o = Body(begun).as_object();
      bodies[auth == &a ? 0 : 1] = json::serialize(json::object{
          {"txn_id", o.at("txn_id")},
          {"response", json::parse(auth->RegisterFor(json::serialize(o.at("options")), kOrigin))},
          {"invite_token", "link" + n}});
    }
    testhttp::Response got[2];
    {
      std::jthread other([&] { got[1] = Post("/auth/webauthn/register/finish", bodies[1]); });
      got[0] = Post("/auth/webauthn/register/finish", bodies[0]);
    }
    ASSERT_EQ((got[0].status == 200) + (got[1].status == 200), 1)
        << got[0].body << " / " << got[1].body;
    const auto& lost = got[0].status == 200 ? got[1] : got[0];
    EXPECT_EQ(lost.status, 400);
    EXPECT_EQ(lost.body, "invalid or expired invite\n");
    auto passkeys = pool().QueryRow("SELECT count(*) FROM webauthn_credentials WHERE user_id = $1",
                                    {Param::Int(id)});
    ASSERT_TRUE(passkeys && *passkeys);
    EXPECT_EQ((*passkeys)->Int(0).value_or(-1), 2);
  }
  EXPECT_EQ(AuditOf("recovery_finish").size(), 4u);
}

TEST_F(OperatorTest, RecoveryLinkRefusals) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "sam@example.org", "sam");
  ActivePasskeyUser(a, "ann@example.org", "ann");
  AddRecovery("old", "sam@example.org", "sam", "-1 minute");
  AddRecovery("ghost", "gone@example.org", "gone");
  AddRecovery("sams", "sam@example.org", "sam");
  const struct {
    std::string what, email, token;
    int status;
    std::string body;
  } cases[] = {
      {"expired link", "sam@example.org", "old", 400, "invalid or expired invite\n"},
      {"no account for the link", "gone@example.org", "ghost", 400, "invalid or expired invite\n"},
      {"another account's link", "ann@example.org", "sams", 400, "invalid or expired invite\n"},
      {"no link for an active account", "sam@example.org", "", 409,
       "account already exists; use /auth/webauthn/login\n"},
  };
  for (const auto& c : cases) {
    auto r = RegisterBegin(c.email, c.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(TOTPBegin(c.email, c.token).status, c.status) << c.what;
  }
  EXPECT_EQ(Count("users"), 2) << "no account made from a link";
  EXPECT_EQ(Count("totp_secrets"), 0);
}

// A disabled account gets an authenticator app through its link and stays disabled; until the
// finish that uses the link, the new app is nobody's.
TEST_F(OperatorTest, RecoveryLinkSetsUpAnAppForADisabledAccount) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "tia@example.org", "tia");
  SetStatus(id, "disabled");
  AddRecovery("rec", "tia@example.org", "tia");
  std::string secret;
  auto begun = TOTPBegin("tia@example.org", "rec", &secret);
  ASSERT_EQ(begun.status, 200) << begun.body;
  AwayFromStepEdge();
  EXPECT_EQ(TOTPFinish("tia@example.org", Code(secret), "").status, 403);
  SetStatus(id, "active");
  auto active = TOTPFinish("tia@example.org", Code(secret), "");
  EXPECT_EQ(active.status, 409) << "an active account is not enrolled again";
  EXPECT_EQ(active.body, "account already exists; use /login\n");
  SetStatus(id, "disabled");
  EXPECT_EQ(TOTPFinish("tia@example.org", "000000", "rec").status, 401);
  auto done = TOTPFinish("tia@example.org", Code(secret), "rec");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body,
            R"({"enrolled_count":2,"status":"disabled","user_id":)" + std::to_string(id) + "}\n");
  EXPECT_EQ(UserStatus(id), "disabled");
  EXPECT_EQ(AuditOf("recovery_finish").at(0).detail, "totp verified; enrolled=2 status=disabled");
  EXPECT_EQ(TOTPFinish("tia@example.org", Code(secret), "rec").status, 400) << "used";
  EXPECT_EQ(TOTPLogin("tia@example.org", Code(secret, 1)).status, 403);
  SetStatus(id, "active");
  EXPECT_EQ(TOTPLogin("tia@example.org", Code(secret, 1)).status, 200);
}

}  // namespace
}  // namespace kivaro::server::testing
