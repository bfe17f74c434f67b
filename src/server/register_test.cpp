// Passkey registration over HTTP, with a software authenticator.
#include "server/testing/ceremony_fixture.hpp"

#include <chrono>

#include "account/ceremony.hpp"
#include "authn/cose.hpp"
#include "authn/state.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;

using RegisterTest = CeremonyTest;

// Takes one invitation through begin and finish, checking the answer, the tables, the audit trail
// and the log after each step.
TEST_F(RegisterTest, InvitedPersonRegistersAndIsActiveWithOnePasskey) {
  AddInvite("tok1", "Alice@Example.org ", "Alice");
  // What the browser typed differs; the invitation decides the account.
  auto begin = Post("/auth/webauthn/register/begin",
                    R"({"EMAIL":"typed@example.org","username":"mallory","invite_token":"tok1"})");
  // The body spells the member "EMAIL". A 200 shows that names are matched without regard to
  // letter case, since registerBegin answers an empty address with a 400.
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(begin.Header("Content-Type"), "application/json");
  const auto b = Body(begin).as_object();
  const std::int64_t id = UserID("alice@example.org");
  // UserID gives 0 for an address without an account, so this proves the account was made under
  // the invitation's address and not the typed one.
  ASSERT_NE(id, 0);
  EXPECT_EQ(b.at("user_id").as_int64(), id);
  // Begin counts the passkeys already held, so a new account starts at 0.
  EXPECT_EQ(b.at("enrolled_count").as_int64(), 0);
  EXPECT_EQ(json::value_to<std::string>(b.at("txn_id")).size(), 32u);
  // Members in ascending key order.
  EXPECT_LT(begin.body.find("\"enrolled_count\""), begin.body.find("\"options\""));
  EXPECT_LT(begin.body.find("\"options\""), begin.body.find("\"txn_id\""));
  EXPECT_LT(begin.body.find("\"txn_id\""), begin.body.find("\"user_id\""));
  const auto& pk = b.at("options").as_object().at("publicKey").as_object();
  EXPECT_EQ(pk.at("user").at("name"), "alice@example.org");
  EXPECT_EQ(pk.at("user").at("displayName"), "Alice");
  // Begin creates the account but does not activate it, and the invitation stays unspent until the
  // finish, so a ceremony that is abandoned can be started again.
  EXPECT_EQ(UserStatus(id), "pending");
  EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NULL"), 1);

  SoftAuthenticator a;
  // The authenticator has to sign the challenge from this begin's options, and for the origin the
  // server expects; FinishRefusals shows the same call refused for another origin.
  const std::string challenge = SoftAuthenticator::ChallengeOf(json::serialize(b.at("options")));
  auto finish = Post("/auth/webauthn/register/finish",
                     json::serialize(json::object{
                         {"txn_id", b.at("txn_id")},
                         {"response", json::parse(a.Register(challenge, kOrigin))},
                         {"invite_token", "tok1"}}));
  ASSERT_EQ(finish.status, 200) << finish.body;
  // Compared as a whole, so the order of the members and the closing newline are fixed too. One
  // passkey is enough for "active" under the default test configuration.
  EXPECT_EQ(finish.body,
            R"({"enrolled_count":1,"session_issued":false,"status":"active","user_id":)" +
                std::to_string(id) + "}\n");
  // Agrees with "session_issued":false: registering does not sign the person in.
  EXPECT_FALSE(finish.Has("Set-Cookie"));
  EXPECT_EQ(UserStatus(id), "active");
  // The role arrives with activation; TwoPasskeysNeededWhenTheThresholdIsTwo checks that a pending
  // account has none.
  EXPECT_EQ(Roles(id), std::vector<std::string>{"player"});
  EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("webauthn_credentials"), 1);

  const auto rows = Audit();
  // One row per step. ASSERT stops the test here if the count is wrong, so the indexing below
  // stays in range.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, "register_begin");
  EXPECT_EQ(rows[0].userID, id);
  EXPECT_TRUE(rows[0].ok);
  EXPECT_EQ(rows[0].detail, "new user created");
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
  EXPECT_EQ(rows[1].type, "register_finish");
  EXPECT_EQ(rows[1].detail, "credential stored; enrolled=1 status=active");
  const auto stored = Logged("register: credential stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("level"), "INFO");
  // The logged ID is twice as long as the authenticator's own, as a hexadecimal spelling is: 16
  // bytes would be logged as 32 characters.
  EXPECT_EQ(stored[0].at("credential_id").as_string().size(), a.CredentialID().size() * 2);
  EXPECT_EQ(stored[0].at("status"), "active");
}

