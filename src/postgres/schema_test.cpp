// The schema against the statements the service runs: the keys they rely on, the defaults they
// read back, and a second load over an existing database.
#include <gtest/gtest.h>

#include <cctype>

#include "postgres/pool.hpp"
#include "testsupport/postgres_test.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::postgres {
namespace {

using SchemaTest = testsupport::PostgresTest;

// The tests read the returned columns by position: id is 0 and status is 5. The status is not
// among the inserted columns, so what comes back was supplied by the database.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES ($1, $2, $3, $4) "
    "RETURNING id, email, username, username_ci, webauthn_handle, status";
// The ten placeholders follow the order in which credential() lists its parameters.
constexpr std::string_view kAddCredential =
    "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
    "attestation_format, sign_count, transports, aaguid, backup_eligible, backup_state) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// The role is looked up by name, so an unknown name selects no row and inserts nothing.
constexpr std::string_view kAssignRole =
    "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = $2 "
    "ON CONFLICT DO NOTHING";
// Storing again resets verified together with the secret; otherwise a new secret would inherit the
// verification of the old one.
constexpr std::string_view kStoreSecret =
    "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, false) "
    "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, verified = false, "
    "created_at = now()";

// Parameters for kInsertUser. The third is the name in lower case, so "Alice" and "ALICE" both
// give "alice" and collide. The handle is one character repeated 32 times, so the same letter
// means the same handle.
std::vector<Param> user(std::string email, std::string name, char handle) {
  std::string ci = name;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : ci) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {Param::Text(email), Param::Text(name), Param::Text(ci),
          Param::Bytes(std::string(32, handle))};
}

// Parameters for kAddCredential in its column order. Only the id, the account and the counter vary
// between cases, so a refusal comes down to one of these.
std::vector<Param> credential(std::string id, std::int64_t userID, std::int64_t signCount) {
  return {Param::Bytes(id), Param::Int(userID), Param::Bytes("cose"), Param::Text("none"),
          Param::Text("none"), Param::Int(signCount), Param::TextArray({}),
          Param::NullableBytes(std::nullopt), Param::Bool(false), Param::Bool(false)};
}

