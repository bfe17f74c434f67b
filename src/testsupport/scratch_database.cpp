/*
 * Creates a randomly named database on the server behind TestDatabase and drops it in the
 * destructor. Both steps use adminDSN_, because PostgreSQL will not drop the database a connection
 * is using.
 */
#include "testsupport/scratch_database.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "testsupport/postgres_test.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::testsupport {

Result<std::unique_ptr<ScratchDatabase>> ScratchDatabase::New() {
  auto test = TestDatabase::Get();
  if (!test) return Wrap(test.error(), "test database");
  auto suffix = crypto::RandomBytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  std::unique_ptr<ScratchDatabase> db(new ScratchDatabase());
  // The test database's DSN is in key=value form, where a later keyword wins.
  db->adminDSN_ = (*test)->dsn();
  // Six random bytes become twelve hex digits, so the name needs no quoting in SQL.
  db->name_ = "kivaro_scratch_" + encoding::HexEncode(*suffix);
  if (auto ok = RunScript(db->adminDSN_, "CREATE DATABASE " + db->name_); !ok)
    return Wrap(ok.error(), "create scratch database");
  // The leading space separates the keywords, and the appended dbname overrides the one in
  // adminDSN_.
  db->dsn_ = db->adminDSN_ + " dbname=" + db->name_;
  return db;
}

ScratchDatabase::~ScratchDatabase() {
  (void)RunScript(adminDSN_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Status ScratchDatabase::RawSQL(std::string_view sql) const { return RunScript(dsn_, sql); }

}  // namespace kivaro::testsupport
