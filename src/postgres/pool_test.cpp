#include "postgres/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "testsupport/postgres_test.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::postgres {
namespace {

using namespace std::chrono_literals;
using PoolTest = testsupport::PostgresTest;

std::int64_t backendPID(const Pool& pool) {
  auto row = pool.QueryRow("SELECT pg_backend_pid()");
  EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  return row && *row ? (*row)->Int(0).value_or(-1) : -1;
}

Row row(std::vector<std::optional<std::string>> cols) { return Row(std::move(cols)); }

TEST_F(PoolTest, ValuesRoundTripThroughTheirColumnTypes) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::vector<std::string> items = {"usb", "a,b", "{x}", "quote\"d", "back\\slash", " pad ",
                                          "NULL", "", "ünï"};
  const auto at = timefmt::Time(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}) +
                  13h + 4min + 5s + 123456us;
  auto got = pool().QueryRow(
      "SELECT $1::bytea, $2::bytea, $3::text[], $4::text[], $5::text[], $6::timestamptz, "
      "$7::int8, $8::bool, $9::text, $10::bytea",
      {Param::Bytes(allBytes), Param::Bytes(""), Param::TextArray(items), Param::TextArray({}),
       Param::Null(), Param::Time(at), Param::Int(4294967295), Param::Bool(true),
       Param::Text("plain 'text'"), Param::NullableBytes(std::nullopt)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  const Row& r = **got;
  EXPECT_EQ(r.Bytes(0).value_or("?"), allBytes);
  EXPECT_EQ(r.Bytes(1).value_or("?"), "");
  EXPECT_EQ(r.TextArray(2).value_or(std::vector<std::string>{"?"}), items);
  EXPECT_EQ(r.TextArray(3).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  EXPECT_EQ(r.TextArray(4).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  EXPECT_EQ(r.Time(5).value_or(timefmt::ZeroTime()), at);
  EXPECT_EQ(r.Int(6).value_or(0), 4294967295);
  EXPECT_EQ(r.Bool(7).value_or(false), true);
  EXPECT_EQ(r.Text(8).value_or("?"), "plain 'text'");
  EXPECT_TRUE(r.IsNull(9));
  EXPECT_EQ(r.NullableBytes(9).value_or("?"), std::nullopt);
  // Non-nullable accessors refuse NULL instead of inventing a value.
  EXPECT_FALSE(r.Bytes(9));
  EXPECT_FALSE(r.Text(9));
  EXPECT_FALSE(r.Text(10));  // out of range
}

TEST_F(PoolTest, TimestampsReadTheSameInstantInAnySessionZone) {
  const auto at = timefmt::Time(std::chrono::sys_days{std::chrono::year{1999} / 12 / 31}) + 23h +
                  30min + 1us;
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    // set_config(..., false) lasts for the session, i.e. this pooled connection.
    auto got = pool().QueryRow("SELECT set_config('TimeZone', $1, false), $2::timestamptz",
                               {Param::Text(zone), Param::Time(at)});
    ASSERT_TRUE(got && *got) << (got ? "no row" : got.error().message());
    EXPECT_EQ((*got)->Time(1).value_or(timefmt::ZeroTime()), at);
  }
  ASSERT_TRUE(pool().Exec("RESET TimeZone"));
}

TEST(RowTest, ParsesArrayAndByteaTextForms) {
  struct Case {
    std::string name, text;
    std::optional<std::vector<std::string>> want;  // nullopt: must fail
  };
  const Case arrays[] = {
      {"plain", "{usb,nfc}", std::vector<std::string>{"usb", "nfc"}},
      {"quoted with separators", R"({"a,b","c}d",e})", std::vector<std::string>{"a,b", "c}d", "e"}},
      {"escapes", R"({"q\"x","b\\s",u\,v})", std::vector<std::string>{"q\"x", "b\\s", "u,v"}},
      {"blanks around unquoted", "{ a b , c }", std::vector<std::string>{"a b", "c"}},
      {"quoted NULL is text", R"({"NULL"})", std::vector<std::string>{"NULL"}},
      {"explicit bounds", "[0:1]={x,y}", std::vector<std::string>{"x", "y"}},
      {"empty", "{}", std::vector<std::string>{}},
      {"NULL element", "{a,NULL}", std::nullopt},
      {"lower-case null element", "{null}", std::nullopt},
      {"two dimensions", "{{a},{b}}", std::nullopt},
      {"unterminated quote", R"({"a})", std::nullopt},
      {"missing braces", "a,b", std::nullopt},
      {"empty element", "{a,,b}", std::nullopt},
  };
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.name);
    auto got = row({c.text}).TextArray(0);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(row({R"(a\\b\001\377)"}).Bytes(0).value_or("?"), std::string("a\\b\x01\xff"));
  EXPECT_EQ(row({"\\x00FF"}).Bytes(0).value_or("?"), std::string("\0\xff", 2));
  EXPECT_FALSE(row({"\\x0"}).Bytes(0));
  EXPECT_FALSE(row({"12a"}).Int(0));
  EXPECT_FALSE(row({"true"}).Bool(0));
  EXPECT_FALSE(row({"infinity"}).Time(0));
}

