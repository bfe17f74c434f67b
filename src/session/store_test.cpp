/*
 * Checks the session store against a PostgreSQL test database, mostly by writing rows and reading
 * them back through Get. Rows come from Create where its own behaviour is tested, and from raw SQL
 * where the test needs states Create does not write, such as revoked rows and NULL columns. The
 * raw rows take their times from now(), so they are measured by the same clock as the store's
 * queries. Failures are provoked with a separate pool that is closed before use.
 */
#include "session/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "postgres/pool.hpp"
#include "session/session.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::session {
namespace {

using SessionStoreTest = testsupport::PostgresTest;
using std::chrono::hours;

// A session of user 42 that lasts 14 days from `created`. The tests add no such user: kGet refuses
// a session only when its user is disabled, so one without a users row is still found.
Session sessionFor(std::string id, timefmt::Time created) {
  Session s;
  s.ID = std::move(id);
  s.UserID = 42;
  s.CreatedAt = created;
  s.ExpiresAt = created + hours(24 * 14);
  s.IP = "203.0.113.7";
  s.UserAgent = "Mozilla/5.0 (X11)";
  return s;
}

TEST_F(SessionStoreTest, CreateThenGetRoundTripsAndNeverWritesRevoked) {
  const auto store = NewStore(pool());
  Session s = sessionFor(std::string(64, 'a'), timefmt::Now());
  s.Revoked = true;  // ignored: issued sessions are live
  ASSERT_TRUE(store.Create({}, s));

  auto got = store.Get({}, s.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, s.ID);
  EXPECT_EQ(got->UserID, 42);
  // Exact equality means that `created` must survive PostgreSQL's microsecond timestamps without
  // loss.
  EXPECT_EQ(got->CreatedAt, s.CreatedAt);
  EXPECT_EQ(got->ExpiresAt, s.ExpiresAt);
  EXPECT_EQ(got->IP, "203.0.113.7");
  EXPECT_EQ(got->UserAgent, "Mozilla/5.0 (X11)");
  EXPECT_FALSE(got->Revoked);
}

TEST_F(SessionStoreTest, EmptyAndNullAddressAndAgentReadAsEmpty) {
  const auto store = NewStore(pool());
  Session blank = sessionFor(std::string(64, 'b'), timefmt::Now());
  blank.IP.clear();
  blank.UserAgent.clear();
  ASSERT_TRUE(store.Create({}, blank));
  // Create binds strings, so the NULLs need raw SQL. `revoked` is left out, so Get finds this row
  // only if the column defaults to false.
  ASSERT_TRUE(RawSQL("INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent) "
                     "VALUES ('nulls', 7, now(), now() + interval '1 hour', NULL, NULL)"));
  for (const std::string& id : {blank.ID, std::string("nulls")}) {
    SCOPED_TRACE(id);
    auto got = store.Get({}, id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->IP, "");
    EXPECT_EQ(got->UserAgent, "");
  }
}

// Both come from request headers: bytes a text column refuses must not cost the sign-in.
TEST_F(SessionStoreTest, AddressAndAgentThatAreNotTextAreStoredScrubbed) {
  const auto store = NewStore(pool());
  Session s = sessionFor(std::string(64, 'c'), timefmt::Now());
  s.IP = "10.0.0.\xff";
  // The explicit length keeps the embedded NUL: five letters, \xc0, NUL, '/' and '1' make 9 bytes.
  s.UserAgent = std::string("agent\xc0\0/1", 9);
  ASSERT_TRUE(store.Create({}, s));
  auto got = store.Get({}, s.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->IP, "10.0.0.\xef\xbf\xbd");
  // Two replacements, one for \xc0 and one for the NUL, each U+FFFD taking three bytes.
  EXPECT_EQ(got->UserAgent, "agent\xef\xbf\xbd\xef\xbf\xbd/1");
}

TEST_F(SessionStoreTest, OnlyLiveRowsAreFound) {
  const auto store = NewStore(pool());
  // 'expires-now' is the boundary case: its expires_at is the insert's own now(), and a later
  // query's now() is no earlier, so `expires_at > now()` is already false.
  ASSERT_TRUE(RawSQL(
      "INSERT INTO sessions (id, user_id, created_at, expires_at, revoked) VALUES "
      "('expired', 1, now() - interval '15 days', now() - interval '1 day', false), "
      "('expires-now', 1, now() - interval '1 day', now(), false), "
      "('revoked', 1, now(), now() + interval '1 day', true), "
      "('live', 1, now(), now() + interval '1 day', false)"));
  // Expiry is the database's clock: a row whose expires_at is not after now() is gone.
  for (const char* id : {"expired", "expires-now", "revoked", "unknown"}) {
    SCOPED_TRACE(id);
    auto got = store.Get({}, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrNotFound)) << got.error().message();
  }
  // Without this, the loop above would also pass if Get found nothing at all.
  EXPECT_TRUE(store.Get({}, "live"));
}

// Counted as the statement's answer, so that a batch reads the same count as RevokeAll.
TEST_F(SessionStoreTest, RevokeAllEndsOnlyTheUsersLiveSessionsAndCountsThem) {
  const auto store = NewStore(pool());
  ASSERT_TRUE(RawSQL(
      "INSERT INTO sessions (id, user_id, created_at, expires_at, revoked) VALUES "
      "('expired', 1, now() - interval '15 days', now() - interval '1 day', false), "
      "('revoked', 1, now(), now() + interval '1 day', true), "
      "('live-a', 1, now(), now() + interval '1 day', false), "
      "('live-b', 1, now(), now() + interval '1 day', false), "
      "('other', 2, now(), now() + interval '1 day', false)"));
  // The first call revokes live-a and live-b and answers 2. The second finds nothing live and
  // answers 0, which still has to arrive as a value and not as an error.
  for (const std::int64_t want : {2, 0}) {
    auto n = store.RevokeAll({}, 1);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want);
  }
  EXPECT_TRUE(store.Get({}, "other"));
  // The same statement sent by way of a batch, now for user 2, whose session the calls above had
  // to leave alone.
  auto answers = pool().QueryBatch({Store::RevokeAllStatement(2)});
  auto batched = Store::RevokedFrom(answers[0]);
  ASSERT_TRUE(batched) << batched.error().message();
  EXPECT_EQ(*batched, 1);
  EXPECT_FALSE(store.Get({}, "other"));
}

TEST_F(SessionStoreTest, DatabaseFailuresAreWrapped) {
  // A pool of its own, so that closing it leaves the fixture's pool usable.
  auto closed = postgres::Pool::New({}, dsn());
  ASSERT_TRUE(closed) << closed.error().message();
  (*closed)->Close();
  const auto store = NewStore(**closed);

  auto created = store.Create({}, sessionFor(std::string(64, 'c'), timefmt::Now()));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("insert session: ")) << created.error().message();

  auto got = store.Get({}, std::string(64, 'c'));
  ASSERT_FALSE(got);
  // An outage must not pass for a missing session: SessionUsers, for one, forgets an id when it
  // sees ErrNotFound.
  EXPECT_FALSE(got.error().is(ErrNotFound));
  EXPECT_TRUE(got.error().message().starts_with("get session: ")) << got.error().message();
}

}  // namespace
}  // namespace kivaro::session
