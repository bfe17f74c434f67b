/*
 * Exercises the client against live Redis servers: value round trips, reply conversion, error
 * counting, timeouts, sharing between threads and recovery from a restart. The fixture tests reach
 * one client through client(), while the database, start-up and restart tests build clients of
 * their own with Client::New. Error counts are compared with a reading taken beforehand, because
 * the counter runs for the life of a client. Checks on exact totals or on values such as INCRBY's
 * result rely on their keys being absent when the test begins.
 */
#include "redis/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "testsupport/private_redis.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::redis {
namespace {

using namespace std::chrono_literals;
using ClientTest = testsupport::RedisTest;

TEST_F(ClientTest, SetExGetDelAndSetNx) {
  // The length is passed because construction from a bare literal would stop at the NUL and leave
  // just "v".
  const std::string binary("v\0\xff\r\n", 5);  // values are byte strings, not C strings
  ASSERT_TRUE(client().SetEX("k", binary, 120s));
  auto ttl = client().Command({"TTL", "k"});
  ASSERT_TRUE(ttl && ttl->Int()) << (ttl ? "not an integer" : ttl.error().message());
  // Redis answers TTL with -1 for a key without expiry and -2 for an absent key, so a positive
  // number shows that EX took effect.
  EXPECT_GT(*ttl->Int(), 0);
  EXPECT_LE(*ttl->Int(), 120);

  auto taken = client().GetDel("k");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, std::optional<std::string>(binary));
  auto again = client().GetDel("k");  // a value is taken once
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::nullopt);

  // The fallback is the opposite of the expected answer in both calls, so a failed command cannot
  // pass for a result.
  EXPECT_EQ(client().SetNX("lock", "1", 60s).value_or(false), true);
  EXPECT_EQ(client().SetNX("lock", "2", 60s).value_or(true), false);
  // Still "1": the refused SetNX did not overwrite the first value.
  auto kept = client().GetDel("lock");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::optional<std::string>("1"));
}

TEST_F(ClientTest, EvalConvertsEveryReplyShape) {
  auto r = client().Eval(
      "redis.call('SET', KEYS[1], ARGV[1]); "
      "return {redis.call('INCRBY', KEYS[2], ARGV[2]), redis.call('GET', KEYS[1]), false, {'x'}}",
      {"s", "n"}, {"hello", "5"});
  ASSERT_TRUE(r) << r.error().message();
  const Reply::Array* items = r->Arr();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  ASSERT_TRUE((*items)[0].Int());
  // INCRBY starts an absent key at 0, so adding 5 gives 5, and it arrives as an integer, whereas
  // the GET beside it arrives as a string.
  EXPECT_EQ(*(*items)[0].Int(), 5);
  ASSERT_TRUE((*items)[1].Str());
  EXPECT_EQ(*(*items)[1].Str(), "hello");
  EXPECT_TRUE((*items)[2].IsNil());  // Lua false is a nil reply
  ASSERT_TRUE((*items)[3].Arr());
  EXPECT_EQ(*(*(*items)[3].Arr())[0].Str(), "x");
}

