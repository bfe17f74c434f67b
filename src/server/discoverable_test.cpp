// Passkey sign-in without an address, over HTTP, with a software authenticator that keeps the
// user handle as a discoverable credential does.
#include <algorithm>
#include <functional>

#include "common/encoding.hpp"
#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::AssertOptions;
using authn::testing::SoftAuthenticator;
using encoding::Base64URLEncode;

// Drives the two passkey routes, which take no e-mail address. PasskeyBegin yields a transaction
// and a challenge, the authenticator signs the challenge, and PasskeyFinish sends the result back
// under that transaction. SignIn chains the three for tests that need only the outcome.
class DiscoverableTest : public CeremonyTest {
 protected:
  // The begin answer's txn_id and challenge, or empty strings.
  Begun PasskeyBegin(Fields headers = {}) {
    Begun out{Post("/auth/passkey/begin", "", std::move(headers)), {}, {}};
    // A refused begin, such as a 429, leaves both strings empty, so callers that need them should
    // look at the status first.
    if (out.res.status == 200) {
      const auto b = Body(out.res).as_object();
      out.txnID = json::value_to<std::string>(b.at("txn_id"));
      out.challenge = json::value_to<std::string>(b.at("publicKey").at("challenge"));
    }
    return out;
  }
  testhttp::Response PasskeyFinish(std::string_view txnID, std::string_view response,
                                   Fields headers = {}) {
    // The response goes in as raw JSON without quotes, so a test can send an object, {} or a JSON
    // string. The transaction id is quoted but not escaped.
    return Post("/auth/passkey/finish",
                R"({"txn_id":")" + std::string(txnID) + R"(","response":)" +
                    std::string(response) + "}",
                std::move(headers));
  }
  // A whole sign-in with `a`, which returns the handle it was registered with.
  testhttp::Response SignIn(SoftAuthenticator& a, AssertOptions opts = {}, Fields headers = {}) {
    // An unset handle is filled in here, so SignIn cannot express a missing one; tests of that
    // case call Assert and PasskeyFinish themselves.
    if (!opts.userHandle) opts.userHandle = a.UserHandle();
    auto begun = PasskeyBegin(headers);
    // A refused begin is returned as the result, so a 429 from SignIn may come from either step.
    // Both steps get the same headers and so count against the same address.
    if (begun.res.status != 200) return begun.res;
    return PasskeyFinish(begun.txnID, a.Assert(begun.challenge, kOrigin, opts), headers);
  }
};

