#pragma once
// One test database per test binary, every test starting from empty tables.
//
// The database lives on the shared test server named by TEST_POSTGRES_ADMIN_DSN (a superuser
// DSN, exported by scripts/test.sh) under a unique name, or, when that is unset, on a private
// server started for this binary. It is a copy of a template database holding db/schema.sql,
// made once per server and schema version (kivaro_tpl_<hash>, left for the server's owner to
// drop). Before each test every table is emptied (identities restarted) and "player" is the
// only role, with id 1. The database is dropped, and a private server stopped, when the test
// binary exits, so suites of one binary share it and binaries running side by side never see
// each other's rows.
//
//   using UserStoreTest = testsupport::PostgresTest;
//   TEST_F(UserStoreTest, Creates) {
//     auto users = user::NewStore(pool());
//     ASSERT_TRUE(RawSQL("INSERT INTO registration_invites ..."));
//   }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "postgres/pool.hpp"

namespace kivaro::testsupport {

class PostgresTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite() {}

 protected:
  void SetUp() override;

  // The binary's pool on the test database (at most 10 connections).
  static const postgres::Pool& pool();
  static std::shared_ptr<postgres::Pool> sharedPool();
  // Superuser DSN of the test database, e.g. for KIVARO_POSTGRES_DSN of a service under test.
  static const std::string& dsn();
  // Runs one or more ";"-separated statements on a fresh connection, for test set-up.
  [[nodiscard]] static Status RawSQL(std::string_view sql);
};

// The same database without the fixture, for fixtures of your own (for example one that also
// needs Redis): Get() starts it on first use; Reset() empties the tables as SetUp does.
class TestDatabase {
 public:
  [[nodiscard]] static Result<TestDatabase*> Get();
  [[nodiscard]] Status Reset() const;
  const std::shared_ptr<postgres::Pool>& pool() const { return pool_; }
  const std::string& dsn() const { return dsn_; }
  ~TestDatabase();

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::string adminDSN_, name_, dsn_;
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace kivaro::testsupport
