#include "ratelimit/limiter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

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

constexpr std::int64_t kHour = 3600000;

std::int64_t count(const redis::Client& c, const std::string& key) {
  auto r = c.Command({"ZCARD", key});
  return r && r->Int() ? *r->Int() : -1;
}

std::int64_t keys(const redis::Client& c) {
  auto r = c.Command({"DBSIZE"});
  return r && r->Int() ? *r->Int() : -1;
}

// Runs a script with a chosen clock, which the limiter itself takes from the host.
std::string eval(const redis::Client& c, std::string_view script, const std::string& key,
                 std::vector<std::string> args) {
  auto r = c.Eval(script, {key}, args);
  if (!r) return "error: " + r.error().message();
  return r->Str() ? *r->Str() : "not text";
}

TEST_F(LimiterTest, SixthWithinTheWindowIsRefusedAndNotCounted) {
  const auto limiter = New(client());
  for (int i = 0; i < 5; ++i) {
    auto wait = limiter.Allow({}, "register:begin:ip:192.0.2.1", 5, hours(1));
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ(*wait, seconds(0)) << "request " << i + 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto wait = limiter.Allow({}, "register:begin:ip:192.0.2.1", 5, hours(1));
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_GE(*wait, seconds(3599));
    EXPECT_LE(*wait, seconds(3600));
  }
  EXPECT_EQ(count(client(), "register:begin:ip:192.0.2.1"), 5);
  EXPECT_EQ(keys(client()), 1) << "one sorted set per key and nothing else";

  // Members are fresh v4 UUIDs, and the key expires a window after the last event.
  auto members = client().Command({"ZRANGE", "register:begin:ip:192.0.2.1", "0", "-1"});
  ASSERT_TRUE(members && members->Arr());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& m : *members->Arr()) EXPECT_TRUE(std::regex_match(*m.Str(), uuid)) << *m.Str();
  auto ttl = client().Command({"PTTL", "register:begin:ip:192.0.2.1"});
  ASSERT_TRUE(ttl && ttl->Int());
  EXPECT_GT(*ttl->Int(), 0);
  EXPECT_LE(*ttl->Int(), kHour);
}

TEST_F(LimiterTest, WaitCountsFromTheOldestEventRoundedUp) {
  const std::int64_t now = 1'800'000'000'000;
  const auto at = [](std::int64_t ms) { return std::to_string(ms); };
  struct Case {
    std::string name;
    std::vector<std::int64_t> events;  // scores already in the set
    std::int64_t limit, window;
    std::string want;
  };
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
    const std::string key = "k" + std::to_string(n++);
    for (std::size_t i = 0; i < c.events.size(); ++i)
      ASSERT_TRUE(client().Command({"ZADD", key, at(c.events[i]), "old" + std::to_string(i)}));
    EXPECT_EQ(eval(client(), scripts::kCheck, key, {at(now), at(c.window), at(c.limit)}), c.want);
    EXPECT_EQ(eval(client(), scripts::kAllow, key, {at(now), at(c.window), at(c.limit), "new"}),
              c.want);
  }
}

TEST_F(LimiterTest, RefusalsDoNotPushTheReleaseBack) {
  const std::int64_t t0 = 1'800'000'000'000;
  const auto at = [](std::int64_t ms) { return std::to_string(ms); };
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(eval(client(), scripts::kAllow, "k", {at(t0 + i), at(kHour), "2", "m" + at(i)}), "OK");
  EXPECT_EQ(eval(client(), scripts::kAllow, "k", {at(t0 + 1000), at(kHour), "2", "r1"}), "3599");
  EXPECT_EQ(eval(client(), scripts::kAllow, "k", {at(t0 + 2000), at(kHour), "2", "r2"}), "3598");
  EXPECT_EQ(count(client(), "k"), 2);
  // Once the oldest event has left the window the next request is admitted again.
  EXPECT_EQ(eval(client(), scripts::kAllow, "k", {at(t0 + kHour), at(kHour), "2", "late"}), "OK");
  EXPECT_EQ(count(client(), "k"), 2);
}

TEST_F(LimiterTest, EventsInOneMillisecondAllCount) {
  const std::string now = "1800000000000";
  for (const char* member : {"a", "b"})
    ASSERT_EQ(eval(client(), scripts::kAllow, "k", {now, std::to_string(kHour), "5", member}), "OK");
  ASSERT_EQ(eval(client(), scripts::kRecord, "k", {now, std::to_string(kHour), "c"}), "OK");
  EXPECT_EQ(count(client(), "k"), 3);
}