// With a threshold of two, the first passkey leaves the account pending, without a role and unable
// to sign in; the second one activates it.
TEST_F(RegisterTest, TwoPasskeysNeededWhenTheThresholdIsTwo) {
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  // The threshold belongs to the configuration, so the server is started with it before the first
  // request.
  Start(cfg);
  AddInvite("tok", "bob@example.org", "bob");
  SoftAuthenticator first, second;
  auto r1 = RegisterPasskey(first, "bob@example.org", "tok");
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(Body(r1).at("status"), "pending");
  // The finish counts the passkey it has just stored: 1 here, which is below 2, hence "pending".
  EXPECT_EQ(Body(r1).at("enrolled_count"), 1);
  const auto id = UserID("bob@example.org");
  EXPECT_TRUE(Roles(id).empty());
  // A pending account cannot sign in yet.
  EXPECT_EQ(LoginBegin("bob@example.org").res.status, 403);

  // The second begin reports the passkey held so far, lists none of them to exclude, and works
  // with the invitation already used.
  auto begin = RegisterBegin("bob@example.org", "tok");
  ASSERT_EQ(begin.status, 200) << begin.body;
  // Begin reports 1 where the first begin for a new account reports 0, so the count comes from
  // what is stored and not from this ceremony.
  EXPECT_EQ(Body(begin).at("enrolled_count"), 1);
  EXPECT_FALSE(Body(begin).at("options").at("publicKey").as_object().contains("excludeCredentials"));
  auto r2 = RegisterPasskey(second, "bob@example.org", "tok");
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(Body(r2).at("status"), "active");
  // The second finish brings the count to 2, which meets the threshold, and the role follows with
  // the activation.
  EXPECT_EQ(Body(r2).at("enrolled_count"), 2);
  EXPECT_EQ(Roles(id), std::vector<std::string>{"player"});

  // And then signs in with either passkey.
  EXPECT_EQ(LoginPasskey(first, "bob@example.org").status, 200);
  EXPECT_EQ(LoginPasskey(second, "bob@example.org").status, 200);
}

// A threshold of 0 or -3 must behave like 1: an account still needs a passkey, and the first one
// activates it.
TEST_F(RegisterTest, ThresholdBelowOneCountsAsOne) {
  for (const std::int64_t min : {0, -3}) {
    SCOPED_TRACE(min);
    auto cfg = BaseConfig();
    cfg.MinCredentialsForActive = min;
    Start(cfg);
    // Negating gives each round names of its own without a minus sign: 0 yields m0, tok0 and
    // user0, and -3 yields m3, tok3 and user3.
    const std::string email = "m" + std::to_string(-min) + "@example.org";
    AddInvite("tok" + std::to_string(-min), email, "user" + std::to_string(-min));
    SoftAuthenticator a;
    auto r = RegisterPasskey(a, email, "tok" + std::to_string(-min));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r).at("status"), "active");
  }
}

