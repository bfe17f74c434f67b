/*
 * Checks the rate limiter against a live Redis: calls go in through the limiter, or straight to
 * its reserve script, and raw commands such as ZCARD and EXISTS then read what was left in the
 * store. A budget is a sorted set holding one member per admitted event, scored by its time in
 * milliseconds. Tests that need exact waits run the script with a chosen clock, while those going
 * through the limiter run on host time and accept a small range. Tests reuse key names and count
 * all keys, so each must start on an empty database. Reply parsing and address keys are checked
 * without Redis, and an outage is played out on a private server.
 */
#include "ratelimit/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ratelimit/address.hpp"
#include "ratelimit/scripts.hpp"
#include "testsupport/private_redis.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::ratelimit {
namespace {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

using LimiterTest = testsupport::RedisTest;

// In milliseconds, the unit the scripts take; it is the same window as the hours(1) passed to the
// limiter's own calls.
constexpr std::int64_t kHour = 3600000;

// ZCARD answers 0 for a missing key, so -1 can only mean that the command failed, for instance on
// a key of another type. Events that have outlived the window are still counted until a reserve on
// that key drops them.
std::int64_t count(const redis::Client& c, const std::string& key) {
  auto r = c.Command({"ZCARD", key});
  return r && r->Int() ? *r->Int() : -1;
}

// DBSIZE sees every key, so it also catches ones a test does not name, such as the "refused:"
// marks.
std::int64_t keys(const redis::Client& c) {
  auto r = c.Command({"DBSIZE"});
  return r && r->Int() ? *r->Int() : -1;
}

// Runs the reserve script on one key with a chosen clock, which the limiter itself takes from
// the host: "OK" when admitted, else the wait.
std::string reserve(const redis::Client& c, const std::string& key, std::int64_t now,
                    std::int64_t window, std::int64_t limit, const std::string& member) {
  // The order is fixed by the script: ARGV[1] to ARGV[3] are now, window and member, and limits
  // are read from ARGV[4] on, so the limit has to come last.
  auto r = c.Eval(scripts::kReserve, {key},
                  {std::to_string(now), std::to_string(window), member, std::to_string(limit)});
  // Failures become text too, so a mismatch in a caller's comparison prints the reason instead of
  // a bare false.
  if (!r) return "error: " + r.error().message();
  // The 1 is the number of budgets sent, which bounds the index a refusal may name and the number
  // of remainders an admission must carry.
  auto got = parseReservation(*r, 1);
  if (!got) return "error: " + got.error().message();
  return got->Admitted() ? "OK" : std::to_string(got->wait.count());
}

TEST_F(LimiterTest, SixthWithinTheWindowIsRefusedAndNotCounted) {
  const auto limiter = New(client());
  for (int i = 0; i < 5; ++i) {
    // A wait of zero means admitted; any other value is the time until the oldest event leaves the
    // window.
    auto wait = limiter.Allow({}, "register:begin:ip:192.0.2.1", 5, hours(1));
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ(*wait, seconds(0)) << "request " << i + 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto wait = limiter.Allow({}, "register:begin:ip:192.0.2.1", 5, hours(1));
    ASSERT_TRUE(wait) << wait.error().message();
    // The script rounds (oldest + window - now) / 1000 up. A refusal within the first second gives
    // 3600, one from 1000 to 1999 ms after the first event gives 3599, so the range allows just
    // under two seconds of test run time.
    EXPECT_GE(*wait, seconds(3599));
    EXPECT_LE(*wait, seconds(3600));
  }
  // Eight calls but five events: the script returns its refusal before it reaches the loop that
  // adds.
  EXPECT_EQ(count(client(), "register:begin:ip:192.0.2.1"), 5);
  // The second key is "refused:" plus the budget's key. It is set with NX, so three refusals still
  // leave one mark.
  EXPECT_EQ(keys(client()), 2) << "one sorted set per key and the mark of its first refusal";

  // Members are fresh v4 UUIDs, and the key expires a window after the last event.
  auto members = client().Command({"ZRANGE", "register:begin:ip:192.0.2.1", "0", "-1"});
  ASSERT_TRUE(members && members->Arr());
  // Uniqueness matters because ZADD with a member already in the set only moves its score, so two
  // requests sharing a member would count as one. The pattern pins the version digit 4 and the
  // variant digit 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& m : *members->Arr()) EXPECT_TRUE(std::regex_match(*m.Str(), uuid)) << *m.Str();
  auto ttl = client().Command({"PTTL", "register:begin:ip:192.0.2.1"});
  ASSERT_TRUE(ttl && ttl->Int());
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so a positive value rules
  // out both.
  EXPECT_GT(*ttl->Int(), 0);
  EXPECT_LE(*ttl->Int(), kHour);
}

TEST_F(LimiterTest, WaitCountsFromTheOldestEventRoundedUp) {
  // A fixed clock makes each wait exact. The script compares scores only with the time it is
  // given; the server's own clock matters only for key expiry.
  const std::int64_t now = 1'800'000'000'000;
  const auto at = [](std::int64_t ms) { return std::to_string(ms); };
  struct Case {
    std::string name;
    std::vector<std::int64_t> events;  // scores already in the set
    std::int64_t limit, window;
    std::string want;
  };
  // Oldest at now - 600000 gives (3600000 - 600000) / 1000 = 3000; one millisecond later gives
  // 3000.001, rounded up to 3001. With 1 ms to go, 0.001 becomes 1. An event exactly at now -
  // window is dropped, since the range removal includes its upper end. With limit 0 and no events
  // there is no oldest score, so the wait is the whole window, 3600. A 1500 ms window gives 1.5,
  // so 2.
  const Case cases[] = {
      {"oldest exactly ten minutes ago", {now - 600000, now - 1000}, 2, kHour, "3000"},
      {"a fraction of a second rounds up", {now - 600000 + 1, now - 1000}, 2, kHour, "3001"},
      {"never less than one second", {now - kHour + 1}, 1, kHour, "1"},
      {"an event at the window's start has left it", {now - kHour}, 1, kHour, "OK"},
      {"window not a whole number of seconds", {now}, 1, 1500, "2"},
      {"limit zero on an empty set waits a window", {}, 0, kHour, "3600"},
      {"under the limit", {now - 5, now - 4}, 3, kHour, "OK"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key per case keeps one row's events and refusal mark out of the next.
    const std::string key = "k" + std::to_string(n++);
    for (std::size_t i = 0; i < c.events.size(); ++i)
      ASSERT_TRUE(client().Command({"ZADD", key, at(c.events[i]), "old" + std::to_string(i)}));
    EXPECT_EQ(reserve(client(), key, now, c.window, c.limit, "new"), c.want);
  }
}

TEST_F(LimiterTest, RefusalsDoNotPushTheReleaseBack) {
  const std::int64_t t0 = 1'800'000'000'000;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(reserve(client(), "k", t0 + i, kHour, 2, "m" + std::to_string(i)), "OK");
  // Events stand at t0 and t0 + 1, so at t0 + 1000 the wait is (3600000 - 1000) / 1000 = 3599, and
  // a second later 3598. Had the first refusal been stored as an event, the count below would be
  // 3.
  EXPECT_EQ(reserve(client(), "k", t0 + 1000, kHour, 2, "r1"), "3599");
  EXPECT_EQ(reserve(client(), "k", t0 + 2000, kHour, 2, "r2"), "3598");
  EXPECT_EQ(count(client(), "k"), 2);
  // Once the oldest event has left the window the next request is admitted again.
  EXPECT_EQ(reserve(client(), "k", t0 + kHour, kHour, 2, "late"), "OK");
  // Still two, but not the same two: at t0 + kHour the cutoff is t0, which removes the first
  // event, keeps the one at t0 + 1 and makes room for "late".
  EXPECT_EQ(count(client(), "k"), 2);
}

TEST_F(LimiterTest, EventsInOneMillisecondAllCount) {
  // All three share one score. The set tells events apart by member, so equal times do not fold
  // them into one.
  const std::int64_t now = 1'800'000'000'000;
  for (const char* member : {"a", "b", "c"})
    ASSERT_EQ(reserve(client(), "k", now, kHour, 5, member), "OK");
  EXPECT_EQ(count(client(), "k"), 3);
}

// Several budgets are drawn on together or not at all, and a released event leaves them all.
TEST_F(LimiterTest, ReserveDrawsOnEveryBudgetOrNone) {
  const auto limiter = New(client());
  // Order matters: `left` follows it, and `spent` is a zero-based index into it.
  const std::vector<Budget> both{{"addr", 3}, {"acct", 2}};
  auto first = limiter.Reserve({}, both, hours(1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Admitted());
  // Each remainder is limit - count - 1, with this event already taken off: 3 - 0 - 1 = 2 and 2 -
  // 0 - 1 = 1.
  EXPECT_EQ(first->left, (std::vector<std::int64_t>{2, 1}));
  auto second = limiter.Reserve({}, both, hours(1));
  ASSERT_TRUE(second && second->Admitted());
  // A remainder of 0 is still an admission; it is the next attempt that gets refused.
  EXPECT_EQ(second->left, (std::vector<std::int64_t>{1, 0}));

  // "addr" holds 2 of 3 and passes, then "acct" holds 2 of 2 and stops the script. It checks all
  // budgets before adding to the first, which is why "addr" stays at 2. The script's index 2
  // becomes `spent` 1.
  auto spent = limiter.Reserve({}, both, hours(1));
  ASSERT_TRUE(spent) << spent.error().message();
  EXPECT_FALSE(spent->Admitted());
  EXPECT_EQ(spent->spent, 1u) << "the second budget is the spent one";
  EXPECT_GE(spent->wait, seconds(3599));
  EXPECT_TRUE(spent->firstRefusal);
  EXPECT_EQ(count(client(), "addr"), 2) << "a refusal adds to no budget";
  auto spentAgain = limiter.Reserve({}, both, hours(1));
  ASSERT_TRUE(spentAgain && !spentAgain->Admitted());
  EXPECT_FALSE(spentAgain->firstRefusal) << "only the first refusal in the window is the first";
  // Another budget's refusal is its own first.
  auto alone = limiter.Reserve({}, {{"acct", 2}, {"addr", 3}}, hours(1));
  // The mark is stored under the budget's key, not its position, so listing "acct" first does not
  // make its refusal new.
  ASSERT_TRUE(alone && !alone->Admitted());
  EXPECT_FALSE(alone->firstRefusal) << "acct was refused before";
  // A limit of 0 refuses even on an empty set, which gives a first refusal on a fresh key in one
  // call.
  auto other = limiter.Reserve({}, {{"elsewhere", 0}}, hours(1));
  ASSERT_TRUE(other && !other->Admitted());
  EXPECT_TRUE(other->firstRefusal);

  // One member was added to both sets, so the reservation alone is enough to find the event in
  // each; the event of `first` stays.
  ASSERT_TRUE(limiter.Release({}, both, *second));
  EXPECT_EQ(count(client(), "addr"), 1);
  EXPECT_EQ(count(client(), "acct"), 1);
  auto again = limiter.Reserve({}, both, hours(1));
  ASSERT_TRUE(again && again->Admitted());
  // Releasing a refusal, or twice, changes nothing.
  ASSERT_TRUE(limiter.Release({}, both, *spent));
  ASSERT_TRUE(limiter.Release({}, both, *second));
  // The events of `first` and `again` remain. Removing a member that is not in the set is no error
  // in Redis, so a repeated release cannot take out somebody else's event.
  EXPECT_EQ(count(client(), "acct"), 2);
}

// A fresh claim takes its event back; a claim made before leaves the event counted; without
// budgets only the claim is made.
TEST_F(LimiterTest, ClaimReleasingTakesTheEventBackOnlyForAFreshClaim) {
  const auto limiter = New(client());
  const std::vector<Budget> both{{"addr", 5}, {"acct", 5}};
  struct Case {
    const char* claim;
    bool fresh;
    std::int64_t counted;  // in each budget afterwards
  };
  // The rows share their budgets and must run in this order. Each reserves one event first: 0+1
  // then released is 0; 0+1 kept is 1; 1+1 then released is 1; 1+1 kept is 2.
  const Case cases[] = {{"step:1", true, 0}, {"step:1", false, 1}, {"step:2", true, 1},
                        {"step:2", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    auto r = limiter.Reserve({}, both, hours(1));
    ASSERT_TRUE(r && r->Admitted());
    auto fresh = limiter.ClaimReleasing({}, both, *r, c.claim, seconds(90));
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(*fresh, c.fresh);
    EXPECT_EQ(count(client(), "addr"), c.counted);
    EXPECT_EQ(count(client(), "acct"), c.counted);
  }
  auto ttl = client().Command({"TTL", "step:1"});
  ASSERT_TRUE(ttl && ttl->Int());
  EXPECT_GT(*ttl->Int(), 0);
  EXPECT_LE(*ttl->Int(), 90);
  // With no budgets the claim is the script's only key, so its release loop has nothing to run
  // over and the reservation can be a default one.
  auto unbudgeted = limiter.ClaimReleasing({}, {}, Reservation{}, "step:3", seconds(90));
  ASSERT_TRUE(unbudgeted) << unbudgeted.error().message();
  EXPECT_TRUE(*unbudgeted);
  auto again = limiter.ClaimReleasing({}, {}, Reservation{}, "step:3", seconds(90));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Paid for first: the value is taken only once the budget admits the attempt, and a missing
// value still costs its reservation.
TEST_F(LimiterTest, ReserveTakeTakesOnlyWhatAnAdmittedAttemptMay) {
  const auto limiter = New(client());
  const std::vector<Budget> addr{{"addr", 2}};
  // Looks at the key itself, so a value that was returned but not deleted would show.
  const auto exists = [&] { return *client().Command({"EXISTS", "state"})->Int(); };
  ASSERT_TRUE(client().Command({"SET", "state", "x"}));
  auto first = limiter.ReserveTake({}, addr, hours(1), "state");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->reservation.Admitted());
  EXPECT_FALSE(first->reservation.member.empty());
  EXPECT_EQ(first->value, "x");
  EXPECT_EQ(exists(), 0);

  // The value is already gone, yet the reservation comes first in the script and is not undone
  // when GETDEL finds nothing. This uses up the second and last event of the budget.
  auto missing = limiter.ReserveTake({}, addr, hours(1), "state");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->reservation.Admitted());
  EXPECT_FALSE(missing->value);
  EXPECT_EQ(count(client(), "addr"), 2);

  // Stored again so that the refusal has something it could wrongly take.
  ASSERT_TRUE(client().Command({"SET", "state", "y"}));
  auto spent = limiter.ReserveTake({}, addr, hours(1), "state");
  ASSERT_TRUE(spent);
  EXPECT_FALSE(spent->reservation.Admitted());
  EXPECT_FALSE(spent->value);
  EXPECT_EQ(exists(), 1) << "a refused attempt takes nothing";

  // Reserving over no keys is admitted at once, so this takes the "y" that the refused attempt
  // left behind.
  auto unbudgeted = limiter.ReserveTake({}, {}, hours(1), "state");
  ASSERT_TRUE(unbudgeted);
  EXPECT_EQ(unbudgeted->value, "y");
  EXPECT_TRUE(unbudgeted->reservation.member.empty()) << "nothing to release";
}

// A secret kept in Redis is read with its attempt paid for: nothing is reserved when nothing
// waits, a spent or broken budget still shows the value, and the end of a right attempt takes
// the event back, claims the code and drops the secret together.
TEST_F(LimiterTest, ReadReserveThenReleaseClaiming) {
  const auto limiter = New(client());
  // With a limit of 1, a single read spends the budget and the next one shows the refused case.
  const std::vector<Budget> addr{{"addr", 1}};
  const auto exists = [&] { return *client().Command({"EXISTS", "secret"})->Int(); };
  auto none = limiter.ReadReserve({}, addr, hours(1), "secret");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->value);
  // The script answers nil for a missing value before it reserves, so asking for a secret that is
  // not there costs nothing.
  EXPECT_EQ(count(client(), "addr"), 0);

  ASSERT_TRUE(client().Command({"SET", "secret", "s"}));
  auto read = limiter.ReadReserve({}, addr, hours(1), "secret");
  ASSERT_TRUE(read && read->reservation);
  EXPECT_EQ(read->value, "s");
  EXPECT_TRUE(read->reservation->Admitted());
  EXPECT_EQ(count(client(), "addr"), 1);
  EXPECT_EQ(exists(), 1) << "only read";

  auto spent = limiter.ReadReserve({}, addr, hours(1), "secret");
  ASSERT_TRUE(spent && spent->reservation);
  // The refusal comes back beside the value rather than instead of it, unlike ReserveTake, so the
  // caller has to check Admitted() itself.
  EXPECT_EQ(spent->value, "s");
  EXPECT_FALSE(spent->reservation->Admitted());

  // Claimed beforehand without an expiry, so TTL would answer -1 if the claim below were made with
  // NX and left this key alone.
  ASSERT_TRUE(client().Command({"SET", "step:7", "1"}));
  ASSERT_TRUE(limiter.ReleaseClaiming({}, addr, *read->reservation, "step:7", seconds(90), "secret"));
  EXPECT_EQ(count(client(), "addr"), 0);
  EXPECT_EQ(exists(), 0);
  auto ttl = client().Command({"TTL", "step:7"});
  ASSERT_TRUE(ttl && ttl->Int());
  EXPECT_GT(*ttl->Int(), 0) << "claimed, even when claimed before";
  EXPECT_LE(*ttl->Int(), 90);
  // Without a key to drop, only the event and the claim.
  ASSERT_TRUE(client().Command({"SET", "secret", "s"}));
  auto kept = limiter.ReadReserve({}, addr, hours(1), "secret");
  ASSERT_TRUE(kept && kept->reservation && kept->reservation->Admitted());
  ASSERT_TRUE(limiter.ReleaseClaiming({}, addr, *kept->reservation, "step:8", seconds(90)));
  EXPECT_EQ(count(client(), "addr"), 0);
  EXPECT_EQ(exists(), 1);
  EXPECT_EQ(*client().Command({"EXISTS", "step:8"})->Int(), 1);

  ASSERT_TRUE(client().Command({"SET", "secret", "s"}));
  // A plain string under the budget's key makes the sorted set commands fail with a type error.
  ASSERT_TRUE(client().Command({"SET", "broken", "x"}));
  // The script catches the budget's error and returns its text beside the value. An error reply
  // nested in the answer would make the client's convert fail the whole command, and the value
  // would be lost with it.
  auto broken = limiter.ReadReserve({}, {{"broken", 1}}, hours(1), "secret");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->value, "s");
  EXPECT_FALSE(broken->reservation);
}

// The value is taken once whatever the budgets say; only a value naming a subject reserves, and
// a budget's own failure leaves the value taken and reports the failure beside it.
TEST_F(LimiterTest, TakeReserveTakesTheValueAndReservesForTheSubjectItNames) {
  const auto limiter = New(client());
  // These are prefixes, not whole keys: the script appends the subject found in the value, so
  // "fail:" and "ann" give "fail:ann".
  const std::vector<Budget> prefixes{{"fail:", 2}};
  struct Case {
    const char* name;
    std::string stored;  // empty: nothing stored
    // `admitted` and `failed` are looked at only when `reserved` is true.
    bool reserved, admitted, failed;
    std::int64_t counted;  // in "fail:ann" afterwards
  };
  // Rows run in order on one budget: "first" and "second" use up the limit of 2, so "spent" is
  // refused. The last row names bob, whose key holds a string; ann's count therefore stays at 2.
  // Text that is not JSON makes the decoder raise an error, which the script catches and treats as
  // naming no subject.
  const Case cases[] = {
      {"nothing stored", "", false, false, false, 0},
      {"no subject", R"({"challenge":"x"})", false, false, false, 0},
      {"empty subject", R"({"who":""})", false, false, false, 0},
      {"not JSON", "plain text", false, false, false, 0},
      {"first", R"({"who":"ann"})", true, true, false, 1},
      {"second", R"({"who":"ann"})", true, true, false, 2},
      {"spent", R"({"who":"ann"})", true, false, false, 2},
      {"budget of the wrong type", R"({"who":"bob"})", true, false, true, 2},
  };
  ASSERT_TRUE(client().Command({"SET", "fail:bob", "x"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stored.empty()) {
      ASSERT_TRUE(client().Command({"SET", "ceremony", c.stored}));
    }
    auto t = limiter.TakeReserve({}, "ceremony", "who", prefixes, hours(1));
    ASSERT_TRUE(t) << t.error().message();
    // An absent value reads as "", which is also how a row says that nothing was stored.
    EXPECT_EQ(t->value.value_or(""), c.stored);
    auto left = client().Command({"EXISTS", "ceremony"});
    ASSERT_TRUE(left && left->Int());
    EXPECT_EQ(*left->Int(), 0) << "taken, whatever the budget said";
    // The reservation has two layers: the outer one tells whether a subject was found to reserve
    // for, the inner one whether that reservation worked. A stop here keeps the lines below from
    // reading an empty one.
    ASSERT_EQ(t->reservation.has_value(), c.reserved);
    if (c.reserved) {
      ASSERT_EQ(bool(*t->reservation), !c.failed);
      if (!c.failed) {
        EXPECT_EQ((*t->reservation)->Admitted(), c.admitted);
        // Only an admitted reservation carries a member, since a refusal has no event to give
        // back.
        EXPECT_EQ((*t->reservation)->member.empty(), !c.admitted);
      }
    }
    EXPECT_EQ(count(client(), "fail:ann"), c.counted);
  }
  // A taken reservation is released like any other.
  ASSERT_TRUE(client().Command({"DEL", "fail:ann"}));
  ASSERT_TRUE(client().Command({"SET", "ceremony", R"({"who":"ann"})"}));
  auto t = limiter.TakeReserve({}, "ceremony", "who", prefixes, hours(1));
  ASSERT_TRUE(t && t->reservation && *t->reservation);
  EXPECT_EQ(count(client(), "fail:ann"), 1);
  // Release takes whole keys, so the subject has to be appended by the caller here.
  ASSERT_TRUE(limiter.Release({}, {{"fail:ann", 2}}, **t->reservation));
  EXPECT_EQ(count(client(), "fail:ann"), 0);
  // Without budgets nothing is reserved, subject or not.
  ASSERT_TRUE(client().Command({"SET", "ceremony", R"({"who":"ann"})"}));
  // The script works out the number of budgets as (#ARGV - 4) / 2, one limit and one prefix each
  // beside four fixed arguments. Zero budgets make it return the value alone.
  auto bare = limiter.TakeReserve({}, "ceremony", "who", {}, hours(1));
  ASSERT_TRUE(bare && bare->value);
  EXPECT_FALSE(bare->reservation);
}

// The check and the count are one step: a burst cannot all pass the check before any is counted.
TEST_F(LimiterTest, ConcurrentReservationsNeverOverdraw) {
  // Twenty threads compete for six places. If checking and adding were separate steps, several
  // could read the same count and all be let in.
  const auto limiter = New(client());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto r = limiter.Reserve({}, {{"burst", 6}}, hours(1));
      if (r && r->Admitted()) ++admitted;
    });
  // The threads hold references to `limiter` and `admitted`, so they must be joined before the
  // count is read and before those go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 6);
  // The store has to agree with what the callers were told.
  EXPECT_EQ(count(client(), "burst"), 6);
}

