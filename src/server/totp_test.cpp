// Authenticator-app enrolment and sign-in over HTTP, with codes computed here.
#include <regex>

#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;

using TOTPTest = CeremonyTest;

// Follows one account from invitation to a working session. Each step builds on the one before, so
// the statuses are ASSERTs and the first wrong one ends the test.
TEST_F(TOTPTest, EnrolsFromAnInvitationAndSignsIn) {
  AddInvite("tok", "Rita@Example.org", "Rita");
  std::string secret;
  // The invitation's address wins over the typed one.
  auto begin = TOTPBegin("typed@example.org", "tok", &secret);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const auto id = UserID("rita@example.org");
  ASSERT_NE(id, 0);
  const auto b = Body(begin).as_object();
  // 32 base32 characters of 5 bits each make 160 bits, or 20 bytes, with no padding needed.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(b.at("user_id").as_int64(), id);
  EXPECT_TRUE(b.at("qr_data_uri").as_string().starts_with("data:image/svg+xml;base64,"));
  EXPECT_LT(begin.body.find("\"qr_data_uri\""), begin.body.find("\"secret\""));
  EXPECT_TRUE(Audit().empty()) << "enrolment begin records nothing";
  // Begin leaves the invitation unconsumed, so an abandoned set-up can be started again; the
  // finish below consumes it.
  EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NULL"), 1);

  AwayFromStepEdge();
  // The spaces around the code show that the server trims what people paste.
  auto finish = TOTPFinish("rita@example.org", " " + Code(secret) + " ", "tok");
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(finish.body,
            R"({"enrolled_count":1,"status":"active","user_id":)" + std::to_string(id) + "}\n");
  EXPECT_EQ(Roles(id), std::vector<std::string>{"player"});
  EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NOT NULL"), 1);
  EXPECT_EQ(Audit().back().detail, "totp verified; enrolled=1 status=active");
  const auto verified = Logged("totp setup: code verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].at("level"), "INFO");
  EXPECT_EQ(verified[0].at("user_id"), id);
  EXPECT_EQ(verified[0].at("status"), "active");
  // Finishing the enrolment does not sign the user in; that takes a code of its own.
  EXPECT_FALSE(finish.Has("Set-Cookie"));

  // The finish above used up the current step's code, so this sign-in takes the next step's, which
  // is accepted one step early.
  auto login = TOTPLogin("RITA@example.org", Code(secret, 1), {{"User-Agent", "app"}});
  ASSERT_EQ(login.status, 200) << login.body;
  // No session id for the page's script: it is in the HttpOnly cookie alone.
  EXPECT_EQ(login.body, R"({"user_id":)" + std::to_string(id) + R"(,"username":"Rita"})" + "\n");
  // The first 64 characters of the cookie value are the session id. The log may show its short
  // hash but never the id itself, as the next checks confirm.
  const std::string sid = login.SetCookie("sid").substr(0, 64);
  EXPECT_EQ(Audit().back().type, "login_finish");
  EXPECT_EQ(Audit().back().detail, "totp login success");
  const auto success = Logged("totp login: success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0].at("level"), "INFO");
  EXPECT_EQ(success[0].at("user_id"), id);
  EXPECT_EQ(success[0].at("session").as_string(), SessionHandle(sid));
  EXPECT_FALSE(AnyLogHolds(sid));
  EXPECT_EQ(Count("users WHERE last_login_at IS NOT NULL"), 1);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(login)}}).status, 200);
}

// The window reaches one step to either side of now. A code is spent by its first success, whether
// that was a set-up finish or a sign-in.
TEST_F(TOTPTest, StepsAroundNowAreAcceptedAndEachCodeWorksOnce) {
  AddInvite("tok", "sam@example.org", "sam");
  std::string secret;
  ASSERT_EQ(TOTPBegin("sam@example.org", "tok", &secret).status, 200);
  AwayFromStepEdge();
  const std::string confirming = Code(secret);
  ASSERT_EQ(TOTPFinish("sam@example.org", confirming).status, 200);

  // The code that confirmed the app is used up, as a sign-in would use it up: whoever watched
  // it being typed cannot sign in with it seconds later.
  auto watched = TOTPLogin("sam@example.org", confirming);
  EXPECT_EQ(watched.status, 401);
  EXPECT_EQ(watched.body, "invalid code\n");
  EXPECT_EQ(Audit().back().detail, "totp code invalid");
  AwayFromStepEdge();
  EXPECT_EQ(TOTPLogin("sam@example.org", Code(secret, 1)).status, 200);
  auto replay = TOTPLogin("sam@example.org", Code(secret, 1));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, "invalid code\n");
  // This step is earlier than the one just used and still works, so used steps are remembered one
  // by one and not as a highest step that later codes must exceed.
  EXPECT_EQ(TOTPLogin("sam@example.org", Code(secret, -1)).status, 200);
  auto old = TOTPLogin("sam@example.org", Code(secret, -2));
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, "invalid code\n");
  // The two sessions come from the codes one step ahead and one step behind; no refused sign-in
  // left one.
  EXPECT_EQ(Count("sessions"), 2);
}

