// How sessions and the audit trail keep the client's address (KIVARO_AUDIT_ADDRESSES), and that
// rate limits keep counting the address itself whatever they keep.
#include "clientaddr/keeper.hpp"
#include "server/testing/ceremony_fixture.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::AssertOptions;
using authn::testing::SoftAuthenticator;

using AddressesTest = CeremonyTest;

config::Config withForm(config::Config c, config::AddressForm form) {
  c.AuditAddresses = form;
  return c;
}

// A good sign-in and a failed one from each address, read back from both tables and from the
// account page's list of sessions.
TEST_F(AddressesTest, RowsKeepTheChosenForm) {
  using F = config::AddressForm;
  const std::string keyedV4 =
      clientaddr::Keeper(withForm(BaseConfig(), F::Keyed)).Kept("203.0.113.7");
  struct Case { F form; std::string from, want; };
  const Case cases[] = {
      {F::Full, "203.0.113.7", "203.0.113.7"},
      {F::Full, "2001:db8:1:2::5", "2001:db8:1:2::5"},
      {F::Network, "203.0.113.7", "203.0.113.0/24"},
      {F::Network, "2001:db8:1:2::5", "2001:db8:1::/48"},
      {F::Keyed, "203.0.113.7", keyedV4},
      // The same address through a dual-stack socket's eyes is the same value.
      {F::Keyed, "::ffff:203.0.113.7", keyedV4},
  };
  ASSERT_TRUE(keyedV4.starts_with("k:")) << keyedV4;
  SoftAuthenticator a;
  ActivePasskeyUser(a, "vera@example.org", "vera");
  AssertOptions bad;
  bad.tamperSignature = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " as " + std::to_string(int(c.form)));
    ASSERT_TRUE(pool().Exec("TRUNCATE sessions, auth_events", {}));
    Start(withForm(BaseConfig(), c.form));
    const Fields from{{"X-Forwarded-For", c.from}};
    ASSERT_EQ(LoginPasskey(a, "vera@example.org", bad, from).status, 401);
    auto r = LoginPasskey(a, "vera@example.org", {}, from);
    ASSERT_EQ(r.status, 200) << r.body;

    const auto rows = Audit();
    ASSERT_EQ(rows.size(), 4u);  // two begins, a failed finish, a good one
    for (const auto& row : rows) EXPECT_EQ(row.ip, c.want) << row.type << " " << row.detail;
    EXPECT_EQ(Count("sessions"), 1);
    EXPECT_EQ(Count("sessions WHERE ip = '" + c.want + "'"), 1);
    auto listed = Get("/api/account/sessions", {{"Cookie", CookieFrom(r)}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(Body(listed).at("sessions").at(0).at("ip").as_string(), c.want);
  }
}

// The begin limit (a route's) and the failure budget (the use case's) both count each address
// apart, as with `full`: two neighbours in one /24, or two addresses under one key, never share
// a budget, and the budget's key names the address itself.
TEST_F(AddressesTest, RateLimitsCountTheAddressItself) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "wim@example.org", "wim");
  AssertOptions bad;
  bad.tamperSignature = true;
  for (const auto form : {config::AddressForm::Network, config::AddressForm::Keyed}) {
    SCOPED_TRACE(int(form));
    ASSERT_TRUE(client().Command({"FLUSHALL"}));
    auto cfg = withForm(BaseConfig(), form);
    cfg.RateLimit.LoginBeginPerHour = 7;
    Start(cfg);
    const Fields first{{"X-Forwarded-For", "198.51.100.1"}};
    const Fields neighbour{{"X-Forwarded-For", "198.51.100.2"}};
    for (int i = 0; i < 6; ++i)
      ASSERT_EQ(LoginPasskey(a, "wim@example.org", bad, first).status, 401);
    EXPECT_EQ(LoginPasskey(a, "wim@example.org", {}, first).status, 429);  // budget spent
    EXPECT_EQ(LoginBegin("wim@example.org", first).res.status, 429);     // begins spent: 7
    EXPECT_EQ(LoginPasskey(a, "wim@example.org", {}, neighbour).status, 200);
    auto budget =
        client().Command({"ZCARD", "login:finish:ip:198.51.100.1:email:wim@example.org"});
    ASSERT_TRUE(budget);
    EXPECT_EQ(*budget->Int(), 6);
  }
}

}  // namespace
}  // namespace kivaro::server::testing