TEST_F(PoolTest, ServerErrorsKeepTheirSqlstateThroughWrapping) {
  const std::vector<Param> user = {Param::Text("a@example.org"), Param::Text("A"),
                                   Param::Text("a"), Param::Bytes(std::string(32, '\1'))};
  constexpr std::string_view insert =
      "INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES ($1, $2, $3, $4) "
      "RETURNING status";
  auto first = pool().QueryRow(insert, user);
  ASSERT_TRUE(first && *first) << (first ? "no row" : first.error().message());
  EXPECT_EQ((*first)->Text(0).value_or("?"), "pending");
  auto second = pool().QueryRow(insert, user);
  ASSERT_FALSE(second);
  const Error wrapped = second.error().Wrap("insert user");
  EXPECT_TRUE(wrapped.has_code("23505")) << wrapped.message();
  EXPECT_TRUE(wrapped.message().starts_with("insert user: ")) << wrapped.message();

  auto missing = pool().Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "42P01");
  // The failed statements did not poison the connection for the next one.
  EXPECT_TRUE(pool().Exec("SELECT 1"));
}

TEST_F(PoolTest, ExecCountsAffectedRowsAndQueryRowHandlesNoRow) {
  ASSERT_TRUE(RawSQL("INSERT INTO roles (name) VALUES ('a'), ('b')"));
  auto n = pool().Exec("UPDATE roles SET name = name || '!' WHERE name <> $1", {Param::Text("player")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto none = pool().QueryRow("SELECT id FROM roles WHERE name = $1", {Param::Text("zzz")});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

TEST_F(PoolTest, TextWithNulByteIsRefusedNotTruncated) {
  auto r = pool().QueryRow("SELECT $1::text", {Param::Text(std::string("a\0b", 3))});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("NUL"), std::string::npos) << r.error().message();
}

TEST_F(PoolTest, CachedStatementsSurviveASchemaChange) {
  ASSERT_TRUE(RawSQL("DROP TABLE IF EXISTS shape; CREATE TABLE shape (a int); "
                     "INSERT INTO shape VALUES (1)"));
  constexpr std::string_view select = "SELECT * FROM shape";
  // Every pooled connection prepares the statement, so all of them see the change below.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)pool().Query(select); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(RawSQL("ALTER TABLE shape ADD COLUMN b text DEFAULT 'x'"));
  for (int i = 0; i < 12; ++i) {
    auto rows = pool().Query(select);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Size(), 2u);
  }
  ASSERT_TRUE(RawSQL("DROP TABLE shape"));
}

// A batch answers each statement in order; a failure skips the rest and undoes the batch; the
// connection is back out of pipeline mode for whatever comes next, on a pool of one.
TEST_F(PoolTest, BatchesAnswerInOrderAndFailAsOneTransaction) {
  auto pool = Pool::New({}, dsn(), PoolOptions{.max_conns = 1});
  ASSERT_TRUE(pool) << pool.error().message();
  const Pool& p = **pool;
  ASSERT_TRUE(RawSQL("INSERT INTO roles (name) VALUES ('a'), ('b')"));

  const std::vector<Statement> reads = {
      {"SELECT name FROM roles WHERE name <> $1 ORDER BY name", {Param::Text("player")}},
      {"SELECT name FROM roles WHERE name = $1", {Param::Text("none")}},
      {"SELECT $1::int + 1", {Param::Int(41)}},
  };
  for (int round = 0; round < 2; ++round) {  // the second runs on cached statements
    auto r = p.QueryBatch(reads);
    ASSERT_EQ(r.size(), 3u);
    ASSERT_TRUE(r[0] && r[1] && r[2]);
    ASSERT_EQ(r[0]->size(), 2u);
    EXPECT_EQ((*r[0])[1].Text(0).value_or("?"), "b");
    EXPECT_TRUE(r[1]->empty());
    EXPECT_EQ((*r[2])[0].Int(0).value_or(0), 42);
  }

  auto failed = p.QueryBatch({
      {"INSERT INTO roles (name) VALUES ($1)", {Param::Text("kept?")}},
      {"SELECT 1 / $1::int", {Param::Int(0)}},
      {"SELECT 1", {}},
  });
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[0]);
  ASSERT_FALSE(failed[1]);
  EXPECT_EQ(failed[1].error().code(), "22012");
  ASSERT_FALSE(failed[2]);
  EXPECT_TRUE(failed[2].error().is(ErrBatchAborted)) << failed[2].error().message();
  auto kept = p.QueryRow("SELECT count(*) FROM roles WHERE name = 'kept?'");
  ASSERT_TRUE(kept && *kept) << (kept ? "no row" : kept.error().message());
  EXPECT_EQ((*kept)->Int(0).value_or(-1), 0);

  auto nul = p.QueryBatch({{"SELECT 1", {}}, {"SELECT $1::text", {Param::Text(std::string("a\0b", 3))}}});
  ASSERT_FALSE(nul[0]);
  EXPECT_NE(nul[1].error().message().find("NUL"), std::string::npos);

  EXPECT_TRUE(p.QueryBatch({}).empty());
  EXPECT_TRUE(p.Exec("SELECT 1"));
}