TEST(ParseReservation, RepliesAndTheirErrors) {
  using A = redis::Reply::Array;
  const auto n = [](std::int64_t v) { return redis::Reply{v}; };
  struct Case {
    std::string name;
    redis::Reply reply;
    bool ok;
    std::int64_t wait;
    std::size_t spent;
    std::vector<std::int64_t> left;
  };
  // An admission is 0 followed by one remainder per budget; a refusal is a 1-based index, a wait
  // and the first-refusal flag. So {2, 3599, 0} means the budget at index 1 is spent, and {0, 5}
  // is one remainder short for two budgets. A refusal with a wait of 0 is rejected, as the script
  // answers at least 1.
  const Case cases[] = {
      {"admitted", {A{n(0), n(5), n(0)}}, true, 0, 0, {5, 0}},
      {"second spent", {A{n(2), n(3599), n(0)}}, true, 3599, 1, {}},
      {"first refusal", {A{n(1), n(12), n(1)}}, true, 12, 0, {}},
      {"refusal without its mark", {A{n(2), n(3599)}}, false, 0, 0, {}},
      {"room missing", {A{n(0), n(5)}}, false, 0, 0, {}},
      {"index past the budgets", {A{n(3), n(10), n(0)}}, false, 0, 0, {}},
      {"zero wait", {A{n(1), n(0), n(0)}}, false, 0, 0, {}},
      {"text", {std::string("OK")}, false, 0, 0, {}},
      {"text in the array", {A{n(0), redis::Reply{std::string("5")}, n(1)}}, false, 0, 0, {}},
      {"empty array", {A{}}, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed as the answer for two budgets, which is what makes index 3 out of range.
    auto got = parseReservation(c.reply, 2);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error().message(), "unexpected reply");
      continue;
    }
    EXPECT_EQ(got->wait, seconds(c.wait));
    EXPECT_EQ(got->spent, c.spent);
    EXPECT_EQ(got->left, c.left);
  }
}