// A script is sent whole only to a server that lacks it (first use, a flushed cache); every other
// call names it by digest, and a failed try by digest is neither seen nor counted.
TEST_F(ClientTest, ScriptsGoByDigestOnceTheServerHasThem) {
  // Reads a counter from text like "cmdstat_eval:calls=2,...". The 15 is "cmdstat_" (8) plus
  // ":calls=" (7), so for "eval" the number starts 19 characters in, and stoi stops at the comma.
  // The colon in the search keeps "eval" from matching "evalsha". A command with no line yet
  // counts as 0.
  const auto calls = [](std::string_view cmd) {
    auto info = client().Command({"INFO", "commandstats"});
    const std::string text = info && info->Str() ? *info->Str() : "";
    const auto at = text.find("cmdstat_" + std::string(cmd) + ":calls=");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + cmd.size() + 15));
  };
  const std::string script = "return ARGV[1] .. KEYS[1]";
  // Emptying the script cache makes the first round miss, and resetting the statistics makes the
  // totals below start from zero.
  ASSERT_TRUE(client().Command({"SCRIPT", "FLUSH"}));
  ASSERT_TRUE(client().Command({"CONFIG", "RESETSTAT"}));
  const auto errorsBefore = client().Errors();
  // Rounds "a" and "flushed" meet an empty cache and cost EVALSHA then EVAL; "b" and "c" need
  // EVALSHA alone. That makes 4 EVALSHA and 2 EVAL.
  for (const char* round : {"a", "b", "flushed", "c"}) {
    SCOPED_TRACE(round);
    if (std::string_view(round) == "flushed") {
      ASSERT_TRUE(client().Command({"SCRIPT", "FLUSH"}));
    }
    auto r = client().Eval(script, {"k"}, {round});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->Str(), std::string(round) + "k");
  }
  EXPECT_EQ(calls("eval"), 2) << "sent whole after each empty cache only";
  EXPECT_EQ(calls("evalsha"), 4);
  // Eval runs both tries through exchange, which does not count, and passes just the final result
  // to counted.
  EXPECT_EQ(client().Errors(), errorsBefore);
}