TEST_F(DiscoverableTest, SignsInWithTheAccountTheHandleNames) {
  // Two passkeys, so the answer has to list the account's passkeys, not the one used.
  auto cfg = BaseConfig();
  // With two credentials required, the account becomes active only after the second registration
  // below.
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  SoftAuthenticator a, b;
  AddInvite("tok", "rhea@example.org", "Rhea");
  ASSERT_EQ(RegisterPasskey(a, "rhea@example.org", "tok").status, 200);
  ASSERT_EQ(RegisterPasskey(b, "rhea@example.org", "tok").status, 200);
  const auto id = UserID("rhea@example.org");
  ASSERT_EQ(UserStatus(id), "active");
  ASSERT_EQ(a.UserHandle().size(), 32u);
  const auto before = Audit().size();

  // The body is not read; the options name nobody.
  auto begun = Post("/auth/passkey/begin", "not even JSON");
  ASSERT_EQ(begun.status, 200) << begun.body;
  const auto bb = Body(begun).as_object();
  const std::string challenge = json::value_to<std::string>(bb.at("publicKey").at("challenge"));
  const std::string txnID = json::value_to<std::string>(bb.at("txn_id"));
  EXPECT_EQ(txnID.size(), 32u);
  // Comparing the whole text makes an extra member fail the test, for example a credential list
  // that would hint at an account. The timeout is in milliseconds, so 300000 is five minutes.
  EXPECT_EQ(begun.body,
            R"({"publicKey":{"challenge":")" + challenge +
                R"(","rpId":"localhost","timeout":300000,"userVerification":"preferred"},)"
                R"("txn_id":")" + txnID + "\"}\n");
  // Beginning a sign-in writes no audit row; only the finish does.
  EXPECT_EQ(Audit().size(), before);

  // Signs with b, while the answer must list both a and b. The expected user id below is taken
  // from a, so the two registrations must also have received the same handle.
  auto r = PasskeyFinish(txnID, b.Assert(challenge, kOrigin, {.userHandle = b.UserHandle()}),
                         {{"User-Agent", "ua/d"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = Body(r).as_object();
  auto accepted = json::value_to<std::vector<std::string>>(body.at("accepted_credentials"));
  // Both lists are sorted because the order of the credentials is not part of what is checked.
  std::sort(accepted.begin(), accepted.end());
  std::vector<std::string> want{Base64URLEncode(a.CredentialID()),
                                Base64URLEncode(b.CredentialID())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(accepted, want);
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("user"), json::value({{"display_name", "Rhea"},
                                          {"id", Base64URLEncode(a.UserHandle())},
                                          {"name", "Rhea"}}));
  // Member order can be seen only in the raw text, since lookups in the parsed object ignore it.
  EXPECT_LT(r.body.find("\"accepted_credentials\""), r.body.find("\"status\""));
  EXPECT_LT(r.body.find("\"status\""), r.body.find("\"user\""));

  // A session exactly as the e-mail sign-in gives one.
  EXPECT_EQ(Count("sessions WHERE user_agent = 'ua/d'"), 1);
  EXPECT_EQ(Get("/whoami", {{"Cookie", CookieFrom(r)}}).status, 200);
  EXPECT_EQ(Count("users WHERE last_login_at IS NOT NULL"), 1);
  // Two passkeys are stored but one was used, so exactly one row may carry a time.
  EXPECT_EQ(Count("webauthn_credentials WHERE last_used_at IS NOT NULL"), 1);
  EXPECT_EQ(Audit().back().type, "login_finish");
  EXPECT_TRUE(Audit().back().ok);
  EXPECT_EQ(Audit().back().detail, "discoverable");
  EXPECT_EQ(Audit().back().userID, id);
  EXPECT_EQ(Logged("login: success").size(), 1u);

  // Each transaction works once, and only on its own route.
  const std::string again = b.Assert(challenge, kOrigin, {.userHandle = b.UserHandle()});
  EXPECT_EQ(PasskeyFinish(txnID, again).body, "transaction expired or unknown\n");
  auto emailFirst = LoginBegin("rhea@example.org");
  EXPECT_EQ(PasskeyFinish(emailFirst.txnID, a.Assert(emailFirst.challenge, kOrigin,
                                                      {.userHandle = a.UserHandle()}))
                .status,
            400);
  // The reverse crossing: a transaction begun without an address is unknown to the e-mail route.
  auto other = PasskeyBegin();
  EXPECT_EQ(LoginFinish(other.txnID, a.Assert(other.challenge, kOrigin)).body,
            "transaction expired or unknown\n");
}

// Each refusal, from an address of its own with a budget of one failure: the next finish from
// that address is refused before its assertion is read, and another address is not.
TEST_F(DiscoverableTest, RefusalsAnswerAsThePageNeedsAndAreCharged) {
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  // One failure uses up an address's budget, so a single refusal is enough to show whether it was
  // charged.
  cfg.RateLimit.LoginFinishPerHour = 1;
  Start(cfg);
  SoftAuthenticator a, a2, b, b2, pending;
  AddInvite("tok-a", "sol@example.org", "sol");
  ASSERT_EQ(RegisterPasskey(a, "sol@example.org", "tok-a").status, 200);
  ASSERT_EQ(RegisterPasskey(a2, "sol@example.org", "tok-a").status, 200);
  AddInvite("tok-b", "tor@example.org", "tor");
  ASSERT_EQ(RegisterPasskey(b, "tor@example.org", "tok-b").status, 200);
  ASSERT_EQ(RegisterPasskey(b2, "tor@example.org", "tok-b").status, 200);
  AddInvite("tok-p", "pen@example.org", "pen");
  // The only passkey registered for this account, one short of the two required, which keeps it
  // pending.
  ASSERT_EQ(RegisterPasskey(pending, "pen@example.org", "tok-p").status, 200);
  const auto idA = UserID("sol@example.org"), idB = UserID("tor@example.org"),
             idP = UserID("pen@example.org");
  ASSERT_EQ(UserStatus(idP), "pending");

  // The tail of the expected body, starting with the quote that closes the credential id. The
  // newline sits in a separate ordinary literal because a raw string would keep the backslash as
  // text.
  const std::string unknown = R"(","error":"unknown credential"})" "\n";
  const std::string aID = Base64URLEncode(a.CredentialID());
  struct Case {
    std::string name;
    // A function rather than a fixed string, because the challenge exists only once the row's own
    // begin has answered.
    std::function<std::string(const std::string& challenge)> response;
    int status;
    std::string body, detail;
    // The account expected in the audit row; 0 where the handle leads to none or the response
    // cannot be parsed.
    std::int64_t user;
  };
  // Where the handle resolves, the audit row names the handle's account, not the credential's
  // owner: a's passkey with b's handle is recorded under idB, and b's credential id with a's
  // handle under idA. The credential_id in the answer is the one presented, so that last row
  // expects b's.
  const Case cases[] = {
      {"no user handle",
       [&](const std::string& c) { return a.Assert(c, kOrigin); }, 401,
       R"({"credential_id":")" + aID + unknown, "user handle not found", 0},
      {"a handle nobody has",
       [&](const std::string& c) {
         // As long as a real handle, so the refusal comes from finding no owner and not from the
         // length.
         return a.Assert(c, kOrigin, {.userHandle = std::string(32, 'z')});
       },
       401, R"({"credential_id":")" + aID + unknown, "user handle not found", 0},
      {"the handle of another account",
       [&](const std::string& c) { return a.Assert(c, kOrigin, {.userHandle = b.UserHandle()}); },
       401, R"({"credential_id":")" + aID + unknown, "unknown credential", idB},
      {"a credential of another account",
       [&](const std::string& c) {
         return a.Assert(c, kOrigin,
                         {.userHandle = a.UserHandle(), .credentialID = b.CredentialID()});
       },
       401, R"({"credential_id":")" + Base64URLEncode(b.CredentialID()) + unknown,
       "unknown credential", idA},
      {"tampered signature",
       [&](const std::string& c) {
         return a.Assert(c, kOrigin, {.userHandle = a.UserHandle(), .tamperSignature = true});
       },
       401, "invalid credentials\n", "assertion verification failed", idA},
      {"another relying party",
       [&](const std::string& c) {
         return a.Assert(c, kOrigin, {.rpID = "example.org", .userHandle = a.UserHandle()});
       },
       401, "invalid credentials\n", "assertion verification failed", idA},
      {"malformed", [](const std::string&) { return std::string(R"({"id":"","type":"x"})"); },
       400, "invalid assertion response\n", "malformed assertion response", 0},
      {"a pending account",
       [&](const std::string& c) {
         // The assertion itself is valid; the account's status alone causes the 403, and this
         // refusal is charged too.
         return pending.Assert(c, kOrigin, {.userHandle = pending.UserHandle()});
       },
       403, "account not active\n", "account pending", idP},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields from{{"X-Forwarded-For", "203.0.113." + std::to_string(++n)}};
    auto begun = PasskeyBegin(from);
    auto r = PasskeyFinish(begun.txnID, c.response(begun.challenge), from);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.Has("Set-Cookie"));
    EXPECT_EQ(Audit().back().type, "login_finish");
    EXPECT_FALSE(Audit().back().ok);
    EXPECT_EQ(Audit().back().detail, c.detail);
    EXPECT_EQ(Audit().back().userID, c.user);

    auto next = PasskeyBegin(from);
    // If this response were read it would be malformed and answer 400, as in the table. A 429
    // shows that the budget is consulted first.
    auto limited = PasskeyFinish(next.txnID, R"("garbage")", from);
    EXPECT_EQ(limited.status, 429);
    EXPECT_TRUE(limited.Has("Retry-After"));
    // A good passkey from the spent address is refused as well, so a success cannot buy its way
    // past the limit.
    EXPECT_EQ(SignIn(a, {}, from).status, 429);
    EXPECT_TRUE(Audit().back().detail.starts_with("rate-limited; retry after "))
        << Audit().back().detail;
  }
  EXPECT_EQ(Count("sessions"), 0);
  // Successes cost nothing: a budget of one failure survives any number of them.
  const Fields fresh{{"X-Forwarded-For", "198.51.100.9"}};
  // This passkey belongs to the account that failed several times above, yet it signs in, so those
  // failures count against their addresses and not the account.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignIn(a2, {}, fresh).status, 200);
  // An unknown transaction is a failure like the others.
  EXPECT_EQ(PasskeyFinish(std::string(32, '0'), "{}", fresh).body,
            "transaction expired or unknown\n");
  // The unknown transaction just above used the single failure this address had, so a passkey that
  // worked three times is now refused.
  EXPECT_EQ(SignIn(a2, {}, fresh).status, 429);
}