TEST(AddressKey, IPv6CountsAsItsSlash64) {
  struct Case {
    std::string in, want;
  };
  // All addresses that share their first four groups get one key and so one budget. An IPv4
  // address mapped into IPv6 counts as the IPv4 one: c000:0201 is the bytes 192, 0, 2, 1. Text
  // that is not an address comes back unchanged. The last row gives its length, 11, so that the
  // string keeps its zero byte; a parser stopping at that byte would take it for 192.0.2.1.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff::", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"not-an-address", "not-an-address"},
      {"192.0.2", "192.0.2"},
      {"", ""},
      {std::string("192.0.2.1\0x", 11), std::string("192.0.2.1\0x", 11)},  // not an address
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.in), c.want) << '"' << c.in << '"';
}

// What the wrapped handler and the client saw, and what was logged.
struct Outcome {
  bool called = false;
  http::Response res;
  std::vector<json::object> logs;
};

// Sends one request through the middleware. The capture is new for each call, so the logs returned
// belong to this request alone, and the wrapped handler only records that it ran, leaving the
// response as it was.
Outcome serve(const Limiter& limiter, std::string key, std::int64_t limit) {
  logging::Capture cap;
  Outcome out;
  const http::Handler h =
      limiter.Middleware([key](const http::Request&) { return key; }, limit, hours(1),
                         cap.logger())([&out](http::Request&, http::Response&) { out.called = true; });
  http::Request req;
  h(req, out.res);
  // Each captured line must be a JSON object; anything else throws and fails the test.
  for (const auto& line : cap.Lines()) out.logs.push_back(json::parse(line).as_object());
  return out;
}

