// The budgets that bound guessing six-digit codes: per address and account, per account across
// every address, reserved before a code is compared, and never skipped when Redis is away.
#include <algorithm>
#include <regex>
#include <thread>

#include "server/testing/ceremony_fixture.hpp"
#include "testsupport/private_redis.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;
using namespace std::chrono_literals;

class CodeBudgetTest : public CeremonyTest {
 protected:
  static Fields From(const std::string& addr) { return {{"X-Forwarded-For", addr}}; }

  // An active account holding an authenticator app; its secret.
  std::string CodeUser(std::string_view email, std::string_view name) {
    const std::string token = "tok-" + std::string(name);
    AddInvite(token, email, name);
    std::string secret;
    EXPECT_EQ(TOTPBegin(email, token, &secret).status, 200);
    AwayFromStepEdge();
    // The previous step's code: the confirming code is used up, and tests sign in with now's.
    EXPECT_EQ(TOTPFinish(email, Code(secret, -1), token).status, 200);
    return secret;
  }

  std::int64_t Members(const std::string& key) {
    auto r = client().Command({"ZCARD", key});
    return r && r->Int() ? *r->Int() : -1;
  }
  // The failures charged to `email` from this machine, and to its account from everywhere.
  std::pair<std::int64_t, std::int64_t> Charged(const std::string& email) {
    return {Members("login:finish:ip:127.0.0.1:email:" + email),
            Members("login:finish:account:" + email)};
  }
  std::int64_t WrongCodes(std::int64_t id) {
    auto row = pool().QueryRow("SELECT failures FROM totp_secrets WHERE user_id = $1",
                               {postgres::Param::Int(id)});
    return row && *row ? (*row)->Int(0).value_or(-1) : -1;
  }
};

