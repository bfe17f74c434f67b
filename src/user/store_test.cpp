/*
 * Exercises the user store against a PostgreSQL database, through the fixture's pool. Tests make
 * accounts with mustCreate, call store operations and read the outcome back through a different
 * lookup. Where the store's own types would hide a detail, such as NULL against an empty string,
 * stored() asks the table directly with SQL. The passkey holder test instead sends built
 * statements through the pool itself and hands the rows to the matching reader. The last test
 * closes a pool of its own, so the one the fixture supplies stays usable.
 */
#include "user/store.hpp"

#include <gtest/gtest.h>

#include "testsupport/postgres_test.hpp"

namespace kivaro::user {
namespace {

using postgres::Param;

// The error of a result that must have failed; a success shows up as its own failure text.
template <class R>
Error errOf(const R& r) {
  // The substitute text matches none of the prefixes expected below, so an operation that wrongly
  // succeeds fails its own table row instead of having error() called on a success.
  return r ? Error::Fail("unexpectedly succeeded") : r.error();
}

// Shares one store and one context among the helpers and the test bodies. The base class is
// constructed before these members, which is why pool() can be called in a member initialiser.
class UserStoreTest : public testsupport::PostgresTest {
 protected:
  Store users = NewStore(pool());
  Context ctx;

  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function returning User. After a failure the test therefore goes on with a default User, and
  // later checks may fail as a consequence.
  User mustCreate(std::string_view email, std::string_view name) {
    auto u = users.Create(ctx, email, name);
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(User{});
  }
  // One column of one row, as text, for checking what was really stored.
  std::optional<std::string> stored(std::string_view sql, std::vector<Param> params) {
    // The answer has two layers: the outer one fails when the query fails, the inner one is empty
    // when no row matched. Both count as test failures here, so in a passing test nullopt can only
    // mean that the column was NULL.
    auto row = pool().QueryRow(sql, params);
    EXPECT_TRUE(row && *row);
    if (!row || !*row || (*row)->IsNull(0)) return std::nullopt;
    // The value is read as text, so queries on timestamps, counts and other non-text columns cast
    // with ::text.
    return *(*row)->Text(0);
  }
};

TEST_F(UserStoreTest, CreateRecordsTheInvitationWhenGiven) {
  auto invited = users.Create(ctx, "ina@example.org", "ina", "tok-ina");
  ASSERT_TRUE(invited) << invited.error().message();
  EXPECT_EQ(invited->InviteToken, "tok-ina");
  EXPECT_EQ(users.GetByEmail(ctx, "ina@example.org")->InviteToken, "tok-ina");
  const User plain = mustCreate("ono@example.org", "ono");
  EXPECT_EQ(plain.InviteToken, "");
  // The empty InviteToken just checked would look the same for a stored empty string; only the raw
  // query shows that the column is NULL.
  EXPECT_EQ(stored("SELECT invite_token FROM users WHERE id = $1", {Param::Int(plain.ID)}),
            std::nullopt);
}

TEST_F(UserStoreTest, CreateNormalisesAndLooksUpByAnyCase) {
  // The address carries two leading spaces, a trailing tab and mixed case, and all of that must
  // go. The name keeps its spelling in Username, and only UsernameCI is lower-cased.
  const User u = mustCreate("  Alice.Smith@Example.ORG\t", "Alice_S");
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, "alice.smith@example.org");
  EXPECT_EQ(u.Username, "Alice_S");
  EXPECT_EQ(u.UsernameCI, "alice_s");
  EXPECT_EQ(u.WebAuthnHandle.size(), 32u);
  EXPECT_EQ(u.Status, "pending");

  // Each spelling has to reduce to the same stored key, including the one with spaces around it.
  for (const auto* email :
       {"alice.smith@example.org", "ALICE.SMITH@EXAMPLE.ORG", " Alice.Smith@example.org "}) {
    SCOPED_TRACE(email);
    auto got = users.GetByEmail(ctx, email);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, u.ID);
    EXPECT_EQ(got->WebAuthnHandle, u.WebAuthnHandle);
  }
  auto byID = users.Get(ctx, u.ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Email, u.Email);
  auto byHandle = users.GetByHandle(ctx, u.WebAuthnHandle);
  ASSERT_TRUE(byHandle);
  EXPECT_EQ(byHandle->ID, u.ID);
}

TEST_F(UserStoreTest, HandlesAreRandomPerUser) {
  const User a = mustCreate("a@example.org", "aaa");
  const User b = mustCreate("b@example.org", "bbb");
  EXPECT_NE(a.WebAuthnHandle, b.WebAuthnHandle);
}