TEST_F(LimiterTest, CheckOnlyReadsAndRecordAlwaysAdds) {
  const auto limiter = New(client());
  const std::string key = "login:finish:ip:192.0.2.1:email:a@example.org";
  auto ok = limiter.Check({}, key, 2, hours(1));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, seconds(0));
  EXPECT_EQ(keys(client()), 0) << "Check never creates the key";

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Record({}, key, hours(1)));
  EXPECT_EQ(count(client(), key), 3) << "Record adds past the limit";

  auto spent = limiter.Check({}, key, 2, hours(1));
  ASSERT_TRUE(spent) << spent.error().message();
  EXPECT_GE(*spent, seconds(3599));
  EXPECT_EQ(count(client(), key), 3);
}

TEST(ParseRetryAfter, RepliesAndTheirErrors) {
  struct Case {
    std::string name;
    redis::Reply reply;
    std::int64_t want;    // seconds, when accepted
    std::string error;    // non-empty: the error's text
  };
  const Case cases[] = {
      {"admitted", {std::string("OK")}, 0, ""},
      {"seconds", {std::string("3599")}, 3599, ""},
      {"not a number", {std::string("soon")}, 0, "parse retry-after \"soon\": invalid syntax"},
      {"empty text", {std::string("")}, 0, "parse retry-after \"\": invalid syntax"},
      {"fraction", {std::string("1.5")}, 0, "parse retry-after \"1.5\": invalid syntax"},
      {"quotes escaped", {std::string("a\"b\n")}, 0, "parse retry-after \"a\\\"b\\n\": invalid syntax"},
      {"too large", {std::string("99999999999999999999")}, 0,
       "parse retry-after \"99999999999999999999\": value out of range"},
      {"integer reply", {std::int64_t{5}}, 0, "unexpected return type integer"},
      {"array reply", {redis::Reply::Array{}}, 0, "unexpected return type array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRetryAfter(c.reply);
    ASSERT_EQ(got.has_value(), c.error.empty()) << (got ? "" : got.error().message());
    if (got) EXPECT_EQ(*got, seconds(c.want));
    else EXPECT_EQ(got.error().message(), c.error);
  }
}

// What the wrapped handler and the client saw, and what was logged.
struct Outcome {
  bool called = false;
  http::Response res;
  std::vector<json::object> logs;
};

Outcome serve(const Limiter& limiter, std::string key, std::int64_t limit) {
  logging::Capture cap;
  Outcome out;
  const http::Handler h =
      limiter.Middleware([key](const http::Request&) { return key; }, limit, hours(1),
                         cap.logger())([&out](http::Request&, http::Response&) { out.called = true; });
  http::Request req;
  h(req, out.res);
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
  const std::string retry(o.res.headers.Get("Retry-After"));
  EXPECT_TRUE(retry == "3599" || retry == "3600") << retry;
  EXPECT_TRUE(o.logs.empty());
}

TEST_F(LimiterTest, MiddlewareWithoutLimitOrKeyLeavesRedisAlone) {
  const auto limiter = New(client());
  struct Case {
    std::string name, key;
    std::int64_t limit;
  };
  const Case cases[] = {{"limit zero", "k", 0}, {"negative limit", "k", -1}, {"empty key", "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      const Outcome o = serve(limiter, c.key, c.limit);
      EXPECT_TRUE(o.called);
      EXPECT_EQ(o.res.status, 200);
    }
    EXPECT_EQ(keys(client()), 0);
  }
}

TEST(LimiterDown, FailsOpenWithWrappedErrors) {
  auto server = testsupport::PrivateRedis::New();
  ASSERT_TRUE(server) << server.error().message();
  auto rc = redis::Client::New({}, (*server)->addr(), (*server)->password(),
                               {.connect_timeout = milliseconds(500), .io_timeout = milliseconds(500)});
  ASSERT_TRUE(rc) << rc.error().message();
  (*server)->Stop();
  const auto limiter = New(**rc);

  auto allow = limiter.Allow({}, "k", 5, hours(1));
  ASSERT_FALSE(allow);
  EXPECT_TRUE(allow.error().message().starts_with("eval allow: ")) << allow.error().message();
  auto check = limiter.Check({}, "k", 5, hours(1));
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().message().starts_with("eval check: ")) << check.error().message();
  auto record = limiter.Record({}, "k", hours(1));
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().message().starts_with("eval record: ")) << record.error().message();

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