// The failure budget counts an IPv6 address as its /64 and an IPv4-mapped address as the IPv4
// one, under the address alone; the failure is reserved before the assertion is read and handed
// back when the sign-in succeeds.
TEST_F(DiscoverableTest, AddressBudgetCountsNetworksAndTakesSuccessesBack) {
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginFinishPerHour = 2;
  Start(cfg);
  SoftAuthenticator a;
  AddInvite("tok", "uma@example.org", "uma");
  ASSERT_EQ(RegisterPasskey(a, "uma@example.org", "tok").status, 200);
  const auto members = [&](const std::string& key) {
    // ZCARD gives the size of a sorted set, and 0 for a missing key. A failed command becomes -1,
    // so it cannot pass for an empty budget.
    auto r = client().Command({"ZCARD", key});
    return r && r->Int() ? *r->Int() : -1;
  };
  const auto from = [](const std::string& addr) { return Fields{{"X-Forwarded-For", addr}}; };
  struct Case {
    std::string name, addr;
    bool tampered;
    int status;
  };
  // Row order matters, because rows of one network share a budget of two. The first success hands
  // its reservation back, the next two failures fill the /64, and the fourth row is refused
  // despite its good passkey. The neighbouring /64 starts from nothing. Plain and mapped IPv4 fill
  // one budget together, so the last row is refused.
  const Case cases[] = {
      {"success from a /64", "2001:db8:5:6::1", false, 200},
      {"first failure of the /64", "2001:db8:5:6::2", true, 401},
      {"second failure of the same /64", "2001:DB8:5:6:ffff::9", true, 401},
      {"a good passkey from the spent /64", "2001:db8:5:6::1", false, 429},
      {"a neighbouring /64", "2001:db8:5:7::1", false, 200},
      {"IPv4", "192.0.2.44", true, 401},
      {"the same IPv4, mapped", "::ffff:192.0.2.44", true, 401},
      {"the same IPv4 again", "192.0.2.44", false, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SignIn(a, {.tamperSignature = c.tampered}, from(c.addr));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Two entries after four attempts: the success was handed back and the refused attempt left
  // nothing behind. The key is in lower case although one row wrote the address with capitals.
  EXPECT_EQ(members("login:finish:ip:2001:db8:5:6::/64"), 2);
  // The reservation made for the neighbour's only sign-in is gone again.
  EXPECT_EQ(members("login:finish:ip:2001:db8:5:7::/64"), 0);
  EXPECT_EQ(members("login:finish:ip:192.0.2.44"), 2);
}

// Both ways of starting a sign-in draw on the one "login:begin" budget of an address.
TEST_F(DiscoverableTest, BeginSharesTheSignInBeginLimit) {
  auto cfg = BaseConfig();
  // One begin of each kind uses up the limit of two, so the third is refused only if both kinds
  // are counted together.
  cfg.RateLimit.LoginBeginPerHour = 2;
  Start(cfg);
  EXPECT_EQ(LoginBegin("a@example.org").res.status, 200);
  EXPECT_EQ(PasskeyBegin().res.status, 200);
  auto third = PasskeyBegin();
  EXPECT_EQ(third.res.status, 429);
  EXPECT_TRUE(third.res.Has("Retry-After"));
  // Another address still has its own allowance.
  EXPECT_EQ(PasskeyBegin({{"X-Forwarded-For", "198.51.100.7"}}).res.status, 200);
}

// An empty setting must still produce the member, as an empty object, and requireResidentKey
// appears only with "required".
TEST_F(DiscoverableTest, ResidentKeySettingReachesRegistrationOptions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},
      {"preferred", R"({"residentKey":"preferred"})"},
      {"required", R"({"residentKey":"required","requireResidentKey":true})"},
  };
  int n = 0;
  for (const auto& [setting, want] : cases) {
    SCOPED_TRACE(setting);
    auto cfg = BaseConfig();
    cfg.WebAuthnResidentKey = setting;
    Start(cfg);
    // Each row has its own e-mail address and invite, so none meets an account left by the row
    // before.
    const std::string email = "rk" + std::to_string(++n) + "@example.org";
    AddInvite("tok" + std::to_string(n), email, "rk" + std::to_string(n));
    auto r = RegisterBegin(email, "tok" + std::to_string(n));
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing serialized text also fixes the member order and rejects additional members.
    EXPECT_EQ(json::serialize(Body(r).at("options").at("publicKey").at("authenticatorSelection")),
              want);
  }
}

}  // namespace
}  // namespace kivaro::server::testing