TEST_F(UserStoreTest, CreateConflictsOnAddressOrNameInAnyCase) {
  mustCreate("alice@example.org", "Alice");
  struct Case {
    std::string email, name;
  };
  // The first row collides only by address, once the space is trimmed and the case folded, since
  // its name is new. The other two collide only by name, so each uniqueness rule is tested alone.
  const Case cases[] = {
      {" ALICE@example.org", "other"},
      {"other@example.org", "ALICE"},
      {"other@example.org", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " " + c.name);
    auto got = users.Create(ctx, c.email, c.name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrConflict)) << got.error().message();
  }
}

TEST_F(UserStoreTest, UnknownUserIsNotFound) {
  mustCreate("alice@example.org", "Alice");
  // Relies on the id 999 never having been given out. The last address needs its explicit length
  // of 19 (17 characters, a NUL and an x), because building the string from the bare literal would
  // stop at the NUL and find Alice.
  const Result<User> got[] = {
      users.Get(ctx, 999),
      users.GetWithRoles(ctx, 999).user,
      users.GetByEmail(ctx, "bob@example.org"),
      users.GetByHandle(ctx, std::string(32, '\0')),
      // Addresses no text column can hold are simply not there.
      users.GetByEmail(ctx, "alice@example.org\xff"),
      users.GetByEmail(ctx, std::string("alice@example.org\0x", 19)),
  };
  for (std::size_t i = 0; i < std::size(got); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(got[i]);
    EXPECT_TRUE(got[i].error().is(ErrNotFound)) << got[i].error().message();
  }
}

TEST_F(UserStoreTest, OddTextIsAClearErrorOrStoredFaithfully) {
  // Non-ASCII that is valid UTF-8 round-trips; lower-casing applies to it.
  const User u = mustCreate("\xc3\x89LODIE@Exemple.FR", "\xc3\x89lodie");
  // Lower-casing works on characters, not bytes: the pair C3 89 is U+00C9, which maps to U+00E9,
  // stored as C3 A9.
  EXPECT_EQ(u.Email, "\xc3\xa9lodie@exemple.fr");
  EXPECT_EQ(u.UsernameCI, "\xc3\xa9lodie");
  ASSERT_TRUE(users.GetByEmail(ctx, "\xc3\xa9LODIE@EXEMPLE.fr"));
  // Bytes that are not text are refused by the database: a wrapped error, not a conflict.
  for (const auto& [email, name] :
       {std::pair<std::string, std::string>{"x\xff@example.org", "xname"},
        {"y@example.org", std::string("y\0z", 3)}}) {
    // A lookup answers not found for such bytes, but a create must report a real failure. Calling
    // it a conflict would tell the caller that the address or name is taken.
    auto got = users.Create(ctx, email, name);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is(ErrConflict));
    EXPECT_TRUE(got.error().message().starts_with("insert user: ")) << got.error().message();
  }
}

TEST_F(UserStoreTest, StatusAndLastLogin) {
  const User u = mustCreate("a@example.org", "aaa");
  ASSERT_TRUE(users.SetStatus(ctx, u.ID, "active"));
  EXPECT_EQ(users.Get(ctx, u.ID)->Status, "active");
  ASSERT_TRUE(users.UpdateLastLogin(ctx, u.ID));
  // stored() gives nullopt for NULL, so a true result means that the login time was set.
  EXPECT_TRUE(stored("SELECT last_login_at::text FROM users WHERE id = $1", {Param::Int(u.ID)}));
  // No row is no error.
  EXPECT_TRUE(users.SetStatus(ctx, 999, "active"));
  EXPECT_TRUE(users.UpdateLastLogin(ctx, 999));
}

TEST_F(UserStoreTest, RolesSortedAndAssignmentIdempotent) {
  const User u = mustCreate("a@example.org", "aaa");
  auto none = users.Roles(ctx, u.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(RawSQL("INSERT INTO roles (name) VALUES ('admin')"));
  // Only admin is inserted above, so the player role must already be in the database. Assigning
  // player before admin also makes the sorted result differ from the order of assignment.
  ASSERT_TRUE(users.AssignRole(ctx, u.ID, "player"));
  ASSERT_TRUE(users.AssignRole(ctx, u.ID, "player"));
  ASSERT_TRUE(users.AssignRole(ctx, u.ID, "admin"));
  ASSERT_TRUE(users.AssignRole(ctx, u.ID, "no-such-role"));
  auto roles = users.Roles(ctx, u.ID);
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::string>{"admin", "player"}));
  // Read beside the user in one round trip, the same answers.
  auto both = users.GetWithRoles(ctx, u.ID);
  ASSERT_TRUE(both.user && both.roles);
  EXPECT_EQ(both.user->Username, "aaa");
  EXPECT_EQ(*both.roles, *roles);
  // Counts the rows themselves: four calls leave two, because the repeated role and the unknown
  // one added nothing.
  EXPECT_EQ(stored("SELECT COUNT(*)::text FROM user_roles WHERE user_id = $1", {Param::Int(u.ID)}),
            "2");
}