TEST_F(TOTPTest, EnrolmentFinishRefusals) {
  AddInvite("tok", "tia@example.org", "tia");
  std::string secret;
  ASSERT_EQ(TOTPBegin("tia@example.org", "tok", &secret).status, 200);
  const auto id = UserID("tia@example.org");
  // Written directly because the handlers would create a secret along with the user, and the last
  // case needs an account that has none.
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES "
                     "('nosecret@example.org', 'nos', 'nos', '\\x01')"));
  struct Case {
    std::string name, email, code;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no code", "tia@example.org", "", 400, "email and code are required"},
      {"no e-mail", "", "123456", 400, "email and code are required"},
      // One answer for both, so that it does not tell which addresses have accounts.
      {"unknown account", "who@example.org", "123456", 400, "no TOTP secret found; start setup first"},
      {"no secret", "nosecret@example.org", "123456", 400, "no TOTP secret found; start setup first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TOTPFinish(c.email, c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // None of these refusals reached the comparison of a code, and none left an audit row.
  EXPECT_TRUE(Audit().empty());

  AwayFromStepEdge();
  // A genuine code of this secret, but two steps old and so just outside the window.
  auto wrong = TOTPFinish("tia@example.org", Code(secret, -2));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "invalid code\n");
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(Audit()[0].type, "register_finish");
  EXPECT_EQ(Audit()[0].detail, "totp code invalid");
  EXPECT_EQ(Audit()[0].userID, id);
  EXPECT_EQ(Count("totp_secrets WHERE verified"), 0);
  // The wrong code did not spoil the enrolment: the same secret can still be confirmed.
  EXPECT_EQ(TOTPFinish("tia@example.org", Code(secret)).status, 200);
}

