#pragma once
// An empty database of its own on the test binary's PostgreSQL server, for tests that need
// no schema or a schema other than the current one. Dropped on destruction.
//
//   auto db = testsupport::ScratchDatabase::New();
//   ASSERT_TRUE(db) << db.error().message();
//   auto pool = postgres::Pool::New({}, (*db)->dsn());
#include <memory>
#include <string>

#include "common/error.hpp"

namespace kivaro::testsupport {

class ScratchDatabase {
 public:
  static Result<std::unique_ptr<ScratchDatabase>> New();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  // Runs one or more ";"-separated statements on a fresh connection.
  Status RawSQL(std::string_view sql) const;

 private:
  ScratchDatabase() = default;
  std::string adminDSN_, name_, dsn_;
};

}  // namespace kivaro::testsupport