// Whether an address has an account, and whether it may sign in, is told only to whoever holds a
// code of its app; every probe is charged before the account is looked up.
TEST_F(CodeBudgetTest, ProbesAnswerAlikeAndAreCharged) {
  AddInvite("tok-pen", "pen@example.org", "pen");
  std::string pending;
  ASSERT_EQ(TOTPBegin("pen@example.org", "tok-pen", &pending).status, 200);
  AddInvite("tok-ned", "ned@example.org", "ned");
  ASSERT_EQ(RegisterBegin("ned@example.org", "tok-ned").status, 200);  // pending, no app begun
  const std::string disabled = CodeUser("dee@example.org", "dee");
  const auto dee = UserID("dee@example.org");
  ASSERT_TRUE(RawSQL("UPDATE users SET status = 'disabled' WHERE email = 'dee@example.org'"));
  SoftAuthenticator a;
  ActivePasskeyUser(a, "kay@example.org", "kay");
  const auto audited = Audit().size();

  AwayFromStepEdge();
  struct Probe {
    std::string name, path, email, code;
    int status;
    std::string body;
  };
  const Probe probes[] = {
      {"sign-in, no account", "/auth/totp/login", "who@example.org", "123456", 401,
       "invalid credentials"},
      {"sign-in, pending", "/auth/totp/login", "pen@example.org", Code(pending, -3), 401,
       "invalid credentials"},
      {"sign-in, disabled", "/auth/totp/login", "dee@example.org", Code(disabled, -3), 401,
       "invalid credentials"},
      {"sign-in, no app", "/auth/totp/login", "kay@example.org", "123456", 401,
       "invalid credentials"},
      {"set-up, no account", "/auth/totp/setup/finish", "nobody@example.org", "000000", 400,
       "no TOTP secret found; start setup first"},
      {"set-up, nothing begun", "/auth/totp/setup/finish", "ned@example.org", "000000", 400,
       "no TOTP secret found; start setup first"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    auto r = Post(p.path, json::serialize(json::object{{"email", p.email}, {"code", p.code}}));
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.body, p.body + "\n");
    EXPECT_FALSE(r.Has("Set-Cookie"));
    EXPECT_EQ(Charged(p.email), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  }
  EXPECT_EQ(Audit().size(), audited) << "a probe leaves no row naming an account";
  EXPECT_EQ(WrongCodes(dee), 0) << "an account that cannot sign in counts no run of wrong codes";

  // A right code tells its holder why, as before, and takes its charge back.
  auto pen = TOTPLogin("pen@example.org", Code(pending));
  EXPECT_EQ(pen.status, 403);
  EXPECT_EQ(pen.body, "account registration incomplete\n");
  auto off = TOTPLogin("dee@example.org", Code(disabled));
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "account disabled\n");
  EXPECT_EQ(Charged("pen@example.org").first, 1);
  EXPECT_EQ(Charged("dee@example.org").first, 1);

  // An address without an account runs out of budget like one with it.
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginFinishPerHour = 2;
  Start(cfg);
  for (const char* email : {"who@example.org", "pen@example.org"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(TOTPLogin(email, "123456").status, 401);
    auto spent = TOTPFinish(email, "123456");
    EXPECT_EQ(spent.status, 429);
    EXPECT_EQ(spent.body, "rate limited\n");
    EXPECT_EQ(TOTPLogin(email, "123456").status, 429);
  }
}

// Guessing slowly, from ever new addresses, stays inside every hourly budget (they are off
// here, as if the guesses were weeks apart); wrong codes in a row are counted however far apart,
// and the fiftieth locks code sign-in until a passkey signs in.
TEST_F(CodeBudgetTest, FiftyWrongCodesInARowFromFiftyAddressesLockCodeSignIn) {
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  cfg.RateLimit.AccountFailuresPerHour = 0;
  Start(cfg);
  ASSERT_EQ(cfg.TOTPMaxFailures, 50) << "the default";
  AddInvite("tok-kim", "kim@example.org", "kim");
  std::string secret;
  ASSERT_EQ(TOTPBegin("kim@example.org", "tok-kim", &secret).status, 200);
  AwayFromStepEdge();
  ASSERT_EQ(TOTPFinish("kim@example.org", Code(secret, -1)).status, 200);
  SoftAuthenticator a;
  ASSERT_EQ(RegisterPasskey(a, "kim@example.org", "tok-kim").status, 200);
  const auto id = UserID("kim@example.org");
  ASSERT_EQ(UserStatus(id), "active");

  const std::string wrong = Code(secret, -3);
  for (int i = 1; i <= 50; ++i) {
    SCOPED_TRACE(i);
    const auto r = TOTPLogin("kim@example.org", wrong, From("198.51.100." + std::to_string(i)));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "invalid code\n");
    if (i == 49) {
      EXPECT_TRUE(Logged("totp: code sign-in locked").empty());
    }
  }
  const auto warned = Logged("totp: code sign-in locked");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("user_id"), id);
  EXPECT_EQ(warned[0].at("failures"), 50);

  // Even the right code, from an address never seen, is refused before it is judged.
  AwayFromStepEdge();
  for (const char* addr : {"203.0.113.9", "203.0.113.10"}) {
    auto locked = TOTPLogin("kim@example.org", Code(secret), From(addr));
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body, "code sign-in locked\n");
    EXPECT_FALSE(locked.Has("Retry-After")) << "no wait ends it";
    EXPECT_FALSE(locked.Has("Set-Cookie"));
  }
  EXPECT_EQ(Logged("totp: code sign-in locked").size(), 1u) << "one warning, not one per refusal";
  const auto events = Count("auth_events WHERE type = 'login_finish' AND NOT ok AND "
                            "detail = 'code sign-in locked' AND user_id = " + std::to_string(id));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(Count("auth_events WHERE detail = 'code sign-in locked'"), 1);

  // A passkey cannot be guessed: it signs in, and ends the run.
  ASSERT_EQ(LoginPasskey(a, "kim@example.org", {}, From("203.0.113.9")).status, 200);
  EXPECT_EQ(WrongCodes(id), 0);
  EXPECT_EQ(TOTPLogin("kim@example.org", Code(secret), From("203.0.113.9")).status, 200);
}

// A burst of guesses may pass the lock's check together, but each counts its own failure: the
// lock is reached once, warned once and recorded once, and locks whatever comes after.
TEST_F(CodeBudgetTest, ABurstReachesTheLockOnce) {
  auto cfg = BaseConfig();
  cfg.TOTPMaxFailures = 5;
  cfg.RateLimit.AccountFailuresPerHour = 0;
  Start(cfg);
  const std::string secret = CodeUser("max@example.org", "max");
  const auto id = UserID("max@example.org");
  AwayFromStepEdge();
  const std::string wrong = Code(secret, -3);
  std::vector<int> statuses(20);
  std::vector<std::thread> burst;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    burst.emplace_back([&, i] {
      statuses[i] =
          TOTPLogin("max@example.org", wrong, From("198.51.100." + std::to_string(i + 1))).status;
    });
  for (auto& t : burst) t.join();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401) +
                std::count(statuses.begin(), statuses.end(), 429),
            20);
  EXPECT_EQ(Logged("totp: code sign-in locked").size(), 1u);
  EXPECT_EQ(Count("auth_events WHERE detail = 'code sign-in locked'"), 1);
  EXPECT_GE(WrongCodes(id), 5);
  EXPECT_EQ(TOTPLogin("max@example.org", Code(secret), From("203.0.113.1")).status, 429);
}