TEST_F(TOTPTest, EnrolmentBeginRefusalsAndRestarts) {
  AddInvite("tok", "uma@example.org", "uma");
  AddInvite("resv", "root@example.org", "root");
  // A negative lifetime makes the invitation expired from the moment it is stored.
  AddInvite("late", "late@example.org", "late", "-1 hour");
  struct Case {
    std::string name, email, token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no e-mail", "", "tok", 400, "email is required"},
      {"no invitation", "new@example.org", "", 403, "registration requires an invite"},
      {"expired invitation", "late@example.org", "late", 400, "invalid or expired invite"},
      {"reserved name", "root@example.org", "resv", 400, "username is reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TOTPBegin(c.email, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // The refusals come before anything is stored, even for the reserved name, whose invitation is
  // otherwise good.
  EXPECT_EQ(Count("users"), 0);

  // A second begin replaces the secret: the first one's codes stop working.
  std::string first, second;
  ASSERT_EQ(TOTPBegin("uma@example.org", "tok", &first).status, 200);
  ASSERT_EQ(TOTPBegin("uma@example.org", "tok", &second).status, 200);
  EXPECT_NE(first, second);
  AwayFromStepEdge();
  // Were the first secret still accepted, someone who had seen the earlier QR code could confirm
  // it in place of the one now on display.
  EXPECT_EQ(TOTPFinish("uma@example.org", Code(first)).status, 401);
  EXPECT_EQ(TOTPFinish("uma@example.org", Code(second)).status, 200);
  auto again = TOTPBegin("uma@example.org", "tok");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "account already exists; use /login\n");
  // Only the wrong code above was audited.
  EXPECT_EQ(Audit().size(), 2u);
}

TEST_F(TOTPTest, PendingAccountContinuesOnlyWithItsInvitation) {
  AddInvite("tok", "vic@example.org", "vic");
  AddInvite("other", "wes@example.org", "wes");
  // The passkey begin creates the pending account, so the code enrolment below meets a user who
  // already exists.
  ASSERT_EQ(RegisterBegin("vic@example.org", "tok").status, 200);
  // The passkey begin may have written rows of its own, so later checks compare with this count
  // instead of zero.
  const auto audited = Audit().size();
  EXPECT_EQ(TOTPBegin("vic@example.org", "").status, 403);
  // A valid invitation for someone else is refused as well: it must belong to this account, not
  // merely exist.
  EXPECT_EQ(TOTPBegin("vic@example.org", "other").status, 400);
  EXPECT_EQ(Audit().size(), audited);
  EXPECT_EQ(Count("totp_secrets"), 0);
  EXPECT_EQ(TOTPBegin("vic@example.org", "tok").status, 200);
}

TEST_F(TOTPTest, SignInRefusals) {
  AddInvite("p", "pend@example.org", "pend");
  std::string pendingSecret;
  ASSERT_EQ(TOTPBegin("pend@example.org", "p", &pendingSecret).status, 200);
  SoftAuthenticator a;
  ActivePasskeyUser(a, "keyonly@example.org", "keyonly");
  AddInvite("q", "unver@example.org", "unver");
  std::string unverified;
  ASSERT_EQ(TOTPBegin("unver@example.org", "q", &unverified).status, 200);
  // The account is made active behind the handlers' back while its secret stays unverified.
  // Without this the pending status would refuse the sign-in first, and the check on the secret
  // would go untested.
  ASSERT_TRUE(RawSQL("UPDATE users SET status = 'active' WHERE email = 'unver@example.org'"));
  const auto audited = Audit().size();

  struct Case {
    std::string name, email, code;
    int status;
    std::string body;
  };
  // An unknown address, an account without a secret and one with an unverified secret share a
  // single answer, so it does not tell them apart. The codes are computed as the table is built,
  // shortly before they are sent.
  const Case cases[] = {
      {"no code", "pend@example.org", "", 400, "email and code are required"},
      {"unknown account", "who@example.org", "123456", 401, "invalid credentials"},
      {"pending account with a right code", "pend@example.org", Code(pendingSecret), 403,
       "account registration incomplete"},
      {"no secret", "keyonly@example.org", "123456", 401, "invalid credentials"},
      {"unverified secret", "unver@example.org", Code(unverified), 401, "invalid credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TOTPLogin(c.email, c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
  EXPECT_EQ(Audit().size(), audited);
}

// Six-digit codes are guessable without a bound; the passkey budget bounds them too, at sign-in
// and at enrolment finish alike, and is checked before the code is compared.
TEST_F(TOTPTest, WrongCodesDrawOnTheFailureBudget) {
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginFinishPerHour = 3;
  Start(cfg);
  AddInvite("tok", "xena@example.org", "xena");
  std::string secret;
  ASSERT_EQ(TOTPBegin("xena@example.org", "tok", &secret).status, 200);
  AwayFromStepEdge();
  // Three steps back only gets older while the test runs, so it stays wrong throughout.
  const std::string wrong = Code(secret, -3);
  EXPECT_EQ(TOTPFinish("xena@example.org", wrong).status, 401);
  // Confirming with the previous step's code leaves the current one unused for the sign-ins
  // further down.
  ASSERT_EQ(TOTPFinish("xena@example.org", Code(secret, -1)).status, 200);
  EXPECT_EQ(TOTPLogin("xena@example.org", wrong).status, 401);
  EXPECT_EQ(TOTPLogin("xena@example.org", wrong).status, 401);

  AwayFromStepEdge();
  auto limited = TOTPLogin("xena@example.org", Code(secret));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limited\n");
  EXPECT_TRUE(limited.Has("Retry-After"));
  EXPECT_EQ(Audit().back().type, "login_finish");
  EXPECT_TRUE(Audit().back().detail.starts_with("rate-limited; retry after "));
  // The budget's refusals after its first in the window are counted but leave no row.
  const auto rows = Audit().size();
  EXPECT_EQ(TOTPFinish("xena@example.org", Code(secret)).status, 429);
  EXPECT_EQ(Audit().size(), rows);
  // The refused right code was not used up, and another address has its own budget.
  auto elsewhere = TOTPLogin("xena@example.org", Code(secret), {{"X-Forwarded-For", "192.0.2.9"}});
  EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;
}

// A set-up finish on an active account would run its activation again and grant back a role the
// operator revoked; nor does a passkey ceremony begun while the account was pending.
TEST_F(TOTPTest, FinishesNeverActivateAnActiveAccountAgain) {
  AddInvite("tok", "zoe@example.org", "zoe");
  std::string secret;
  ASSERT_EQ(TOTPBegin("zoe@example.org", "tok", &secret).status, 200);
  // Begun while the account is still pending and kept until after activation, so that its finish
  // arrives late.
  auto passkeyBegun = RegisterBegin("zoe@example.org", "tok");
  ASSERT_EQ(passkeyBegun.status, 200) << passkeyBegun.body;
  AwayFromStepEdge();
  ASSERT_EQ(TOTPFinish("zoe@example.org", Code(secret, -1), "tok").status, 200);
  const auto id = UserID("zoe@example.org");
  ASSERT_EQ(Roles(id), std::vector<std::string>{"player"});
  // Taking the role away while the status stays active makes a second activation visible: it would
  // bring the role back.
  ASSERT_TRUE(RawSQL("DELETE FROM user_roles"));  // kivaro role revoke zoe@example.org player

  // Neither leaving the invitation out nor sending the original one again gets past the active
  // status.
  for (const std::string token : {"", "tok"}) {
    SCOPED_TRACE("token \"" + token + "\"");
    auto again = TOTPFinish("zoe@example.org", Code(secret), token);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "account already exists; use /login\n");
  }
  SoftAuthenticator a;
  const auto b = Body(passkeyBegun).as_object();
  // The answer is not looked at; what counts is that the account's roles and status are unchanged
  // afterwards.
  Post("/auth/webauthn/register/finish",
       json::serialize(json::object{
           {"txn_id", b.at("txn_id")},
           {"invite_token", "tok"},
           {"response", json::parse(a.RegisterFor(json::serialize(b.at("options")), kOrigin))}}));
  EXPECT_TRUE(Roles(id).empty());
  EXPECT_EQ(UserStatus(id), "active");
  // The refused finishes used nothing up: the code still signs in.
  EXPECT_EQ(TOTPLogin("zoe@example.org", Code(secret)).status, 200);
}

TEST_F(TOTPTest, MixedFactorsActivateTogether) {
  auto cfg = BaseConfig();
  // With two credentials required, a code enrolment alone must leave the account pending and
  // without roles.
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  AddInvite("tok", "yan@example.org", "yan");
  std::string secret;
  ASSERT_EQ(TOTPBegin("yan@example.org", "tok", &secret).status, 200);
  AwayFromStepEdge();
  auto finish = TOTPFinish("yan@example.org", Code(secret), "tok");
  ASSERT_EQ(finish.status, 200);
  EXPECT_EQ(Body(finish).at("status"), "pending");
  EXPECT_EQ(Body(finish).at("enrolled_count"), 1);
  const auto id = UserID("yan@example.org");
  EXPECT_TRUE(Roles(id).empty());
  // The code is right, so it is the pending status that refuses it. The same step is used again at
  // the end and accepted, which shows that this refusal did not spend it.
  EXPECT_EQ(TOTPLogin("yan@example.org", Code(secret, 1)).status, 403);

  SoftAuthenticator a;
  // The same invitation serves the second factor, so finishing the first must not have closed it
  // to this account.
  auto passkey = RegisterPasskey(a, "yan@example.org", "tok");
  ASSERT_EQ(passkey.status, 200) << passkey.body;
  EXPECT_EQ(Body(passkey).at("status"), "active");
  // Passkeys and verified authenticator apps are counted together: one of each makes two, which
  // meets the minimum and activates the account.
  EXPECT_EQ(Body(passkey).at("enrolled_count"), 2);
  EXPECT_EQ(Audit().back().detail, "credential stored; enrolled=2 status=active");
  EXPECT_EQ(Roles(id), std::vector<std::string>{"player"});
  EXPECT_EQ(TOTPLogin("yan@example.org", Code(secret, 1)).status, 200);
}

}  // namespace
}  // namespace kivaro::server::testing
