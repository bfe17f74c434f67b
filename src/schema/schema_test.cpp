/*
 * Holds the schema's text, the column reader, the check and the migration to one another, with a
 * live PostgreSQL as judge wherever a database is involved. The text tests need no server. The
 * fixture's database serves for comparing columns, while each migration test makes a scratch
 * database of its own, because it starts from a state the finished schema does not have: empty,
 * first release, or with a conflicting table. Those tests open a pool, run Migrate, then look at
 * its answer and at what the database holds.
 */
#include "schema/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "testsupport/postgres_test.hpp"
#include "testsupport/scratch_database.hpp"

namespace kivaro {
namespace {

using testsupport::ScratchDatabase;

// Binary mode keeps every byte as stored, which the comparison with the compiled text relies on. A
// file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reports a failed connection through ADD_FAILURE and returns null, since the ASSERT macros cannot
// be used in a function that returns a value. Callers must therefore assert on the pool before
// using it.
std::shared_ptr<postgres::Pool> open(const ScratchDatabase& db) {
  auto pool = postgres::Pool::New(Context::WithTimeout(std::chrono::seconds(10)), db.dsn());
  if (!pool) ADD_FAILURE() << pool.error().message();
  return pool ? *pool : nullptr;
}

TEST(SchemaText, StatementsSkipCommentsAndKeepQuotedSemicolons) {
  // Four semicolons must not split: one in each comment, one in the string, one in the quoted
  // name. The SELECT has no closing semicolon and still has to come out as the second statement.
  const auto got = schema::Statements(
      "-- a; comment\nCREATE TABLE t (a text DEFAULT 'x;y'); -- trailing;\n\nSELECT \"a;b\"");
  EXPECT_EQ(got, (std::vector<std::string>{"CREATE TABLE t (a text DEFAULT 'x;y')", "SELECT \"a;b\""}));
}

TEST(SchemaText, CompiledTextIsTheFile) {
  EXPECT_EQ(schema::SQL, readFile(std::string(KIVARO_SOURCE_DIR) + "/db/schema.sql"));
}

using SchemaTest = testsupport::PostgresTest;

// The check reads the columns from the schema's text; the database built from that text is the
// judge of whether it read them right.
TEST_F(SchemaTest, ColumnsReadFromTheTextAreTheColumnsTheDatabaseHas) {
  auto rows = pool().Query(
      "SELECT table_name || '.' || column_name FROM information_schema.columns "
      "WHERE table_schema = current_schema()");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> have;
  for (const auto& r : *rows) have.push_back(*r.Text(0));
  // The query has no ORDER BY, so both sides are sorted and only the set of columns counts. A
  // column that was read twice or missed would still make the vectors differ.
  EXPECT_EQ(sorted(schema::Columns(schema::SQL)), sorted(have));
  EXPECT_TRUE(schema::Check({}, pool()));
}

TEST_F(SchemaTest, MigrateCreatesEverythingOnAnEmptyDatabaseThenChangesNothing) {
  auto db = ScratchDatabase::New();
  ASSERT_TRUE(db) << db.error().message();
  auto pool = open(**db);
  ASSERT_TRUE(pool);
  auto check = schema::Check({}, *pool);
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().is(schema::ErrOutOfDate));

  auto first = schema::Migrate({}, *pool);
  ASSERT_TRUE(first) << first.error().message();
  // In the order the schema writes them, on every run.
  auto last = first->begin();
  // Each find starts from the beginning, and its position must not lie before the previous one.
  // "added role player" is not a catalog object: it reaches the list as a row that a statement
  // returned, so it also covers the RETURNING half of Migrate.
  for (const char* want : {"created table users", "created table auth_events",
                           "created index sessions_user_id_idx", "added role player"}) {
    const auto at = std::find(first->begin(), first->end(), want);
    EXPECT_NE(at, first->end()) << want;
    EXPECT_TRUE(at >= last) << want << " comes too early";
    last = at;
  }
  // Columns and keys of a new table come with it.
  for (const auto& c : *first) EXPECT_FALSE(c.starts_with("added column")) << c;
  // Migrate remembers new tables across statements, so even a key added by a later statement of
  // the same run is folded into its table's line.
  for (const auto& c : *first) EXPECT_FALSE(c.starts_with("added constraint")) << c;
  EXPECT_TRUE(schema::Check({}, *pool));