TEST_F(UserStoreTest, CredentialsRoundTrip) {
  const User u = mustCreate("a@example.org", "aaa");
  auto empty = users.ListCredentials(ctx, u.ID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The ID has a zero byte in the middle, so it survives only if it is bound and read as bytes
  // with a length. Fields not named here keep their defaults.
  const WebAuthnCredential bare{.ID = std::string("\x01\x00\x02", 3),
                                .PublicKey = "cose-key",
                                .AttestationType = "none",
                                .AttestationFormat = "none"};
  // The sign count is the largest unsigned 32-bit value, which a signed 32-bit column could not
  // hold. The all-zero AAGUID must stay distinct from an absent one.
  const WebAuthnCredential full{.ID = "cred-2",
                                .PublicKey = std::string("\xa5\x01\x02\x00", 4),
                                .AttestationType = "basic",
                                .AttestationFormat = "packed",
                                .SignCount = 4294967295u,
                                .Transports = {"usb", "nfc", "hybrid"},
                                .AAGUID = std::string(16, '\0'),
                                .BackupEligible = true,
                                .BackupState = true};
  ASSERT_TRUE(users.AddCredential(ctx, u.ID, bare));
  ASSERT_TRUE(users.AddCredential(ctx, u.ID, full));

  auto list = users.ListCredentials(ctx, u.ID);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // Pairs the rows by ID, so the test does not depend on the order in which the two passkeys are
  // listed.
  const auto& first = (*list)[0].ID == bare.ID ? (*list)[0] : (*list)[1];
  const auto& second = (*list)[0].ID == bare.ID ? (*list)[1] : (*list)[0];
  EXPECT_EQ(first, bare);
  EXPECT_EQ(second, full);
  EXPECT_EQ(*users.CountCredentials(ctx, u.ID), 2);

  // What the table holds: NULL for no AAGUID, an empty array (not NULL) for no transports,
  // sixteen zero bytes kept as they are.
  const auto key = [&](const WebAuthnCredential& c) {
    return std::vector<Param>{Param::Int(u.ID), Param::Bytes(c.ID)};
  };
  const char* q = "SELECT %s FROM webauthn_credentials WHERE user_id = $1 AND id = $2";
  auto col = [&](std::string expr, const WebAuthnCredential& c) {
    std::string sql = q;
    // A bound parameter can carry a value but not an SQL expression, so the expression is spliced
    // into the text while the user and credential IDs remain $1 and $2.
    sql.replace(sql.find("%s"), 2, expr);
    return stored(sql, key(c));
  };
  EXPECT_EQ(col("aaguid IS NULL", bare), "t");
  EXPECT_EQ(col("transports IS NOT NULL AND cardinality(transports) = 0", bare), "t");
  EXPECT_EQ(col("length(aaguid)::text", full), "16");
  EXPECT_EQ(col("sign_count::text", full), "4294967295");
}

// Read in one statement, an account and its passkeys come back as their own lookups give them:
// with none, with several, and no account at all; by address key and by handle alike.
TEST_F(UserStoreTest, HolderReadsTheAccountAndItsPasskeysTogether) {
  const User none = mustCreate("none@example.org", "none");
  const User two = mustCreate("two@example.org", "two");
  // Owns a passkey that must not show up among those read for the other two accounts.
  const User other = mustCreate("other@example.org", "other");
  for (const char* id : {"k1", "k2"})
    ASSERT_TRUE(users.AddCredential(ctx, two.ID, {.ID = id, .PublicKey = "key", .AttestationType = "none",
                                                  .AttestationFormat = "none", .Transports = {"usb"}}));
  ASSERT_TRUE(users.AddCredential(ctx, other.ID, {.ID = "k3", .PublicKey = "key"}));
  const auto read = [&](const postgres::Statement& st) {
    // The batch holds a single statement, so its answer is at index 0.
    return Store::HolderFrom(pool().QueryBatch({st})[0], "get user");
  };
  for (const User& u : {none, two}) {
    SCOPED_TRACE(u.Email);
    for (const auto& h : {read(Store::HolderByEmailStatement(*Store::EmailKey(u.Email))),
                          read(Store::HolderByHandleStatement(u.WebAuthnHandle))}) {
      ASSERT_TRUE(h.user) << h.user.error().message();
      EXPECT_EQ(h.user->ID, u.ID);
      EXPECT_EQ(h.user->Email, u.Email);
      EXPECT_EQ(h.user->WebAuthnHandle, u.WebAuthnHandle);
      ASSERT_TRUE(h.creds) << h.creds.error().message();
      // Compares whole vectors, so the order must match ListCredentials as well as the contents.
      EXPECT_EQ(*h.creds, *users.ListCredentials(ctx, u.ID));
    }
  }
  const auto unknown = read(Store::HolderByEmailStatement("nobody@example.org"));
  EXPECT_TRUE(errOf(unknown.user).is(ErrNotFound));
  // The missing account is reported by the user part alone; the passkeys still read as a
  // successful empty list.
  ASSERT_TRUE(unknown.creds);
  EXPECT_TRUE(unknown.creds->empty());
}

TEST_F(UserStoreTest, UpdateCredentialTouchesOnlyTheOwnersRow) {
  const User a = mustCreate("a@example.org", "aaa");
  const User b = mustCreate("b@example.org", "bbb");
  // Both accounts store the same credential ID, so an update that matched on the ID alone would
  // change both rows.
  WebAuthnCredential c{.ID = "same-id",
                       .PublicKey = "k",
                       .AttestationType = "none",
                       .AttestationFormat = "none",
                       .SignCount = 5};
  ASSERT_TRUE(users.AddCredential(ctx, a.ID, c));
  ASSERT_TRUE(users.AddCredential(ctx, b.ID, c));

  c.SignCount = 4000000000u;
  c.BackupState = true;
  ASSERT_TRUE(users.UpdateCredential(ctx, a.ID, c));
  auto mine = users.ListCredentials(ctx, a.ID);
  auto theirs = users.ListCredentials(ctx, b.ID);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ((*mine)[0].SignCount, 4000000000u);
  EXPECT_TRUE((*mine)[0].BackupState);
  EXPECT_EQ((*theirs)[0].SignCount, 5u);
  EXPECT_FALSE((*theirs)[0].BackupState);
  // The update also stamps the time of last use, which must remain NULL on the other account's
  // row.
  EXPECT_TRUE(stored("SELECT last_used_at::text FROM webauthn_credentials WHERE user_id = $1",
                     {Param::Int(a.ID)}));
  EXPECT_FALSE(stored("SELECT last_used_at::text FROM webauthn_credentials WHERE user_id = $1",
                      {Param::Int(b.ID)}));

  // An ID the user does not own changes nothing and is no error.
  c.ID = "unknown";
  EXPECT_TRUE(users.UpdateCredential(ctx, a.ID, c));
}

TEST_F(UserStoreTest, FailuresAreWrappedWithTheirStep) {
  // A pool of its own, closed: every statement fails, and each says which step it was.
  auto own = postgres::Pool::New({}, dsn());
  ASSERT_TRUE(own) << own.error().message();
  (*own)->Close();
  // The store keeps only a pointer to the pool, so own has to outlive s.
  const Store s = NewStore(**own);
  const WebAuthnCredential c{.ID = "x"};
  // GetWithRoles appears twice because each half of its answer must name its own step, although
  // both were read in one round trip.
  const std::pair<std::string, Error> cases[] = {
      {"insert user: ", errOf(s.Create(ctx, "a@example.org", "aaa"))},
      {"get user: ", errOf(s.Get(ctx, 1))},
      {"get user by email: ", errOf(s.GetByEmail(ctx, "a@example.org"))},
      {"get user by handle: ", errOf(s.GetByHandle(ctx, "h"))},
      {"set status: ", errOf(s.SetStatus(ctx, 1, "active"))},
      {"update last_login: ", errOf(s.UpdateLastLogin(ctx, 1))},
      {"list roles: ", errOf(s.Roles(ctx, 1))},
      {"get user: ", errOf(s.GetWithRoles(ctx, 1).user)},
      {"list roles: ", errOf(s.GetWithRoles(ctx, 1).roles)},
      {"assign role: ", errOf(s.AssignRole(ctx, 1, "player"))},
      {"list credentials: ", errOf(s.ListCredentials(ctx, 1))},
      {"insert credential: ", errOf(s.AddCredential(ctx, 1, c))},
      {"update credential: ", errOf(s.UpdateCredential(ctx, 1, c))},
      {"count credentials: ", errOf(s.CountCredentials(ctx, 1))},
  };
  for (const auto& [prefix, err] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
    // Adding the context must keep the cause's identity, so that callers can still test for it
    // with is().
    EXPECT_TRUE(err.is(postgres::ErrPoolClosed)) << "the cause stays testable";
    // An unreachable database must not be mistaken for a missing account.
    EXPECT_FALSE(err.is(ErrNotFound));
  }
}

}  // namespace
}  // namespace kivaro::user