// A schema change under a cached statement: the batch runs again on a fresh prepare.
TEST_F(PoolTest, BatchesSurviveASchemaChange) {
  auto pool = Pool::New({}, dsn(), PoolOptions{.max_conns = 1});
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(RawSQL("DROP TABLE IF EXISTS bshape; CREATE TABLE bshape (a int); INSERT INTO bshape VALUES (1)"));
  const std::vector<Statement> batch = {{"SELECT 1", {}}, {"SELECT * FROM bshape", {}}};
  ASSERT_TRUE((*pool)->QueryBatch(batch)[1]);
  ASSERT_TRUE(RawSQL("ALTER TABLE bshape ADD COLUMN b text DEFAULT 'x'"));
  auto again = (*pool)->QueryBatch(batch);
  ASSERT_TRUE(again[1]) << again[1].error().message();
  EXPECT_EQ((*again[1])[0].Size(), 2u);
  ASSERT_TRUE(RawSQL("DROP TABLE bshape"));
}

TEST_F(PoolTest, NeverOpensMoreThanTenConnectionsWhateverTheStringAsks) {
  // A pool of its own, recognisable in pg_stat_activity.
  auto pool = Pool::New({}, dsn() + " pool_max_conns=50 application_name=capped");
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<int> failures{0};
  std::mutex mu;
  std::set<std::int64_t> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < 11; ++i)
    threads.emplace_back([&] {
      auto r = (*pool)->QueryRow("SELECT pg_backend_pid(), pg_sleep(0.4)");
      if (!r || !*r) return void(++failures);
      std::lock_guard lk(mu);
      pids.insert((*r)->Int(0).value_or(-1));
    });
  int most = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      auto r = PoolTest::pool().QueryRow(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'capped'");
      if (r && *r) most = std::max<int>(most, (*r)->Int(0).value_or(0));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pids.size(), 10u);
  EXPECT_LE(most, 10);
  EXPECT_GE(most, 2);  // the statements did run side by side
}

