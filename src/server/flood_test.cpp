// What a client that never signs in can make the service store: finishes naming made-up
// ceremonies, sent in bulk with a long User-Agent, leave a bounded trail.
#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;

using FloodTest = CeremonyTest;

// Every finish that anyone may call draws on the one budget of the client address; once it is
// spent the answer is 429 and only the first refusal is audited.
TEST_F(FloodTest, MadeUpTransactionsSpendTheAddressBudget) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "uma@example.org", "uma");
  const std::string agent(15000, 'u');
  const Fields from{{"X-Forwarded-For", "203.0.113.50"}, {"User-Agent", agent}};
  const std::string routes[] = {"/auth/webauthn/login/finish", "/auth/webauthn/register/finish",
                                "/auth/passkey/finish"};
  const auto before = Audit().size();
  int unknown = 0, limited = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const std::string txn = std::to_string(1000000 + i) + std::string(24, 'f');
    auto r = Post(routes[i % 3],
                  json::serialize(json::object{{"txn_id", txn}, {"response", json::object{}}}), from);
    if (r.status == 400) {
      EXPECT_EQ(r.body, "transaction expired or unknown\n");
      EXPECT_EQ(limited, 0) << "a spent budget stays spent";
      ++unknown;
      continue;
    }
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "rate limited\n");
    ASSERT_TRUE(r.Has("Retry-After"));
    EXPECT_GT(std::stoi(r.Header("Retry-After")), 3500);
    ++limited;
  }
  EXPECT_EQ(unknown, cfg().RateLimit.LoginFinishPerHour);
  EXPECT_EQ(limited, 60 - unknown);

  const auto rows = Audit();
  ASSERT_EQ(rows.size() - before, static_cast<std::size_t>(unknown) + 1)
      << "one row per admitted failure and one for the first refusal";
  for (auto r = rows.begin() + static_cast<std::ptrdiff_t>(before); r != rows.end(); ++r) {
    EXPECT_EQ(r->ip, "203.0.113.50");
    EXPECT_EQ(r->userAgent, agent.substr(0, 512));
  }
  EXPECT_TRUE(rows.back().detail.starts_with("rate-limited; retry after ")) << rows.back().detail;
  ASSERT_FALSE(Logged("register: rate-limited").empty());

  // The flooded address still signs in with a ceremony it began: that draws on its budget for
  // the account, which the flood never touched.
  auto in = LoginPasskey(a, "uma@example.org", {}, from);
  EXPECT_EQ(in.status, 200) << in.body;
  // A finish naming a ceremony that is gone is one more made-up transaction.
  auto again = LoginBegin("uma@example.org", from);
  ASSERT_EQ(again.res.status, 200);
  ASSERT_EQ(LoginFinish(again.txnID, a.Assert(again.challenge, kOrigin), from).status, 200);
  EXPECT_EQ(LoginFinish(again.txnID, a.Assert(again.challenge, kOrigin), from).status, 429);
  // Another address has a budget of its own.
  EXPECT_EQ(Post(routes[0], R"({"txn_id":"x","response":{}})", {{"X-Forwarded-For", "192.0.2.8"}})
                .body,
            "transaction expired or unknown\n");
}

// Rows and sessions keep the start of the User-Agent, never half a character of it.
TEST_F(FloodTest, UserAgentIsCutBetweenCharacters) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "vic@example.org", "vic");
  std::string agent;
  for (int i = 0; i < 300; ++i) agent += "\xe2\x82\xac";  // U+20AC, three bytes
  auto in = LoginPasskey(a, "vic@example.org", {}, {{"User-Agent", agent}});
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string kept = agent.substr(0, 510);
  EXPECT_EQ(Audit().back().userAgent, kept);
  EXPECT_EQ(Count("sessions WHERE user_agent = repeat(U&'\\20AC', 170)"), 1);
}

}  // namespace
}  // namespace kivaro::server::testing