  auto again = schema::Migrate({}, *pool);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<std::string>{});
  pool->Close();
}

TEST_F(SchemaTest, MigrateFromTheFirstReleaseAddsWhatIsMissingAndKeepsEveryRow) {
  auto db = ScratchDatabase::New();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->RawSQL(readFile(std::string(KIVARO_SOURCE_DIR) +
                                     "/src/schema/testdata/schema_first_release.sql")));
  // One row in each of five tables, written with the old columns only, so that the migration has
  // existing data to preserve.
  ASSERT_TRUE((*db)->RawSQL(R"(
    INSERT INTO users (email, username, username_ci, webauthn_handle, status)
      VALUES ('a@example.org', 'Alice', 'alice', '\x01', 'active');
    INSERT INTO user_roles VALUES (1, 1);
    INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, attestation_format)
      VALUES ('\x0a', 1, '\x0b', 'none', 'none');
    INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES ('s1', 1, now(), now() + interval '1 day');
    INSERT INTO auth_events (user_id, type, ok) VALUES (1, 'login_finish', true);)"));
  auto pool = open(**db);
  ASSERT_TRUE(pool);
  auto check = schema::Check({}, *pool);
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().is(schema::ErrOutOfDate));

  auto changes = schema::Migrate({}, *pool);
  ASSERT_TRUE(changes) << changes.error().message();
  // The whole list is compared, so an extra line fails as much as a missing or misplaced one. The
  // columns of the two new audit tables are absent because their tables are new, and no role is
  // reported because none was inserted again.
  EXPECT_EQ(*changes, (std::vector<std::string>{"added column users.invite_token",
                                                "added column users.activity_seen_at",
                                                "added column webauthn_credentials.name",
                                                "added column totp_secrets.failures",
                                                "added column registration_invites.purpose",
                                                "created table audit_seals",
                                                "created table audit_keys"}));
  EXPECT_TRUE(schema::Check({}, *pool));
  // Six counts joined into one string, each expected to be 1. The credentials are counted where
  // name is null, which shows that the old row survived and that the added column was left
  // unfilled.
  auto counts = pool->QueryRow(
      "SELECT (SELECT count(*) FROM users) || ',' || (SELECT count(*) FROM user_roles) || ',' || "
      "(SELECT count(*) FROM webauthn_credentials WHERE name IS NULL) || ',' || "
      "(SELECT count(*) FROM sessions) || ',' || (SELECT count(*) FROM auth_events) || ',' || "
      "(SELECT count(*) FROM roles)");
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ(*(**counts).Text(0), "1,1,1,1,1,1");
  pool->Close();
}

TEST_F(SchemaTest, AFailingStatementLeavesNothingBehind) {
  auto db = ScratchDatabase::New();
  ASSERT_TRUE(db) << db.error().message();
  // Someone else's table of that name: CREATE TABLE IF NOT EXISTS skips it, and the index on its
  // missing column fails after the tables before it were made.
  ASSERT_TRUE((*db)->RawSQL("CREATE TABLE sessions (id text)"));
  auto pool = open(**db);
  ASSERT_TRUE(pool);
  auto changes = schema::Migrate({}, *pool);
  ASSERT_FALSE(changes);
  // The database's own message has to come through Migrate's wrapping, naming the column that was
  // missing.
  EXPECT_NE(changes.error().message().find("user_id"), std::string::npos)
      << changes.error().message();
  // Only the sessions table made by hand may remain. A count above 1 would mean that tables
  // created before the failing index outlived the rollback.
  auto tables = pool->QueryRow(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()");
  ASSERT_TRUE(tables && *tables);
  EXPECT_EQ(*(**tables).Int(0), 1);
  pool->Close();
}

}  // namespace
}  // namespace kivaro