// Checks status, exact text, content type and audit row for the ways a begin can be refused. The
// expected details follow the Passkey rows of kTable; a missing address and a bad username have an
// empty detail there, so those cases expect no row.
TEST_F(RegisterTest, BeginRefusals) {
  // The negative interval puts the expiry in the past, so this invitation is out of date from the
  // start.
  AddInvite("expired", "e@example.org", "eve", "-1 second");
  // The last argument marks the invitation as already used, while its hour has not run out; the
  // case therefore fails for use and not for age.
  AddInvite("used", "u@example.org", "ursula", "1 hour", true);
  AddInvite("reserved", "r@example.org", "Admin");
  // "ab" is one character short of the minimum of 3.
  AddInvite("short", "s@example.org", "ab");
  SoftAuthenticator a;
  ActivePasskeyUser(a, "active@example.org", "active1");
  // Differs from the active account's name "active1" in letter case alone, so the refusal shows
  // that names are compared without regard to case.
  AddInvite("taken", "other@example.org", "ACTIVE1");
  const auto activeID = UserID("active@example.org");
  const std::size_t before = Audit().size();

  struct Case {
    std::string name, body;
    int status;
    std::string text;
    std::string auditDetail;  // empty: none recorded
    std::int64_t auditUser;
  };
  // The expected user is 0 where the address has no account. In the last case it has one, found
  // although the address is sent with a leading space and in capitals; that case needs no
  // invitation to be refused.
  const Case cases[] = {
      {"no e-mail", R"({"invite_token":"x"})", 400, "email is required", "", 0},
      {"no account and no invitation", R"({"email":"new@example.org"})", 403,
       "registration requires an invite", "no invite token", 0},
      {"unknown invitation", R"({"email":"new@example.org","invite_token":"nope"})", 400,
       "invalid or expired invite", "invalid invite", 0},
      {"expired invitation", R"({"email":"e@example.org","invite_token":"expired"})", 400,
       "invalid or expired invite", "invalid invite", 0},
      {"used invitation", R"({"email":"u@example.org","invite_token":"used"})", 400,
       "invalid or expired invite", "invalid invite", 0},
      {"reserved name", R"({"email":"r@example.org","invite_token":"reserved"})", 400,
       "username is reserved", "", 0},
      {"short name", R"({"email":"s@example.org","invite_token":"short"})", 400,
       "username must be 3-20 characters", "", 0},
      {"name taken in other letter case", R"({"email":"other@example.org","invite_token":"taken"})",
       409, "email or username already taken", "email or username taken", 0},
      {"active account", R"({"email":" ACTIVE@example.org"})", 409,
       "account already exists; use /auth/webauthn/login", "account already active", activeID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted again for each case, because the earlier ones may have added rows.
    const std::size_t n = Audit().size();
    auto r = Post("/auth/webauthn/register/begin", c.body);
    EXPECT_EQ(r.status, c.status);
    // PlainError ends the text with a newline, which the table of cases leaves out.
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    const auto rows = Audit();
    if (c.auditDetail.empty()) {
      EXPECT_EQ(rows.size(), n);
    } else {
      // Exactly one more row, so a refusal is neither lost nor recorded twice.
      ASSERT_EQ(rows.size(), n + 1);
      EXPECT_EQ(rows.back().type, "register_begin");
      EXPECT_FALSE(rows.back().ok);
      EXPECT_EQ(rows.back().detail, c.auditDetail);
      EXPECT_EQ(rows.back().userID, c.auditUser);
    }
  }
  // Six of the nine cases expect a row, so the trail must have grown.
  EXPECT_GT(Audit().size(), before);
  // The refused begins must leave no half-made account behind, also where the invitation itself
  // was good but its name was not.
  EXPECT_EQ(Count("users"), 1) << "only the active account exists";
}

// Continuing a pending account takes the invitation it came from, so knowing an invited
// person's address is not enough to attach one's own passkey to their account.
TEST_F(RegisterTest, PendingAccountContinuesOnlyWithItsInvitation) {
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  AddInvite("carol-tok", "carol@example.org", "carol");
  AddInvite("dave-tok", "dave@example.org", "dave");
  AddInvite("carol-old", "Carol@Example.org", "carol2", "-1 minute");
  AddInvite("carol-again", "Carol@Example.org", "carol3");
  // This begin makes the account, pending and tied to carol-tok. The later begins find that
  // account instead of making one.
  ASSERT_EQ(RegisterBegin("carol@example.org", "carol-tok").status, 200);
  const auto id = UserID("carol@example.org");

  struct Case {
    std::string name, token;
    int status;
    std::string detail;
  };
  // No token is a 403 and a wrong one a 400, as in kTable. The last case is the telling one:
  // carol-again is unexpired, unused and for the right address, but the account was not made from
  // it.
  const Case cases[] = {
      {"no token", "", 403, "no invite token"},
      {"another person's invitation", "dave-tok", 400, "invalid invite"},
      {"unknown token", "zzz", 400, "invalid invite"},
      {"expired invitation for the same address", "carol-old", 400, "invalid invite"},
      {"another invitation for the same address", "carol-again", 400, "invalid invite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RegisterBegin("carol@example.org", c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto rows = Audit();
    EXPECT_EQ(rows.back().detail, c.detail);
    // The address already has an account, so the refusal is recorded against it, unlike the rows
    // with user 0 in BeginRefusals.
    EXPECT_EQ(rows.back().userID, id);
    EXPECT_FALSE(rows.back().ok);
  }
  // Five refusals have not harmed the account: its own token still works, and the detail says that
  // it is continued rather than created.
  auto ok = RegisterBegin("carol@example.org", "carol-tok");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Audit().back().detail, "adding credential to pending account");
}

// Whoever can write to Redis can write a ceremony's state naming any account. The finish takes
// nothing on the state's word: only a pending account, with its own invitation still good, gets
// the passkey; an account in use gets one only through a recovery's own ceremony and link.
TEST_F(RegisterTest, ARegistrationStateWrittenIntoRedisAddsNothing) {
  SoftAuthenticator owner;
  const auto active = ActivePasskeyUser(owner, "ola@example.org", "ola");
  ASSERT_TRUE(pool().Exec("INSERT INTO registration_invites (token, email, username, expires_at, "
                          "purpose) VALUES ('ola-rec', 'ola@example.org', 'ola', "
                          "now() + interval '1 hour', 'recover')"));
  // A pending account whose invitation the operator withdrew after its begin.
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  AddInvite("pia-tok", "pia@example.org", "pia");
  SoftAuthenticator first;
  ASSERT_EQ(RegisterPasskey(first, "pia@example.org", "pia-tok").status, 200);
  const auto pending = UserID("pia@example.org");
  ASSERT_TRUE(pool().Exec(
      "UPDATE registration_invites SET expires_at = now() - interval '1 second' "
      "WHERE token = 'pia-tok'"));

  // The state an attacker writes: a challenge of their own, for the account's handle.
  const auto forge = [&](std::string_view txn, const std::string& handle) {
    authn::CeremonyState st;
    st.Challenge = "Zm9yZ2Vk";
    st.RPID = "localhost";
    st.UserID = handle;
    st.CredParams = {{"public-key", authn::cose::ES256}};
    auto text = authn::MarshalState(st);
    ASSERT_TRUE(text);
    ASSERT_TRUE(client().SetEX(account::CeremonyKey(account::CeremonyKind::Register, txn), *text,
                               std::chrono::minutes(5)));
  };
  struct Case {
    std::string name;
    const SoftAuthenticator& holder;  // whose handle the state names
    std::int64_t id;
    std::string token;  // the body's
    int status;
    std::string body, detail;
  };
  const Case cases[] = {
      {"an active account", owner, active, "", 409,
       "account already exists; use /auth/webauthn/login\n", "account already active"},
      {"an active account, its live recovery link in the body", owner, active, "ola-rec", 409,
       "account already exists; use /auth/webauthn/login\n", "account already active"},
      {"a pending account whose invitation expired", first, pending, "pia-tok", 400,
       "invalid or expired invite\n", "invalid invite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "forged-" + std::to_string(&c - cases);
    forge(txn, c.holder.UserHandle());
    SoftAuthenticator attacker;
    json::object body{{"txn_id", txn},
                      {"response", json::parse(attacker.Register("Zm9yZ2Vk", kOrigin))}};
    if (!c.token.empty()) body["invite_token"] = c.token;
    auto r = Post("/auth/webauthn/register/finish", json::serialize(body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Audit().back().detail, c.detail);
    EXPECT_EQ(Audit().back().userID, c.id);
    EXPECT_EQ(Count("webauthn_credentials WHERE user_id = " + std::to_string(c.id)), 1);
  }
  EXPECT_EQ(UserStatus(pending), "pending");
  EXPECT_EQ(Count("webauthn_credentials"), 2);
  // The recovery link was not spent on the way.
  EXPECT_EQ(Count("registration_invites WHERE token = 'ola-rec' AND consumed_at IS NULL"), 1);
}

// Simple Unicode lower-casing turns the Kelvin sign into "k", so an invitation written with it
// names Kate's address once normalised; it still cannot reach her pending account.
TEST_F(RegisterTest, LookAlikeInvitationCannotContinueAnotherPersonsAccount) {
  auto cfg = BaseConfig();
  // Keeps Kate's account pending after her first passkey, the state in which another credential
  // could still be added.
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  AddInvite("tok-kate", "kate@example.org", "kate");
  // U+212A is the Kelvin sign. Lower-cased, this address is spelled exactly like Kate's, so
  // comparing addresses cannot tell the two invitations apart; the token recorded with the account
  // can.
  AddInvite("tok-mallory", "\u212Aate@example.org", "mallory");
  SoftAuthenticator kate, mallory;
  ASSERT_EQ(RegisterPasskey(kate, "kate@example.org", "tok-kate").status, 200);
  const auto id = UserID("kate@example.org");
  ASSERT_EQ(UserStatus(id), "pending");

  auto passkey = RegisterPasskey(mallory, "kate@example.org", "tok-mallory");
  EXPECT_EQ(passkey.status, 400);
  EXPECT_EQ(passkey.body, "invalid or expired invite\n");
  EXPECT_EQ(Audit().back().detail, "invalid invite");
  // The row names Kate's account, so the attempt can be traced to the person it concerned.
  EXPECT_EQ(Audit().back().userID, id);
  // An authenticator app would also count as a factor on the pending account, so its begin has to
  // apply the same rule as the passkey's.
  auto app = TOTPBegin("kate@example.org", "tok-mallory");
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(app.body, "invalid or expired invite\n");
  // Just Kate's first passkey is stored, there is no app secret, and the refused attempts did not
  // spend Mallory's invitation.
  EXPECT_EQ(Count("webauthn_credentials"), 1);
  EXPECT_EQ(Count("totp_secrets"), 0);
  EXPECT_EQ(Count("registration_invites WHERE token = 'tok-mallory' AND consumed_at IS NULL"), 1);

  // Kate goes on with her own invitation, used as it is.
  SoftAuthenticator second;
  EXPECT_EQ(RegisterPasskey(second, "kate@example.org", "tok-kate").status, 200);
  // Her second passkey reaches the threshold of 2, so the attempts in between did not block her.
  EXPECT_EQ(UserStatus(id), "active");
}

// Accounts made before the invitation was recorded keep the older rule: any unexpired
// invitation for their address.
TEST_F(RegisterTest, AccountWithoutARecordedInvitationKeepsTheAddressRule) {
  AddInvite("first", "ivy@example.org", "ivy");
  AddInvite("later", "Ivy@Example.org", "ivy2");
  // Makes the account from "first", which is recorded with it until the next statement clears it.
  ASSERT_EQ(RegisterBegin("ivy@example.org", "first").status, 200);
  ASSERT_TRUE(RawSQL("UPDATE users SET invite_token = NULL"));
  // "later" is accepted here, while the like-placed carol-again was refused in
  // PendingAccountContinuesOnlyWithItsInvitation; the cleared invite_token makes the difference.
  EXPECT_EQ(RegisterBegin("ivy@example.org", "later").status, 200);
  EXPECT_EQ(TOTPBegin("ivy@example.org", "later").status, 200);
}

// The finish spends the invitation the account was made from, whatever the body names, so
// nobody can spend another person's invitation by naming it.
TEST_F(RegisterTest, FinishSpendsTheAccountsOwnInvitation) {
  AddInvite("tok-lee", "lee@example.org", "lee");
  AddInvite("tok-mo", "mo@example.org", "moe");
  // Valid and unused, so it would turn up among the consumed tokens below if the finish spent the
  // one named in its body.
  AddInvite("tok-other", "other@example.org", "other");
  auto begin = RegisterBegin("lee@example.org", "tok-lee");
  ASSERT_EQ(begin.status, 200);
  const auto b = Body(begin).as_object();
  SoftAuthenticator a;
  auto finish = Post(
      "/auth/webauthn/register/finish",
      json::serialize(json::object{
          {"txn_id", b.at("txn_id")},
          {"response", json::parse(a.Register(
                           SoftAuthenticator::ChallengeOf(json::serialize(b.at("options"))), kOrigin))},
          {"invite_token", "tok-other"}}));
  ASSERT_EQ(finish.status, 200) << finish.body;

  // An app's finish with no token at all does the same.
  std::string secret;
  ASSERT_EQ(TOTPBegin("mo@example.org", "tok-mo", &secret).status, 200);
  // A TOTP code belongs to a time step. One computed just before the step ends could be checked in
  // the next, so the test keeps clear of the edge before it computes the code.
  AwayFromStepEdge();
  ASSERT_EQ(TOTPFinish("mo@example.org", Code(secret)).status, 200);

  auto rows = pool().Query(
      "SELECT token FROM registration_invites WHERE consumed_at IS NOT NULL ORDER BY token");
  ASSERT_TRUE(rows);
  std::vector<std::string> consumed;
  for (const auto& r : *rows) consumed.push_back(r.Text(0).value_or(""));
  // Each account's own token is spent and tok-other is not, although a finish named it. The query
  // sorts by token, so the order is fixed.
  EXPECT_EQ(consumed, (std::vector<std::string>{"tok-lee", "tok-mo"}));
}

// The order of the requests matters: the missing member must leave the transaction in place for
// the malformed one, which uses it up, so that the third finds it gone. The last needs a begin of
// its own.
TEST_F(RegisterTest, FinishRefusals) {
  AddInvite("tok", "fay@example.org", "fay");
  SoftAuthenticator a;
  auto begin = RegisterBegin("fay@example.org", "tok");
  ASSERT_EQ(begin.status, 200);
  const auto b = Body(begin).as_object();
  const std::string txn = json::value_to<std::string>(b.at("txn_id"));
  const std::string challenge = SoftAuthenticator::ChallengeOf(json::serialize(b.at("options")));
  const auto id = UserID("fay@example.org");

  // Missing members: nothing is taken from Redis.
  auto missing = Post("/auth/webauthn/register/finish", R"({"txn_id":")" + txn + R"("})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "txn_id and response are required\n");
  // A malformed credential spends the transaction; no audit event.
  const auto n = Audit().size();
  auto malformed = Post("/auth/webauthn/register/finish",
                        R"({"txn_id":")" + txn + R"(","response":{"id":"x"}})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "invalid credential response\n");
  EXPECT_EQ(Audit().size(), n);
  auto again = Post("/auth/webauthn/register/finish",
                    json::serialize(json::object{
                        {"txn_id", txn}, {"response", json::parse(a.Register(challenge, kOrigin))}}));
  // The response sent this time is well formed and answers the right challenge, so the refusal can
  // come just from the transaction being spent.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "transaction expired or unknown\n");
  EXPECT_EQ(Audit().back().detail, "txn expired or unknown");
  // The account is known through the transaction; with that gone the row has no user to name.
  EXPECT_EQ(Audit().back().userID, 0);

  // A credential made for another origin does not verify.
  begin = RegisterBegin("fay@example.org", "tok");
  const auto b2 = Body(begin).as_object();
  auto wrong = Post(
      "/auth/webauthn/register/finish",
      json::serialize(json::object{
          {"txn_id", b2.at("txn_id")},
          {"response", json::parse(a.Register(
                           SoftAuthenticator::ChallengeOf(json::serialize(b2.at("options"))),
                           "https://evil.example"))}}));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "credential verification failed\n");
  EXPECT_EQ(Audit().back().detail, "credential verification failed");
  // Here the transaction was found, so the failed verification is recorded against Fay's account.
  EXPECT_EQ(Audit().back().userID, id);
  ASSERT_EQ(Logged("register: credential verification failed").size(), 1u);
  EXPECT_EQ(Logged("register: credential verification failed")[0].at("level"), "WARN");
  // After four refused finishes nothing is stored, and the account is still pending and open to
  // another begin.
  EXPECT_EQ(Count("webauthn_credentials"), 0);
  EXPECT_EQ(UserStatus(id), "pending");
}

// The body names another person's invitation that is already used. The finish still succeeds,
// because the account's own invitation counts and not the token sent with the response.
TEST_F(RegisterTest, UsedInvitationAtFinishStillSucceeds) {
  AddInvite("tok", "gil@example.org", "gil");
  AddInvite("spent", "x@example.org", "xavier", "1 hour", true);
  auto begin = RegisterBegin("gil@example.org", "tok");
  ASSERT_EQ(begin.status, 200);
  const auto b = Body(begin).as_object();
  SoftAuthenticator a;
  auto finish = Post(
      "/auth/webauthn/register/finish",
      json::serialize(json::object{
          {"txn_id", b.at("txn_id")},
          {"response", json::parse(a.Register(
                           SoftAuthenticator::ChallengeOf(json::serialize(b.at("options"))), kOrigin))},
          {"invite_token", "spent"}}));
  EXPECT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(Body(finish).at("status"), "active");
}

// Spending the invitation, the role and the event are not what the finish is for: one the
// database refuses is reported, and the passkey and the account's activation stand without it.
TEST_F(RegisterTest, AFinishGoesOnWithoutTheWritesItCanDoWithout) {
  struct Case {
    std::string_view name, refused, table, when, logged;
  };
  // Each case has the database refuse one write and names the log message expected for it. The
  // event case is narrowed to register_finish because begin writes to auth_events as well, and its
  // row should not be refused.
  const Case cases[] = {
      {"invitation", "BEFORE UPDATE", "registration_invites", "",
       "register: consume invite failed"},
      {"role", "BEFORE INSERT", "user_roles", "", "register: assign player role failed"},
      {"event", "BEFORE INSERT", "auth_events", "NEW.type = 'register_finish'",
       "audit: write failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tok = "tok" + std::to_string(++n),
                      email = "dora" + std::to_string(n) + "@example.org";
    AddInvite(tok, email, "dora" + std::to_string(n));
    const std::string table(c.table);
    ASSERT_TRUE(RefuseRows(c.refused, table, c.when));
    // The log also holds earlier entries, so the check below compares with this count instead of
    // expecting exactly one.
    const auto logged = Logged(c.logged).size();
    SoftAuthenticator a;
    auto finish = RegisterPasskey(a, email, tok);
    // Lifted before the status is asserted, so a failing assertion does not leave the table
    // refusing rows.
    ASSERT_TRUE(AllowRows(table));
    ASSERT_EQ(finish.status, 200) << finish.body;
    EXPECT_EQ(Body(finish).at("status"), "active");
    const auto id = UserID(email);
    const std::string uid = std::to_string(id);
    EXPECT_EQ(UserStatus(id), "active");
    EXPECT_EQ(Count("webauthn_credentials WHERE user_id = " + uid), 1);
    EXPECT_EQ(Logged(c.logged).size(), logged + 1);
    // From here on, just the write that was refused may be missing. In the role case, for example,
    // the invitation is spent (1), there is no role (0) and the event is recorded (1).
    EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NOT NULL AND token = '" + tok + "'"),
              c.name == "invitation" ? 0 : 1);
    EXPECT_EQ(Roles(id).size(), c.name == "role" ? 0u : 1u);
    EXPECT_EQ(Count("auth_events WHERE type = 'register_finish' AND user_id = " + uid),
              c.name == "event" ? 0 : 1);
  }
}

// A finish fails (500) at the first statement it cannot do without, and what it stored before
// stands: once the factor is stored and the invitation spent, a count or status update that fails
// takes neither back. The account is not activated, and no success is recorded.
TEST_F(RegisterTest, AFinishThatFailsKeepsWhatItStoredBefore) {
  // On spending the invitation: hides the tables from the rest of its transaction, so the count
  // that follows in the same batch is refused.
  ASSERT_TRUE(pool().Exec("CREATE OR REPLACE FUNCTION hide_tables() RETURNS trigger "
                          "LANGUAGE plpgsql AS $$ BEGIN "
                          "PERFORM set_config('search_path', 'pg_catalog', true); RETURN NEW; "
                          "END $$"));
  struct Case {
    std::string_view name, refused, table, function, logged;
    bool kept;  // the factor stored and the invitation spent
  };
  // The steps run in the order store the factor, spend the invitation, count, set the status.
  // Refusing the first leaves neither of the two writes, so `kept` is false; refusing the count or
  // the status comes after both, so it is true.
  const Case cases[] = {
      {"passkey stored", "BEFORE INSERT", "webauthn_credentials", "refuse",
       "register: store credential failed", false},
      {"passkey counted", "AFTER UPDATE", "registration_invites", "hide_tables",
       "register: count credentials failed", true},
      {"passkey activated", "BEFORE UPDATE OF status", "users", "refuse",
       "register: set status failed", true},
      {"app marked", "BEFORE UPDATE", "totp_secrets", "refuse", "totp setup: mark verified failed",
       false},
      {"app counted", "AFTER UPDATE", "registration_invites", "hide_tables",
       "totp setup: count credentials failed", true},
      {"app activated", "BEFORE UPDATE OF status", "users", "refuse",
       "totp setup: set status failed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool app = c.name.starts_with("app");
    const std::string tok = "kept" + std::to_string(++n),
                      email = "erin" + std::to_string(n) + "@example.org";
    AddInvite(tok, email, "erin" + std::to_string(n));
    std::string secret;
    // The secret is made before the refusal is installed, so that the refusal meets the finish and
    // not the begin.
    if (app) {
      ASSERT_EQ(TOTPBegin(email, tok, &secret).status, 200);
      AwayFromStepEdge();
    }
    const std::string table(c.table);
    // The empty condition refuses whatever row the trigger sees; `function` chooses between
    // refusing the statement and hiding the tables from those after it.
    ASSERT_TRUE(RefuseRows(c.refused, table, {}, c.function));
    const auto logged = Logged(c.logged).size();
    SoftAuthenticator a;
    auto finish = app ? TOTPFinish(email, Code(secret), tok) : RegisterPasskey(a, email, tok);
    // Removed before the checks, so the next case starts with a table that accepts rows whatever
    // this one finds.
    ASSERT_TRUE(AllowRows(table));
    EXPECT_EQ(finish.status, 500) << finish.body;
    // The same text as Refusal's fallback: the client learns nothing of which statement failed,
    // and the log line checked next tells the operator.
    EXPECT_EQ(finish.body, "internal server error\n");
    EXPECT_EQ(Logged(c.logged).size(), logged + 1);
    const auto id = UserID(email);
    const std::string uid = std::to_string(id);
    // The begin has already stored the app's secret, so a row alone proves nothing; `verified`
    // shows whether the finish got as far as marking it. A passkey row exists only once the finish
    // has stored it.
    EXPECT_EQ(Count((app ? "totp_secrets WHERE verified AND user_id = "
                         : "webauthn_credentials WHERE user_id = ") + uid),
              c.kept ? 1 : 0);
    EXPECT_EQ(Count("registration_invites WHERE consumed_at IS NOT NULL AND token = '" + tok + "'"),
              c.kept ? 1 : 0);
    // Holds for all six cases, also where the factor was kept: without the status update there is
    // no activation, no role and no successful event.
    EXPECT_EQ(UserStatus(id), "pending");
    EXPECT_TRUE(Roles(id).empty());
    EXPECT_EQ(Count("auth_events WHERE type = 'register_finish' AND ok AND user_id = " + uid), 0);
  }
}

// An invitation that cannot be read counts as none, and costs nothing else read with it: the
// address's account and secret are still read, and each step answers as for a bad invitation.
TEST_F(RegisterTest, AnInvitationThatCannotBeReadCostsOnlyItself) {
  ASSERT_TRUE(pool().Exec("CREATE OR REPLACE FUNCTION refuse_read() RETURNS boolean "
                          "LANGUAGE plpgsql AS $$ BEGIN "
                          "RAISE EXCEPTION 'refused by the operator'; END $$"));
  // A view that refuses every row stands in for the table while the step runs.
  const auto hide = [&] {
    // The rename sets the real rows aside and the view takes over the name, so the server's
    // queries reach it unchanged. Reading a row calls refuse_read, which raises, so the query
    // fails instead of finding nothing.
    return pool().Exec("ALTER TABLE registration_invites RENAME TO registration_invites_kept") &&
           pool().Exec("CREATE VIEW registration_invites AS "
                       "SELECT * FROM registration_invites_kept WHERE refuse_read()");
  };
  const auto restore = [&] {
    // The reverse order of hide: the view has to go first, since the table cannot take its name
    // back while the view holds it.
    return pool().Exec("DROP VIEW registration_invites") &&
           pool().Exec("ALTER TABLE registration_invites_kept RENAME TO registration_invites");
  };
  struct Case {
    std::string_view name;
    int status;
    std::string_view answer, logged;
  };
  // An empty `logged` or `answer` means that the case does not check it; the app's finish is
  // judged by its status, its log line and the activation.
  const Case cases[] = {
      // A new address: the invitation is what is missing.
      {"passkey begin", 400, "invalid or expired invite\n", ""},
      {"app begin", 400, "invalid or expired invite\n", ""},
      // A pending account's finish needs no invitation: only spending it fails.
      {"app finish", 200, "", "totp setup: consume invite failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tok = "unread" + std::to_string(++n),
                      email = "fay" + std::to_string(n) + "@example.org";
    AddInvite(tok, email, "fay" + std::to_string(n));
    std::string secret;
    // This case needs a pending account with a secret, which can be made just while the invitation
    // is still readable.
    if (c.name == "app finish") {
      ASSERT_EQ(TOTPBegin(email, tok, &secret).status, 200);
    }
    const auto logged = c.logged.empty() ? 0 : Logged(c.logged).size();
    // Counts refusals without a user, the kind a new address leaves, so the growth of this number
    // can be checked after the step.
    const auto refused = Count("auth_events WHERE type = 'register_begin' AND NOT ok AND "
                               "user_id IS NULL AND detail = 'invalid invite'");
    if (c.name == "app finish") AwayFromStepEdge();
    ASSERT_TRUE(hide());
    auto r = c.name == "passkey begin" ? RegisterBegin(email, tok)
             : c.name == "app begin"   ? TOTPBegin(email, tok)
                                       : TOTPFinish(email, Code(secret), tok);
    // Put back before the checks, because the next case adds its invitation to the real table.
    ASSERT_TRUE(restore());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    // The failed read of the invitation must not be reported as a failure to read the account,
    // which would turn the answer into a server error.
    EXPECT_TRUE(Logged("register: get user failed").empty());
    EXPECT_TRUE(Logged("totp setup: get user failed").empty());
    if (!c.logged.empty()) {
      EXPECT_EQ(Logged(c.logged).size(), logged + 1);
    }
    // The passkey begin adds one row. The app's begin gives the same 400 but adds none, in keeping
    // with the empty detail of kTable's Code row for ErrInvalidInvite.
    EXPECT_EQ(Count("auth_events WHERE type = 'register_begin' AND NOT ok AND "
                    "user_id IS NULL AND detail = 'invalid invite'"),
              refused + (c.name == "passkey begin" ? 1 : 0));
    if (c.name == "app finish") {
      EXPECT_EQ(UserStatus(UserID(email)), "active");
    } else {
      // A begin that could not read its invitation must not create an account for the address.
      EXPECT_EQ(UserID(email), 0);
    }
  }
}

}  // namespace
}  // namespace kivaro::server::testing
