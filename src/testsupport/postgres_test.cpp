#include "testsupport/postgres_test.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "postgres/dsn.hpp"
#include "testsupport/per_binary.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::testsupport {
namespace {

// One round trip. DELETE rather than TRUNCATE: on a handful of rows it is several times faster
// and takes no exclusive lock; the identities start again at 1 all the same.
constexpr std::string_view kReset = R"(DO $$BEGIN
  DELETE FROM user_roles; DELETE FROM webauthn_credentials; DELETE FROM totp_secrets;
  DELETE FROM registration_invites; DELETE FROM sessions; DELETE FROM auth_events;
  DELETE FROM users; DELETE FROM roles; DELETE FROM audit_seals; DELETE FROM audit_keys;
  PERFORM setval(pg_get_serial_sequence('users', 'id'), 1, false);
  PERFORM setval(pg_get_serial_sequence('roles', 'id'), 1, false);
  PERFORM setval(pg_get_serial_sequence('auth_events', 'id'), 1, false);
  INSERT INTO roles (name) VALUES ('player');
END$$)";

// The admin DSN with another database, in key=value form whatever form it came in.
Result<std::string> withDatabase(const std::string& adminDSN, const std::string& name) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(adminDSN.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return Fail("TEST_POSTGRES_ADMIN_DSN does not parse");
  }
  std::string out;
  for (const PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    out += std::string(o->keyword) + "=" + postgres::QuoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + name;
}

void discardNotice(void*, const char*) {}

// Binaries running side by side on the shared server load the schema once between them: the
// first makes a template database holding it, named after the schema's hash so that an edited
// schema gets a template of its own, and every test database is a copy of it.
Result<std::string> schemaTemplate(const std::string& adminDSN, const std::string& schema) {
  const std::string name =
      "kivaro_tpl_" + encoding::HexEncode(crypto::Sha256(schema)).substr(0, 16);
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(adminDSN.c_str()), &PQfinish);
  if (PQstatus(admin.get()) != CONNECTION_OK)
    return Fail(std::string("connect: ") + PQerrorMessage(admin.get()));
  PQsetNoticeProcessor(admin.get(), discardNotice, nullptr);
  auto exec = [&](const std::string& sql) -> Result<std::string> {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(admin.get(), sql.c_str()), &PQclear);
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(PQresultErrorMessage(r.get()));
    if (st == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) return std::string(PQgetvalue(r.get(), 0, 0));
    return std::string();
  };
  // Session-level: held until this connection ends, whatever fails below.
  if (auto ok = exec("SELECT pg_advisory_lock(7736102)"); !ok) return std::unexpected(ok.error());
  auto found = exec("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'");
  if (!found) return std::unexpected(found.error());
  if (*found == "1") return name;
  const std::string building = name + "_new";
  for (const std::string& sql : {"DROP DATABASE IF EXISTS " + building + " WITH (FORCE)",
                                 "CREATE DATABASE " + building})
    if (auto ok = exec(sql); !ok) return std::unexpected(ok.error());
  auto dsn = withDatabase(adminDSN, building);
  if (!dsn) return std::unexpected(dsn.error());
  if (auto ok = RunScript(*dsn, schema); !ok) return Wrap(ok.error(), "load schema");
  // Renamed only when complete, so no copy is ever taken of a half-loaded template.
  if (auto ok = exec("ALTER DATABASE " + building + " RENAME TO " + name); !ok)
    return std::unexpected(ok.error());
  return name;
}

}  // namespace

struct TestDatabase::Server {
  std::unique_ptr<PrivatePostgres> server;
};

namespace {
// For the accessors, which have no way to report a failure: SetUp has already reported it.
TestDatabase& mustGet() {
  auto db = TestDatabase::Get();
  if (!db) throw std::runtime_error("test database: " + db.error().message());
  return **db;
}
}  // namespace

Result<TestDatabase*> TestDatabase::Get() {
  return PerBinary<TestDatabase>([]() -> Result<std::unique_ptr<TestDatabase>> {
    std::unique_ptr<TestDatabase> db(new TestDatabase());
    db->server_ = std::make_unique<Server>();
    auto suffix = crypto::RandomBytes(4);
    if (!suffix) return std::unexpected(suffix.error());
    db->name_ = "kivaro_t_" + std::to_string(::getpid()) + "_" + encoding::HexEncode(*suffix);
    if (const char* admin = std::getenv("TEST_POSTGRES_ADMIN_DSN"); admin && *admin) {
      db->adminDSN_ = admin;
    } else {
      auto server = PrivatePostgres::New();
      if (!server) return Wrap(server.error(), "start private postgres");
      db->adminDSN_ = (*server)->DSN();
      db->server_->server = std::move(*server);
    }
    auto dsn = withDatabase(db->adminDSN_, db->name_);
    if (!dsn) return std::unexpected(dsn.error());
    db->dsn_ = *dsn;
    auto schema = SchemaSQL();
    if (!schema) return std::unexpected(schema.error());
    auto tmpl = schemaTemplate(db->adminDSN_, *schema);
    if (!tmpl) return Wrap(tmpl.error(), "schema template");
    // A file copy beats the default block-by-block copy several times over on a throwaway
    // server without fsync.
    if (auto ok = RunScript(db->adminDSN_, "CREATE DATABASE " + db->name_ + " TEMPLATE " + *tmpl +
                                               " STRATEGY FILE_COPY");
        !ok)
      return Wrap(ok.error(), "create test database");
    auto pool = postgres::Pool::New(Context::WithTimeout(std::chrono::seconds(30)), db->dsn_);
    if (!pool) return Wrap(pool.error(), "open pool");
    db->pool_ = std::move(*pool);
    return db;
  });
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->Close();
  pool_.reset();
  if (!name_.empty() && !adminDSN_.empty())
    (void)RunScript(adminDSN_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Status TestDatabase::Reset() const {
  const auto ctx = Context::WithTimeout(std::chrono::seconds(20));
  if (auto r = pool_->Exec(kReset, {}, ctx); !r) return Wrap(r.error(), "empty tables");
  return {};
}

void PostgresTest::SetUpTestSuite() {
  (void)TestDatabase::Get();  // a failure is reported by each test's SetUp
}

void PostgresTest::SetUp() {
  auto db = TestDatabase::Get();
  ASSERT_TRUE(db) << "test database: " << db.error().message();
  auto ok = (*db)->Reset();
  ASSERT_TRUE(ok) << ok.error().message();
}

const postgres::Pool& PostgresTest::pool() { return *sharedPool(); }
std::shared_ptr<postgres::Pool> PostgresTest::sharedPool() { return mustGet().pool(); }
const std::string& PostgresTest::dsn() { return mustGet().dsn(); }

Status PostgresTest::RawSQL(std::string_view sql) { return RunScript(dsn(), sql); }

}  // namespace kivaro::testsupport