// Only wrong codes in a row count: a right code starts the run again, a replayed one is part of
// it, and a recovery link ends a lock as a passkey sign-in does.
TEST_F(CodeBudgetTest, ARightCodeOrARecoveryEndsARunOfWrongCodes) {
  auto cfg = BaseConfig();
  cfg.TOTPMaxFailures = 3;
  cfg.RateLimit.AccountFailuresPerHour = 0;
  Start(cfg);
  const std::string secret = CodeUser("lou@example.org", "lou");
  const auto id = UserID("lou@example.org");
  AwayFromStepEdge();
  const std::string wrong = Code(secret, -3);
  EXPECT_EQ(TOTPLogin("lou@example.org", wrong).status, 401);
  EXPECT_EQ(TOTPLogin("lou@example.org", wrong).status, 401);
  EXPECT_EQ(WrongCodes(id), 2);
  ASSERT_EQ(TOTPLogin("lou@example.org", Code(secret)).status, 200);
  EXPECT_EQ(WrongCodes(id), 0);
  EXPECT_EQ(TOTPLogin("lou@example.org", wrong).status, 401);
  EXPECT_EQ(TOTPLogin("lou@example.org", Code(secret)).status, 401) << "replayed";
  EXPECT_EQ(WrongCodes(id), 2);
  EXPECT_EQ(TOTPLogin("lou@example.org", wrong).status, 401);
  auto locked = TOTPLogin("lou@example.org", Code(secret, 1));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "code sign-in locked\n");
  EXPECT_EQ(Logged("totp: code sign-in locked").size(), 1u);

  ASSERT_TRUE(pool().Exec(
      "INSERT INTO registration_invites (token, email, username, expires_at, purpose) "
      "VALUES ('rec', 'lou@example.org', 'lou', now() + interval '1 hour', 'recover')"));
  std::string fresh;
  ASSERT_EQ(TOTPBegin("lou@example.org", "rec", &fresh).status, 200);
  // From elsewhere: this address spent its own budget on the guesses above.
  auto recovered = TOTPFinish("lou@example.org", Code(fresh, 1), "rec", From("192.0.2.50"));
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(WrongCodes(id), 0);
  auto unlocked = TOTPLogin("lou@example.org", Code(fresh, -3), From("192.0.2.50"));
  EXPECT_EQ(unlocked.status, 401);
  EXPECT_EQ(unlocked.body, "invalid code\n") << "judged again";
}

TEST_F(CodeBudgetTest, WrongCodesFromManyAddressesLockTheAccountsCodesOnly) {
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  Start(cfg);
  // Kim holds an app and a passkey; Lou only an app.
  AddInvite("tok-kim", "kim@example.org", "kim");
  std::string secret;
  ASSERT_EQ(TOTPBegin("kim@example.org", "tok-kim", &secret).status, 200);
  AwayFromStepEdge();
  ASSERT_EQ(TOTPFinish("kim@example.org", Code(secret, -1)).status, 200);
  SoftAuthenticator a;
  ASSERT_EQ(RegisterPasskey(a, "kim@example.org", "tok-kim").status, 200);
  const auto id = UserID("kim@example.org");
  ASSERT_EQ(UserStatus(id), "active");
  cfg.MinCredentialsForActive = 1;
  Start(cfg);
  const std::string lou = CodeUser("lou@example.org", "lou");

  AwayFromStepEdge();
  // A replayed code is charged like a wrong one.
  ASSERT_EQ(TOTPLogin("kim@example.org", Code(secret), From("198.51.100.200")).status, 200);
  EXPECT_EQ(TOTPLogin("kim@example.org", Code(secret), From("198.51.100.201")).status, 401);
  // Six guesses from each address would be allowed; the account allows twenty in all.
  const std::string wrong = Code(secret, -3);
  int refused = 0, limited = 0;
  for (int i = 1; i <= 25; ++i) {
    const auto r = TOTPLogin("kim@example.org", wrong, From("198.51.100." + std::to_string(i)));
    if (r.status == 401) ++refused;
    if (r.status == 429) ++limited;
  }
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(limited, 6);

  // Even the right code from a fresh address is refused now, before it is compared.
  AwayFromStepEdge();
  auto locked = TOTPLogin("kim@example.org", Code(secret), From("203.0.113.9"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "rate limited\n");
  const int retry = std::stoi(locked.Header("Retry-After"));
  EXPECT_GT(retry, 3500);
  EXPECT_LE(retry, 3600);
  const auto row = Audit().back();
  EXPECT_EQ(row.type, "login_finish");
  EXPECT_EQ(row.userID, id);
  EXPECT_FALSE(row.ok);
  EXPECT_TRUE(std::regex_match(row.detail,
                               std::regex(R"(account rate-limited; retry after (1h0m0s|59m[0-9]+s))")))
      << row.detail;
  const auto warned = Logged("totp: account budget spent");
  ASSERT_EQ(warned.size(), 1u) << "one warning, not one per refusal";
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("user_id"), id);

  // A passkey cannot be guessed, so it still signs in; other accounts' codes are untouched.
  EXPECT_EQ(LoginPasskey(a, "kim@example.org", {}, From("203.0.113.9")).status, 200);
  EXPECT_EQ(TOTPLogin("lou@example.org", Code(lou), From("198.51.100.1")).status, 200);
}