TEST_F(LimiterTest, MiddlewareAdmitsThenAnswers429) {
  const auto limiter = New(client());
  for (int i = 0; i < 2; ++i) {
    const Outcome o = serve(limiter, "login:begin:ip:192.0.2.9", 2);
    EXPECT_TRUE(o.called);
    EXPECT_EQ(o.res.status, 200);
  }
  const Outcome o = serve(limiter, "login:begin:ip:192.0.2.9", 2);
  EXPECT_FALSE(o.called);
  EXPECT_EQ(o.res.status, 429);
  EXPECT_EQ(o.res.body, "rate limited\n");
  EXPECT_EQ(o.res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Whole seconds, rounded up as in the script: 3600 within the first second after the oldest
  // event, 3599 in the next.
  const std::string retry(o.res.headers.Get("Retry-After"));
  EXPECT_TRUE(retry == "3599" || retry == "3600") << retry;
  // A refusal is an ordinary answer and logs nothing, unlike a failure of the limiter.
  EXPECT_TRUE(o.logs.empty());
}

TEST_F(LimiterTest, MiddlewareWithoutLimitOrKeyLeavesRedisAlone) {
  const auto limiter = New(client());
  struct Case {
    std::string name, key;
    std::int64_t limit;
  };
  // The reserve script itself refuses everything at limit 0, so the middleware has to let these
  // requests through without asking it.
  const Case cases[] = {{"limit zero", "k", 0}, {"negative limit", "k", -1}, {"empty key", "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three requests, so the last row would go over its limit of 1 if an empty key were counted.
    for (int i = 0; i < 3; ++i) {
      const Outcome o = serve(limiter, c.key, c.limit);
      EXPECT_TRUE(o.called);
      EXPECT_EQ(o.res.status, 200);
    }
    // Zero keys means neither an event nor a refusal mark was written.
    EXPECT_EQ(keys(client()), 0);
  }
}

TEST(LimiterDown, FailsOpenWithWrappedErrors) {
  // A server of its own, because the test stops it.
  auto server = testsupport::PrivateRedis::New();
  ASSERT_TRUE(server) << server.error().message();
  // The client has to be made while the server still runs, since New sends a PING and fails
  // without an answer. The short timeouts keep the calls made after the stop from waiting long.
  auto rc = redis::Client::New({}, (*server)->addr(), (*server)->password(),
                               {.connect_timeout = milliseconds(500), .io_timeout = milliseconds(500)});
  ASSERT_TRUE(rc) << rc.error().message();
  (*server)->Stop();
  const auto limiter = New(**rc);

  auto allow = limiter.Allow({}, "k", 5, hours(1));
  ASSERT_FALSE(allow);
  // The prefix names the step that failed, and the middleware's log line below carries it too.
  EXPECT_TRUE(allow.error().message().starts_with("eval allow: ")) << allow.error().message();
  auto reserve = limiter.Reserve({}, {{"k", 5}}, hours(1));
  ASSERT_FALSE(reserve);
  EXPECT_TRUE(reserve.error().message().starts_with("eval reserve: ")) << reserve.error().message();
  // Built by hand, since nothing can be reserved once the server is gone.
  Reservation held;
  held.member = "m";
  auto release = limiter.Release({}, {{"k", 5}}, held);
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error().message().starts_with("eval release: ")) << release.error().message();

  // With a limit of 1 a working server would refuse the second request; here both reach the
  // handler, and each leaves one warning naming the key and the error.
  for (int i = 0; i < 2; ++i) {
    const Outcome o = serve(limiter, "register:begin:ip:192.0.2.3", 1);
    EXPECT_TRUE(o.called);
    EXPECT_EQ(o.res.status, 200);
    ASSERT_EQ(o.logs.size(), 1u);
    EXPECT_EQ(o.logs[0].at("level").as_string(), "WARN");
    EXPECT_EQ(o.logs[0].at("msg").as_string(), "ratelimit: failed (failing open)");
    EXPECT_EQ(o.logs[0].at("key").as_string(), "register:begin:ip:192.0.2.3");
    EXPECT_TRUE(o.logs[0].at("error").as_string().starts_with("eval allow: "));
  }
}

}  // namespace
}  // namespace kivaro::ratelimit
