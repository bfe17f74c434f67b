/*
 * Tests an invitation's life against its database rows and the rules that decide whether it may be
 * used. The two plain tests feed fixed values to Check and LookupErrorFor and need no database.
 * The others run on a fixture whose add() inserts rows by SQL, so a test can begin from one that
 * is already used or expired; the recovery test goes through Create instead, whose side effect it
 * checks. Each then calls Store and compares its answer, in places reading the columns back with
 * SQL of its own.
 */
#include "invite/store.hpp"

#include <gtest/gtest.h>

#include "testsupport/postgres_test.hpp"

namespace kivaro::invite {
namespace {

using namespace std::chrono_literals;
using postgres::Param;

// The limit is inclusive: with ExpiresAt equal to now Check succeeds, and one microsecond earlier
// gives ErrExpired. Consumption is judged first, so a row that is both used and expired reads as
// ErrConsumed.
TEST(Check, ConsumedThenExpiredAgainstTheGivenClock) {
  const timefmt::Time now = timefmt::Now();
  Invite inv{.Token = "t", .ExpiresAt = now};
  struct Case {
    std::string name;
    timefmt::Time expires;
    bool consumed;
    // Null means Check must succeed; otherwise the sentinel its error has to match.
    const Sentinel* want;
  };
  const Case cases[] = {
      {"expires this very instant", now, false, nullptr},
      {"expires later", now + 1h, false, nullptr},
      {"expired a microsecond ago", now - 1us, false, &ErrExpired},
      {"consumed", now + 1h, true, &ErrConsumed},
      {"consumed and expired reads as consumed", now - 1h, true, &ErrConsumed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inv.ExpiresAt = c.expires;
    inv.ConsumedAt = c.consumed ? std::optional(now - 2h) : std::nullopt;
    auto got = Check(inv, now);
    // Stopping here on a mismatch matters: past this line a failed Check implies a non-null
    // c.want, which the next block dereferences.
    ASSERT_EQ(got.has_value(), c.want == nullptr);
    if (!got) {
      EXPECT_TRUE(got.error().is(*c.want));
    }
  }
}

TEST(LookupErrorFor, StatusAndText) {
  struct Case {
    Error err;
    int status;
    std::string_view message;
  };
  // The last row is an error that matches no sentinel; it must get the same 404 and text as
  // ErrNotFound, so its own message never reaches the answer.
  const Case cases[] = {
      {ErrConsumed, 410, "this invite has already been used"},
      {ErrExpired, 410, "this invite has expired"},
      {ErrNotFound, 404, "invite not found"},
      {Error::Fail("anything else"), 404, "invite not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    const LookupError got = LookupErrorFor(c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
  }
}

class InviteStoreTest : public testsupport::PostgresTest {
 protected:
  // Initialised while the fixture is being constructed, so pool() must already work before SetUp
  // runs.
  Store invites = NewStore(pool());
  Context ctx;

  // Invitations are the operator's; the service has no statement that makes one.
  void add(std::string_view token, std::string_view email, std::string_view username,
           std::string_view expires, bool consumed = false) {
    // Expiry is counted from the database's clock, so "-1 second" stores a row that has already
    // expired. The CASE has no ELSE, which leaves consumed_at NULL for an unused invitation.
    auto n = pool().Exec(
        "INSERT INTO registration_invites (token, email, username, expires_at, consumed_at) "
        "VALUES ($1, $2, $3, now() + $4::interval, CASE WHEN $5 THEN now() END)",
        {Param::Text(token), Param::Text(email), Param::Text(username), Param::Text(expires),
         Param::Bool(consumed)});
    // A failed ASSERT in a helper only leaves the helper; the calling test carries on without the
    // row.
    ASSERT_TRUE(n) << n.error().message();
  }
  // Answers nullopt for a NULL column, but also when the row is missing or cannot be read; a
  // missing row fails the test as well.
  std::optional<timefmt::Time> consumedAt(std::string_view token) {
    auto row = pool().QueryRow("SELECT consumed_at FROM registration_invites WHERE token = $1",
                               {Param::Text(token)});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->NullableTime(0).value_or(std::nullopt) : std::nullopt;
  }
};

TEST_F(InviteStoreTest, ValidateReadsTheRowAsStored) {
  add("tok-1", " Alice@Example.ORG ", "Alice", "1 hour");
  auto inv = invites.Validate(ctx, "tok-1");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Token, "tok-1");
  EXPECT_EQ(inv->Email, " Alice@Example.ORG ") << "no trimming or lower-casing here";
  EXPECT_EQ(inv->Username, "Alice");
  EXPECT_FALSE(inv->ConsumedAt);
  EXPECT_GT(inv->ExpiresAt, inv->CreatedAt);
}

// Only the newest recovery link of an address works; its invitations, other addresses' links and
// links already used or expired keep their rows as they were.
TEST_F(InviteStoreTest, ANewRecoveryLinkExpiresOlderOpenOnesOfItsAddress) {
  // Goes through Create and not add(), because ending the older links is part of Create and a bare
  // INSERT would not do it.
  const auto make = [&](std::string token, std::string email, bool recovery) {
    auto made = invites.Create(ctx, {.Token = std::move(token), .Email = std::move(email),
                                     .Username = "ada", .ExpiresAt = timefmt::Now() + 24h,
                                     .Recovery = recovery});
    ASSERT_TRUE(made) << made.error().message();
  };
  make("old", "ada@example.org", true);
  make("invite", "ada@example.org", false);
  make("other", "bob@example.org", true);
  // This is a recovery link of ada's address too, so making it already expires "old". Consuming it
  // next takes it out of the links that "new" may expire.
  make("used", "ada@example.org", true);
  ASSERT_TRUE(invites.Consume(ctx, "used"));
  // Get, since Validate would refuse a used invitation; the snapshot is compared with the row
  // after "new" is made.
  const auto usedBefore = invites.Get(ctx, "used");
  ASSERT_TRUE(usedBefore);

  make("new", "ada@example.org", true);
  EXPECT_TRUE(invites.Validate(ctx, "new"));
  auto old = invites.Validate(ctx, "old");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(ErrExpired));
  EXPECT_TRUE(invites.Validate(ctx, "invite")) << "an invitation is not a recovery link";
  EXPECT_TRUE(invites.Validate(ctx, "other")) << "another address's link";
  const auto usedAfter = invites.Get(ctx, "used");
  ASSERT_TRUE(usedAfter);
  EXPECT_EQ(usedAfter->ExpiresAt, usedBefore->ExpiresAt) << "a used link is left as it was";

  // An invitation ends no recovery link.
  make("invite-2", "ada@example.org", false);
  EXPECT_TRUE(invites.Validate(ctx, "new"));
}

TEST_F(InviteStoreTest, ValidateRefusals) {
  add("used", "a@example.org", "aaa", "1 hour", true);
  add("old", "b@example.org", "bbb", "-1 second");
  add("used-and-old", "c@example.org", "ccc", "-1 hour", true);
  add("Tok", "d@example.org", "ddd", "1 hour");
  // Tokens are std::string so that a zero byte survives. The explicit length 5 keeps T, o, k, the
  // zero and x; cut at the zero it would be "Tok", which exists and is usable.
  const std::pair<std::string, const Sentinel*> cases[] = {
      {"used", &ErrConsumed},
      {"old", &ErrExpired},
      {"used-and-old", &ErrConsumed},
      {"nope", &ErrNotFound},
      {"tok", &ErrNotFound},  // compared exactly
      {"", &ErrNotFound},
      {"Tok\xff", &ErrNotFound},  // not text: the database refuses it, still "not found"
      {std::string("Tok\0x", 5), &ErrNotFound},
  };
  for (const auto& [token, want] : cases) {
    // Escapes the bytes that do not print, so the trace stays readable for the last two tokens.
    SCOPED_TRACE(testing::PrintToString(token));
    auto got = invites.Validate(ctx, token);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*want)) << got.error().message();
  }
}