TEST_F(PoolTest, ContextBoundsStatementsAndWaitsForAConnection) {
  auto pool = Pool::New({}, dsn() + " application_name=bounded", PoolOptions{.max_conns = 1});
  ASSERT_TRUE(pool) << pool.error().message();
  const Pool& p = **pool;

  // A deadline passing mid-statement cancels it on the server.
  auto slow = p.Exec("SELECT pg_sleep(30)", {}, Context::WithTimeout(200ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrDeadlineExceeded)) << slow.error().message();
  auto running = PoolTest::pool().QueryRow(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bounded' AND "
      "query LIKE '%pg_sleep(30)%' AND state = 'active'");
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->Int(0).value_or(-1), 0);

  // A raised cancellation flag does the same.
  Context cancellable{std::nullopt, std::make_shared<std::atomic<bool>>(false)};
  std::thread raise([&] {
    std::this_thread::sleep_for(150ms);
    cancellable.cancelled->store(true);
  });
  auto cancelled = p.Exec("SELECT pg_sleep(30)", {}, cancellable);
  raise.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrCanceled)) << cancelled.error().message();

  // The single connection is busy: waiting for it ends with the deadline.
  std::thread holder([&] { (void)p.Exec("SELECT pg_sleep(1)"); });
  std::this_thread::sleep_for(200ms);
  auto waited = p.Exec("SELECT 1", {}, Context::WithTimeout(100ms));
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(ErrDeadlineExceeded)) << waited.error().message();

  // A batch is cancelled the same way, and leaves its connection fit for reuse.
  auto batch = p.QueryBatch({{"SELECT 1", {}}, {"SELECT pg_sleep(30)", {}}}, Context::WithTimeout(200ms));
  ASSERT_FALSE(batch[1]);
  EXPECT_TRUE(batch[1].error().is(ErrDeadlineExceeded)) << batch[1].error().message();

  // After all of that the pool still serves.
  EXPECT_TRUE(p.Exec("SELECT 1"));

  // A start-up whose context is cancelled (a signal during connecting) fails at the ping.
  Context stopped{std::nullopt, std::make_shared<std::atomic<bool>>(true)};
  auto never = Pool::New(stopped, dsn());
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(ErrCanceled));
  EXPECT_TRUE(never.error().message().starts_with("ping: ")) << never.error().message();
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsNotReused) {
  auto pool = Pool::New({}, dsn(), PoolOptions{.max_conns = 1});
  ASSERT_TRUE(pool) << pool.error().message();
  const auto before = backendPID(**pool);
  ASSERT_TRUE((*pool)->Exec("BEGIN"));
  EXPECT_NE(backendPID(**pool), before);
}

TEST_F(PoolTest, RetiresConnectionsAfterTheirLifetime) {
  auto pool = Pool::New({}, dsn(), PoolOptions{.max_conns = 1, .max_lifetime = 1s});
  ASSERT_TRUE(pool) << pool.error().message();
  const auto first = backendPID(**pool);
  EXPECT_EQ(backendPID(**pool), first);
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(backendPID(**pool), first);
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  auto pool = Pool::New({}, dsn());
  ASSERT_TRUE(pool) << pool.error().message();
  (*pool)->Close();
  auto r = (*pool)->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPoolClosed));
}

// Tests that need a server of their own, to log in differently or to stop and start it.
class PoolServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = testsupport::PrivatePostgres::New();
    ASSERT_TRUE(pg) << pg.error().message();
    server = std::move(*pg);
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->Start());
  }
  static inline std::unique_ptr<testsupport::PrivatePostgres> server;
};

