// Ceremony state in a real Redis.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "authn/challenge_store.hpp"
#include "authn/errors.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::authn {
namespace {

using ChallengeStoreTest = testsupport::RedisTest;

// Fixed apart from the challenge, so two calls with the same argument compare equal and tests can
// check the whole state after a round trip.
CeremonyState sample(std::string challenge) {
  CeremonyState s;
  s.Challenge = std::move(challenge);
  s.RPID = "localhost";
  s.UserID = std::string(32, '\x07');
  s.AllowedCredentialIDs = {"cred-1", "cred-2"};
  s.CredParams = {{"public-key", -7}};
  return s;
}

TEST_F(ChallengeStoreTest, StateIsTakenOnceAndKindsAreKeptApart) {
  const auto store = NewChallengeStore(client());
  const auto ctx = Context::Background();
  auto a = NewTxnID(), b = NewTxnID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(store.Put(ctx, "register", *a, sample("first")));
  ASSERT_TRUE(store.Put(ctx, "login", *b, sample("second")));

  // The id is right but the kind is not, so the look-up goes to a key that was never written and
  // must leave the "register" entry in place for the next step.
  auto wrongKind = store.Get(ctx, "login", *a);
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(wrongKind.error().is(ErrChallengeNotFound));

  auto got = store.Get(ctx, "register", *a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sample("first"));
  auto again = store.Get(ctx, "register", *a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrChallengeNotFound));

  // The wrong-kind look-up above did not consume the other ceremony.
  EXPECT_EQ(store.Get(ctx, "login", *b).value().Challenge, "second");
}

TEST_F(ChallengeStoreTest, StateExpiresAfterTwoMinutes) {
  const auto store = NewChallengeStore(client());
  ASSERT_TRUE(store.Put(Context::Background(), "login", "t1", sample("c")));
  auto ttl = client().Command({"TTL", "webauthn:login:t1"});
  ASSERT_TRUE(ttl);
  ASSERT_TRUE(ttl->Int());
  // The lower bound leaves room for a slow run between the write and the TTL query; the upper
  // bound is the full lifetime.
  EXPECT_GT(*ttl->Int(), 100);
  EXPECT_LE(*ttl->Int(), 120);
  // Past its lifetime the state is gone like a taken one.
  ASSERT_TRUE(client().Command({"PEXPIRE", "webauthn:login:t1", "1"}));
  // The wait is bounded at about a second of sleeping. A failed command also ends it, leaving the
  // assertions below to decide.
  for (int i = 0; i < 1000; ++i) {  // Redis drops the key within a millisecond or two
    auto n = client().Command({"EXISTS", "webauthn:login:t1"});
    if (!n || !n->Int() || *n->Int() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto gone = store.Get(Context::Background(), "login", "t1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrChallengeNotFound));
}

TEST_F(ChallengeStoreTest, ValueThatIsNotStateIsAnErrorNotAMiss) {
  // Written past the store, since Put only writes what MarshalState produced. The key must match
  // the layout of ChallengeKey for Get to find it.
  ASSERT_TRUE(client().SetEX("webauthn:login:bad", "{not json", std::chrono::seconds(60)));
  auto r = NewChallengeStore(client()).Get(Context::Background(), "login", "bad");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrChallengeNotFound));
  EXPECT_TRUE(r.error().message().starts_with("unmarshal session: ")) << r.error().message();
}

// A plain TEST without the Redis fixture: a store with no client fails before any connection is
// needed.
TEST(ChallengeStoreErrors, FailuresAreWrappedByStep) {
  const ChallengeStore none;  // no client: stands in for an unreachable Redis
  auto put = none.Put(Context::Background(), "login", "x", CeremonyState{});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().message().starts_with("redis set: "));
  auto get = none.Get(Context::Background(), "login", "x");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("redis getdel: "));
  CeremonyState badExt;
  // Valid JSON, but an array, which MarshalState refuses here. As this store has no client either,
  // the "marshal session" prefix also shows that marshalling is tried before the client is looked
  // at.
  badExt.Extensions = "[1]";
  auto marshal = none.Put(Context::Background(), "login", "x", badExt);
  ASSERT_FALSE(marshal);
  EXPECT_TRUE(marshal.error().message().starts_with("marshal session: "));
}

}  // namespace
}  // namespace kivaro::authn