TEST_F(InviteStoreTest, ExpiryUsesTheApplicationClock) {
  add("tok", "a@example.org", "aaa", "1 hour");
  auto inv = invites.Validate(ctx, "tok");
  ASSERT_TRUE(inv);
  // The stored expiry itself serves as the clock reading, since add() computed it in the database
  // and the test cannot know it beforehand. One microsecond more must already be refused.
  EXPECT_TRUE(invites.Validate(ctx, "tok", inv->ExpiresAt)) << "the last instant still counts";
  auto late = invites.Validate(ctx, "tok", inv->ExpiresAt + 1us);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrExpired));
}

TEST_F(InviteStoreTest, ConsumeKeepsTheFirstInstant) {
  add("tok", "a@example.org", "aaa", "1 hour");
  ASSERT_TRUE(invites.Consume(ctx, "tok"));
  const auto first = consumedAt("tok");
  // Without this check two empty values would compare equal below, and the test would pass though
  // nothing was ever consumed.
  ASSERT_TRUE(first);
  auto again = invites.Validate(ctx, "tok");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrConsumed));

  ASSERT_TRUE(invites.Consume(ctx, "tok"));
  EXPECT_EQ(consumedAt("tok"), first);
  EXPECT_TRUE(invites.Consume(ctx, "no-such-token"));
}