TEST_F(CodeBudgetTest, EnrolmentCodesDrawOnTheAccountBudget) {
  auto cfg = BaseConfig();
  cfg.RateLimit.AccountFailuresPerHour = 2;
  Start(cfg);
  AddInvite("tok", "mia@example.org", "mia");
  std::string secret;
  ASSERT_EQ(TOTPBegin("mia@example.org", "tok", &secret).status, 200);
  AwayFromStepEdge();
  const std::string wrong = Code(secret, -3);
  EXPECT_EQ(TOTPFinish("mia@example.org", wrong, "", From("192.0.2.1")).status, 401);
  EXPECT_EQ(TOTPFinish("mia@example.org", wrong, "", From("192.0.2.2")).status, 401);
  auto r = TOTPFinish("mia@example.org", Code(secret), "", From("192.0.2.3"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Audit().back().type, "register_finish");
  EXPECT_TRUE(Audit().back().detail.starts_with("account rate-limited; retry after "))
      << Audit().back().detail;
  EXPECT_EQ(Logged("totp: account budget spent").size(), 1u);
  EXPECT_EQ(Count("totp_secrets WHERE verified"), 0);

  // Off: only the per-address budget counts.
  cfg.RateLimit.AccountFailuresPerHour = 0;
  Start(cfg);
  EXPECT_EQ(TOTPFinish("mia@example.org", Code(secret), "", From("192.0.2.3")).status, 200);
}

TEST_F(CodeBudgetTest, AddressesCountAsTheirNetwork) {
  auto cfg = BaseConfig();
  cfg.RateLimit.LoginFinishPerHour = 2;
  cfg.RateLimit.AccountFailuresPerHour = 0;
  cfg.RateLimit.LoginBeginPerHour = 1;
  Start(cfg);
  const std::string secret = CodeUser("nia@example.org", "nia");
  AwayFromStepEdge();
  const std::string wrong = Code(secret, -3);
  struct Case {
    std::string name, addr;
    int status;
  };
  const Case cases[] = {
      {"first of a /64", "2001:db8:1:2::1", 401},
      {"second of the same /64", "2001:db8:1:2:ffff:ffff:ffff:ffff", 401},
      {"third of the same /64", "2001:DB8:1:2::abcd", 429},
      {"a neighbouring /64", "2001:db8:1:3::1", 401},
      {"IPv4", "192.0.2.7", 401},
      {"the same IPv4, mapped", "::ffff:192.0.2.7", 401},
      {"the same IPv4 again", "192.0.2.7", 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TOTPLogin("nia@example.org", wrong, From(c.addr));
    EXPECT_EQ(r.status, c.status) << r.body;
    // The audit trail keeps the whole address.
    EXPECT_EQ(Audit().back().ip, c.addr);
  }
  EXPECT_EQ(Members("login:finish:ip:2001:db8:1:2::/64:email:nia@example.org"), 2);
  EXPECT_EQ(Members("login:finish:ip:192.0.2.7:email:nia@example.org"), 2);

  // The begin limiters count addresses the same way.
  EXPECT_EQ(LoginBegin("x@example.org", From("2001:db8:9:9::1")).res.status, 200);
  EXPECT_EQ(LoginBegin("x@example.org", From("2001:db8:9:9::2")).res.status, 429);
  EXPECT_EQ(LoginBegin("x@example.org", From("2001:db8:9:a::1")).res.status, 200);
}

// Every guess in a burst reserves its place before its code is compared, so a budget of six
// lets exactly six be compared however many arrive at once.
TEST_F(CodeBudgetTest, ConcurrentGuessesNeverOverdrawTheBudget) {
  const std::string secret = CodeUser("ola@example.org", "ola");
  AwayFromStepEdge();
  // Right codes take their reservation back.
  ASSERT_EQ(TOTPLogin("ola@example.org", Code(secret, 1)).status, 200);
  ASSERT_EQ(TOTPLogin("ola@example.org", Code(secret)).status, 200);

  const std::string wrong = Code(secret, -3);
  std::vector<int> statuses(20);
  std::vector<std::thread> burst;
  for (auto& status : statuses)
    burst.emplace_back([&] { status = TOTPLogin("ola@example.org", wrong).status; });
  for (auto& t : burst) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 6);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 14);
  EXPECT_EQ(Members("login:finish:ip:127.0.0.1:email:ola@example.org"), 6);
  EXPECT_EQ(Members("login:finish:account:ola@example.org"), 6);
  EXPECT_EQ(Count("auth_events WHERE detail = 'totp code invalid'"), 6);
}