TEST_F(ClientTest, ErrorRepliesBecomeErrorsAndTheConnectionStaysUsable) {
  ASSERT_TRUE(client().Command({"RPUSH", "list", "a"}));
  const auto errorsBefore = client().Errors();
  struct Case {
    std::string name;
    std::function<Result<Reply>()> call;
    std::string want;  // part of the error text
  };
  // Both script cases first get NOSCRIPT for the digest and then fail as EVAL, yet each adds one
  // to the error count.
  const Case cases[] = {
      {"wrong type", [] { return client().Command({"GETDEL", "list"}); }, "WRONGTYPE"},
      {"unknown command", [] { return client().Command({"NOSUCHCOMMAND"}); }, "unknown command"},
      {"script error", [] { return client().Eval("return redis.error_reply('nope')", {}, {}); },
       "nope"},
      {"script syntax", [] { return client().Eval("this is not lua", {}, {}); }, "ERR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // A wrong type must surface as an error, not as the nullopt that means an absent key.
  auto typed = client().GetDel("list");
  EXPECT_FALSE(typed);
  EXPECT_TRUE(client().Ping());
  // Four table cases plus the GetDel above make 5; the successful Ping adds nothing.
  EXPECT_EQ(client().Errors() - errorsBefore, 5u) << "every failed command counted";
}

// A bounded ping gives up on a server that does not answer in time, and the connection it used
// keeps no short timeout for later commands.
TEST_F(ClientTest, BoundedPingGivesUpOnABusyServer) {
  std::thread busy([] {
    // Holds the single-threaded server for three seconds.
    (void)client().Eval(
        "local t0 = redis.call('TIME') local t = t0 "
        "while (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) < 3000000 do t = redis.call('TIME') end "
        "return 1",
        {}, {});
  });
  // Gives the script time to reach the server first; otherwise the ping could be answered before
  // the server is busy.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client().Ping(300ms));
  // About 2.7 s of the script remain when the ping starts, so one that waited for its answer would
  // overrun the 2 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited for the server instead";
  busy.join();
  // The timed-out connection was dropped, not reused, since a late PONG could otherwise be read as
  // the answer to another command.
  EXPECT_TRUE(client().Ping(1s));
  EXPECT_TRUE(client().Eval("local t0 = redis.call('TIME') local t = t0 "
                            "while (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) < 500000 do "
                            "t = redis.call('TIME') end return 1",
                            {}, {}))
      << "a half-second command on a connection a bounded ping used";
}

// A write to a connection the server has reset raises SIGPIPE; with a client made, that can no
// longer end the process (under the default disposition this test binary would die here).
TEST_F(ClientTest, SigpipeCannotEndAProcessThatTalksToRedis) {
  ASSERT_TRUE(client().Ping());
  // An ignored signal makes raise return 0 and execution carry on. Client::New set that
  // disposition when the client was made.
  ASSERT_EQ(::raise(SIGPIPE), 0);
  EXPECT_TRUE(client().Ping());
}

TEST_F(ClientTest, ManyThreadsShareTheClient) {
  constexpr int kThreads = 24, kEach = 100;  // more threads than connections
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // A key per thread means that a reply delivered to the wrong thread shows up as a foreign or
      // missing value.
      const std::string mine = "own:" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (!client().Command({"INCR", "shared"})) ++failures;
        // Each answer must be the one to this thread's own question.
        if (!client().SetEX(mine, std::to_string(i), 60s)) ++failures;
        auto back = client().GetDel(mine);
        if (!back || *back != std::optional<std::string>(std::to_string(i))) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  // Checked after the joins, so every thread's failures are in.
  EXPECT_EQ(failures, 0);
  auto total = client().Command({"GET", "shared"});
  ASSERT_TRUE(total && total->Str());
  // 24 threads times 100 increments is 2400, and GET returns it as text. A lost or repeated INCR
  // would change the total.
  EXPECT_EQ(*total->Str(), std::to_string(kThreads * kEach));
}

TEST_F(ClientTest, SelectsTheConfiguredDatabase) {
  // A non-zero db makes dial send SELECT on every new connection, so whichever one the pool hands
  // out is on database 3.
  auto other = Client::New({}, addr(), password(), ClientOptions{.db = 3});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->SetEX("where", "db3", 60s));
  auto inDefault = client().GetDel("where");
  ASSERT_TRUE(inDefault);
  EXPECT_EQ(*inDefault, std::nullopt);
  auto inThree = (*other)->GetDel("where");
  ASSERT_TRUE(inThree);
  EXPECT_EQ(*inThree, std::optional<std::string>("db3"));
}

TEST_F(ClientTest, NewNamesPingForEveryStartupFailure) {
  struct Case {
    std::string name, addr, password;
  };
  // The failures come from different stages: AUTH refused, PING refused because an empty password
  // skips AUTH, connection refused, and an address rejected before dialling. The last builds its
  // own "ping: " prefix; the others get it where New wraps the error.
  const Case cases[] = {
      {"wrong password", addr(), "wrong"},
      {"no password", addr(), ""},
      {"nobody listening", "127.0.0.1:" + std::to_string(testsupport::FreePort()), password()},
      {"malformed address", "127.0.0.1:port", password()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client::New(Context::WithTimeout(5s), c.addr, c.password);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("ping: ")) << r.error().message();
  }
}

TEST(ClientRestartTest, RecoversAfterRedisRestarts) {
  // A server of its own, because the test restarts and stops it.
  auto server = testsupport::PrivateRedis::New();
  ASSERT_TRUE(server) << server.error().message();
  auto client = Client::New({}, (*server)->addr(), (*server)->password());
  ASSERT_TRUE(client) << client.error().message();
  const Client& c = **client;
  // Several idle connections for the restart to break.
  std::vector<std::thread> threads;
  // Running at the same time lets the commands spread over several connections.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { (void)c.Eval("redis.call('SET', 'x', 1)", {}, {}); });
  for (auto& t : threads) t.join();

  ASSERT_TRUE((*server)->Restart());
  // No attempt may fail: a connection the server closed reads as ready in idleAndOpen's poll, so
  // it is recognised as dead before a command is sent on it.
  for (int i = 0; i < 6; ++i) {
    auto r = c.Ping();
    ASSERT_TRUE(r) << "attempt " << i << ": " << r.error().message();
  }

  (*server)->Stop();
  // With the server down the command must return an error; the same client then has to work again
  // once the server is back.
  EXPECT_FALSE(c.SetEX("k", "v", 10s));
  ASSERT_TRUE((*server)->Start());
  EXPECT_TRUE(c.SetEX("k", "v", 10s));
  auto v = c.GetDel("k");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, std::optional<std::string>("v"));
}

}  // namespace
}  // namespace kivaro::redis