// Of the uses of one token exactly one claims it; a claim that takes nothing also stops the
// writes sent after it in its batch, so they never happen for a use that lost.
TEST_F(InviteStoreTest, ClaimTakesAUsableTokenOnceAndStopsItsBatchOtherwise) {
  add("tok", "a@example.org", "aaa", "1 hour");
  add("used", "b@example.org", "bbb", "1 hour", true);
  add("old", "c@example.org", "ccc", "-1 second");
  // Writes whatever the invitation's state, so for "used" and "old" an unchanged username shows
  // that the batch was stopped, not that this statement skipped the row.
  const auto mark = [&](std::string_view token) {
    return postgres::Statement{
        "UPDATE registration_invites SET username = 'claimed' WHERE token = $1",
        {Param::Text(token)}};
  };
  const auto username = [&](std::string_view token) {
    auto row = pool().QueryRow("SELECT username FROM registration_invites WHERE token = $1",
                               {Param::Text(token)});
    return row && *row ? (*row)->Text(0).value_or("?") : std::string("?");
  };
  // The order counts: the first "tok" claims the row, and the second meets it already used.
  const struct {
    std::string token;
    bool claims;
  } cases[] = {{"tok", true}, {"tok", false}, {"used", false}, {"old", false}, {"nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // answers[0] belongs to the claim and answers[1] to the mark. When the claim takes nothing,
    // ClaimFrom still yields a value, false, while the mark's answer is an error.
    auto answers = pool().QueryBatch({Store::ClaimStatement(c.token), mark(c.token)}, ctx);
    auto claimed = Store::ClaimFrom(answers[0]);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(*claimed, c.claims);
    EXPECT_EQ(answers[1].has_value(), c.claims);
  }
  EXPECT_EQ(username("tok"), "claimed");
  EXPECT_EQ(username("used"), "bbb");
  EXPECT_EQ(username("old"), "ccc");

  add("alone", "d@example.org", "ddd", "1 hour");
  // The same token twice through Claim, outside a caller's batch: the first call wins and the
  // second answers false without an error.
  for (const bool want : {true, false}) {
    auto claimed = invites.Claim(ctx, "alone");
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(*claimed, want);
  }
}

TEST_F(InviteStoreTest, DatabaseDownReadsAsNotFoundButConsumeReportsIt) {
  // A pool of the test's own, so that closing it leaves the fixture's pool working. Store keeps
  // only a pointer to it, so `own` has to outlive `s`.
  auto own = postgres::Pool::New({}, dsn());
  ASSERT_TRUE(own) << own.error().message();
  (*own)->Close();
  const Store s = NewStore(**own);
  auto got = s.Validate(ctx, "tok");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotFound));
  auto consumed = s.Consume(ctx, "tok");
  ASSERT_FALSE(consumed);
  EXPECT_TRUE(consumed.error().message().starts_with("consume invite: "))
      << consumed.error().message();
  // The added prefix must not hide the cause: the wrapped error still matches the pool's sentinel.
  EXPECT_TRUE(consumed.error().is(postgres::ErrPoolClosed));
}

}  // namespace
}  // namespace kivaro::invite