// The budget and the one-use record are all that stand between a code and a sweep, so without
// Redis codes are refused for the time being; passkey begins go on as before.
TEST_F(CodeBudgetTest, CodesWaitForRedis) {
  const std::string secret = CodeUser("pam@example.org", "pam");
  AddInvite("tok-quy", "quy@example.org", "quy");
  std::string pending;
  ASSERT_EQ(TOTPBegin("quy@example.org", "tok-quy", &pending).status, 200);

  auto redis = testsupport::PrivateRedis::New();
  ASSERT_TRUE(redis) << redis.error().message();
  auto rc = redis::Client::New({}, (*redis)->addr(), (*redis)->password(),
                               {.connect_timeout = 500ms, .io_timeout = 500ms});
  ASSERT_TRUE(rc) << rc.error().message();
  auto noBudgets = cfg();
  noBudgets.RateLimit.LoginFinishPerHour = 0;
  noBudgets.RateLimit.AccountFailuresPerHour = 0;
  Instance budgeted(cfg(), log_, pool(), **rc);
  Instance unbudgeted(noBudgets, log_, pool(), **rc);
  (*redis)->Stop();
  const auto post = [](const Instance& at, std::string path, json::object body) {
    auto r = testhttp::Do(at.port(), {"POST", std::move(path), {{"Origin", std::string(kOrigin)}},
                                      json::serialize(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : testhttp::Response{};
  };

  AwayFromStepEdge();
  struct Case {
    std::string name;
    const Instance& at;
    std::string path, email, code, logged;
  };
  const Case cases[] = {
      {"sign-in, budget unanswered", budgeted, "/auth/totp/login", "pam@example.org",
       Code(secret), "totp login: ratelimit check failed"},
      {"sign-in, one-use record unanswered", unbudgeted, "/auth/totp/login", "pam@example.org",
       Code(secret), "totp login: replay check failed"},
      {"enrolment", budgeted, "/auth/totp/setup/finish", "quy@example.org", Code(pending),
       "totp setup: ratelimit check failed"},
  };
  const auto audited = Audit().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.at, c.path, {{"email", c.email}, {"code", c.code}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "try again later\n");
    EXPECT_FALSE(r.Has("Set-Cookie"));
    const auto warned = Logged(c.logged);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].at("level"), "WARN");
  }
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("totp_secrets WHERE verified"), 1);
  EXPECT_EQ(Audit().size(), audited);

  // The begin limiter still fails open: an address without an account gets its look-alike
  // ceremony, which needs no Redis.
  auto begin = post(budgeted, "/auth/webauthn/login/begin", {{"email", "who@example.org"}});
  EXPECT_EQ(begin.status, 200) << begin.body;
  EXPECT_FALSE(Logged("ratelimit: failed (failing open)").empty());
}

}  // namespace
}  // namespace kivaro::server::testing