TEST_F(PoolServerTest, AcceptsBothStringFormsAndNamesTheFailingStep) {
  const std::string port = std::to_string(server->port());
  ASSERT_TRUE(testsupport::RunScript(
      server->DSN(), "DROP ROLE IF EXISTS \"odd user\"; "
                     "CREATE ROLE \"odd user\" LOGIN PASSWORD 'it''s a \\ secret'"));
  struct Case {
    std::string name, dsn, prefix;  // prefix empty: must open
    std::string hidden = {};        // must not appear in the error
    PoolOptions opts = {};
  };
  const Case cases[] = {
      {"url", server->DSN(), ""},
      {"url with pool settings", server->DSN() + "?pool_max_conns=50&sslmode=disable", ""},
      {"key=value with quoting",
       "host=127.0.0.1 port=" + port +
           R"( user='odd user' password='it\'s a \\ secret' dbname=postgres pool_max_conns=5)",
       ""},
      {"unknown option", server->DSN() + "?bogus=1", "parse dsn: "},
      {"bad percent-encoding in the password",
       "postgresql://postgres:se%zzcret@127.0.0.1:" + port + "/postgres", "parse dsn: ",
       "se%zzcret"},
      {"unterminated quote", "host=127.0.0.1 password='abc", "parse dsn: "},
      {"malformed host in a url with a password", "postgres://u:s3cret@[::1/db", "parse dsn: ",
       "s3cret"},
      {"a url's password that begins with the keyword", "postgres://u:password=s3cret@[::1/db",
       "parse dsn: ", "password="},
      {"a password in a url's query, a pool setting after it",
       "postgres://[::1/db?password=s3cret&pool_max_conns=5", "parse dsn: ", "s3cret"},
      {"an @ in a url's query password", "postgres://[::1/db?password=@s3cret", "parse dsn: ",
       "s3cret"},
      {"a NUL inside", std::string("postgres://[::1/db?password=s3cret\0x", 36), "parse dsn: ",
       "s3cret"},
      {"no connections allowed", server->DSN(), "connect: ", "", PoolOptions{.max_conns = 0}},
      {"wrong password",
       "postgresql://postgres:wrong@127.0.0.1:" + port + "/postgres", "ping: "},
      {"nobody listening",
       "postgresql://postgres:x@127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/postgres",
       "ping: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::New(Context::WithTimeout(10s), c.dsn, c.opts);
    if (c.prefix.empty()) {
      ASSERT_TRUE(pool) << pool.error().message();
      EXPECT_TRUE((*pool)->Ping());
      continue;
    }
    ASSERT_FALSE(pool);
    EXPECT_TRUE(pool.error().message().starts_with(c.prefix)) << pool.error().message();
    if (!c.hidden.empty()) {
      EXPECT_EQ(pool.error().message().find(c.hidden), std::string::npos) << pool.error().message();
    }
  }
}

TEST_F(PoolServerTest, RecoversWhenTheServerComesBack) {
  auto pool = Pool::New(Context::WithTimeout(10s), server->DSN());
  ASSERT_TRUE(pool) << pool.error().message();
  const Pool& p = **pool;
  // Several idle connections, all of which the restart breaks.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { (void)p.Exec("SELECT pg_sleep(0.1)"); });
  for (auto& t : threads) t.join();

  ASSERT_TRUE(server->Restart());
  for (int i = 0; i < 4; ++i) {
    auto r = p.QueryRow("SELECT 1");
    ASSERT_TRUE(r) << "attempt " << i << ": " << r.error().message();
  }

  server->Stop();
  auto down = p.Exec("SELECT 1");
  EXPECT_FALSE(down);
  EXPECT_FALSE(p.Ping());
  ASSERT_TRUE(server->Start());
  EXPECT_TRUE(p.Ping());
  EXPECT_TRUE(p.Exec("SELECT 1"));
}

}  // namespace
}  // namespace kivaro::postgres