TEST_F(SchemaTest, KeysSettleConflictsTheStatementsRelyOn) {
  auto first = pool().QueryRow(kInsertUser, user("a@example.org", "Alice", 'a'));
  ASSERT_TRUE(first && *first) << (first ? "no row" : first.error().message());
  // The cases below name the accounts as 1 and 2, so the numbering has to start at 1. A failed
  // read falls back to 0 and fails the check as well.
  EXPECT_EQ((*first)->Int(0).value_or(0), 1);
  EXPECT_EQ((*first)->Text(5).value_or("?"), "pending");
  auto second = pool().QueryRow(kInsertUser, user("b@example.org", "Bob", 'b'));
  ASSERT_TRUE(second && *second);

  struct Case {
    std::string name;
    std::string_view sql;
    std::vector<Param> params;
    std::string code;  // empty: must succeed
  };
  // The cases share one database and run in order: the fourth inserts the credential that the
  // fifth collides with. Each user case repeats just one unique value of an existing account, so
  // only that key can refuse it. SQLSTATE 23505 is a unique violation and 23514 a check violation;
  // the counter cases sit on either side of 2^32 - 1 = 4294967295.
  const Case cases[] = {
      {"same e-mail", kInsertUser, user("a@example.org", "Other", 'c'), "23505"},
      {"name differing only in case", kInsertUser, user("c@example.org", "ALICE", 'c'), "23505"},
      {"same user handle", kInsertUser, user("c@example.org", "Carol", 'a'), "23505"},
      {"credential", kAddCredential, credential("cred", 1, 0), ""},
      {"same credential, same account", kAddCredential, credential("cred", 1, 0), "23505"},
      {"same credential id, another account", kAddCredential, credential("cred", 2, 0), ""},
      {"largest counter", kAddCredential, credential("max", 1, 4294967295), ""},
      {"counter beyond 32 bits", kAddCredential, credential("over", 1, 4294967296), "23514"},
      {"session id twice",
       "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
       "VALUES ('s', 1, now(), now(), NULL, NULL, false), ('s', 1, now(), now(), NULL, NULL, false)",
       {}, "23505"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool().Exec(c.sql, c.params);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // A result that succeeded has no error to read, so the test must stop here before it asks
      // for the code.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    }
  }
}

TEST_F(SchemaTest, RepeatedWritesAreSkippedOrReplaced) {
  ASSERT_TRUE(pool().Exec(kInsertUser, user("a@example.org", "Alice", 'a')));
  // The role: once, then skipped; an unknown role inserts nothing and is no error.
  EXPECT_EQ(pool().Exec(kAssignRole, {Param::Int(1), Param::Text("player")}).value_or(-1), 1);
  // The fallback of -1 keeps a failed statement apart from one that succeeded and changed 0 rows.
  EXPECT_EQ(pool().Exec(kAssignRole, {Param::Int(1), Param::Text("player")}).value_or(-1), 0);
  EXPECT_EQ(pool().Exec(kAssignRole, {Param::Int(1), Param::Text("nobody")}).value_or(-1), 0);

  // The TOTP secret: replaced, unverified again, with a fresh creation time.
  ASSERT_TRUE(pool().Exec(kStoreSecret, {Param::Int(1), Param::Text("one")}));
  // Puts the row into a state the second store has to undo. Without this, the checks for an
  // unverified and recent row would pass even if the conflict branch replaced only the secret.
  ASSERT_TRUE(RawSQL("UPDATE totp_secrets SET verified = true, "
                     "created_at = now() - interval '1 day'"));
  ASSERT_TRUE(pool().Exec(kStoreSecret, {Param::Int(1), Param::Text("two")}));
  // count(*) OVER () adds the table's row count to the row, so the same query shows that the
  // second store did not add a row.
  auto row = pool().QueryRow(
      "SELECT secret, verified, created_at > now() - interval '1 hour', count(*) OVER () "
      "FROM totp_secrets");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  EXPECT_EQ((*row)->Text(0).value_or("?"), "two");
  // The fallback is the opposite of the expected value, so an unreadable column cannot pass.
  EXPECT_EQ((*row)->Bool(1).value_or(true), false);
  EXPECT_EQ((*row)->Bool(2).value_or(false), true);
  EXPECT_EQ((*row)->Int(3).value_or(0), 1);
}

TEST_F(SchemaTest, LoadsAgainOverAnExistingDatabase) {
  // As made before accounts recorded their invitation: the load adds the column, rows keep NULL.
  ASSERT_TRUE(RawSQL("ALTER TABLE users DROP COLUMN invite_token"));
  // Inserted while the column is missing, so the load has to add it to a table that already holds
  // a row.
  ASSERT_TRUE(pool().Exec(kInsertUser, user("a@example.org", "Alice", 'a')));
  auto schema = testsupport::SchemaSQL();
  ASSERT_TRUE(schema) << schema.error().message();
  auto again = RawSQL(*schema);
  ASSERT_TRUE(again) << again.error().message();
  // One user shows that the load kept existing data, and one 'player' role that it did not insert
  // that role a second time.
  auto counts = pool().QueryRow(
      "SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM roles WHERE name = 'player')");
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ((*counts)->Int(0).value_or(0), 1);
  EXPECT_EQ((*counts)->Int(1).value_or(0), 1);
  // The query itself fails if the load did not bring the column back; the value then shows that
  // the older row holds NULL.
  auto invite = pool().QueryRow("SELECT invite_token IS NULL FROM users");
  ASSERT_TRUE(invite && *invite) << (invite ? "no row" : invite.error().message());
  EXPECT_TRUE((*invite)->Bool(0).value_or(false));
  ASSERT_TRUE(RawSQL(*schema)) << "and again once the column is there";
}

}  // namespace
}  // namespace kivaro::postgres
