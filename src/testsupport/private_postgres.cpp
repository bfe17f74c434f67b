/*
 * Runs a throwaway PostgreSQL server for tests, along with helpers that run SQL and read the
 * schema. New makes sure the machine's template cluster exists, copies it into a directory of its
 * own, starts a server on the copy, and sets the password over the local socket. That last step
 * must come before DSN is used, since DSN connects over TCP with the password.
 * CreateDatabaseWithSchema builds on DSN, SchemaSQL and RunScript.
 */
#include "testsupport/private_postgres.hpp"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef KIVARO_SOURCE_DIR
#error "KIVARO_SOURCE_DIR must name the source tree"
#endif

namespace kivaro::testsupport {
namespace {

namespace fs = std::filesystem;

// Both initdb and postgres come from here, so the server's major version matches the cluster it
// opens.
const std::string kBin = "/usr/lib/postgresql/15/bin";
// initdb costs over a second; a cluster copied from this template costs a tenth of that. One per
// machine and user, made once by whichever test binary needs it first.
const std::string kTemplate = "/tmp/kivaro-pg15-template-" + std::to_string(::geteuid());

// Without this, libpq prints server notices to stderr, among the test output.
void discardNotice(void*, const char*) {}

// The cluster is built in a work directory and reaches kTemplate only by rename, so PG_VERSION
// being there means that initdb had finished.
Status ensureTemplate() {
  if (fs::exists(kTemplate + "/data/PG_VERSION")) return {};
  const RunAs as = RunAs::ForPostgres();
  auto work = MakeTempDir("kivaro-pg-template-");
  if (!work) return std::unexpected(work.error());
  // initdb refuses to run as root, so the user it runs as must own the directory it fills.
  if (auto ok = as.Chown(*work); !ok) return ok;
  // Local socket connections are trusted (password set after start); TCP needs the password.
  auto ok = RunToCompletion({kBin + "/initdb", "-D", *work + "/data", "-U", "postgres", "-E", "UTF8",
                             "--locale=C.UTF-8", "--auth-local=trust",
                             "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"},
                            *work + "/initdb.log", as);
  if (!ok) {
    RemoveTree(*work);
    return ok;
  }
  // Binaries started side by side may race here: the first rename wins, the others drop theirs.
  std::error_code ec;
  fs::rename(*work, kTemplate, ec);
  if (ec) RemoveTree(*work);
  // A set ec is not yet a failure: a binary that lost the race has it too and can use the winner's
  // template. Only a missing template is an error.
  if (!fs::exists(kTemplate + "/data/PG_VERSION"))
    return Fail("postgres template missing after initdb: " + ec.message());
  return {};
}

// The name goes unquoted into SQL and into the DSN. Upper case is refused because SQL would fold
// it: "Test" would create "test", and a DSN naming "Test" would not find it. PostgreSQL keeps at
// most 63 bytes of a name by default.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

// PQexec sends the whole text as one query, so its statements share a transaction unless the
// script controls its own, and a failure undoes the earlier ones. CREATE DATABASE cannot run
// inside a transaction and needs a call to itself.
Status RunScript(std::string_view dsn, std::string_view sql) {
  PGconn* pg = PQconnectdb(std::string(dsn).c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is due even
    // after a failed connect.
    std::string m = PQerrorMessage(pg);
    PQfinish(pg);
    return Fail("connect: " + m);
  }
  PQsetNoticeProcessor(pg, discardNotice, nullptr);
  PGresult* r = PQexec(pg, std::string(sql).c_str());
  const auto st = PQresultStatus(r);
  Status out;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
    out = Fail(PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(pg);
  return out;
}

Result<std::string> SchemaSQL() {
  const std::string path = std::string(KIVARO_SOURCE_DIR) + "/db/schema.sql";
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::unique_ptr<PrivatePostgres>> PrivatePostgres::New() {
  if (auto ok = ensureTemplate(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<PrivatePostgres> pg(new PrivatePostgres());
  if (auto ok = pg->Prepare("kivaro-pg-"); !ok) return std::unexpected(ok.error());
  const RunAs as = RunAs::ForPostgres();
  // The server runs as this user and creates its socket in dir_, so it must be able to write
  // there.
  if (auto ok = as.Chown(pg->dir_); !ok) return std::unexpected(ok.error());
  // cp -a keeps the owner and the 0700 mode the server insists on.
  if (auto ok = RunToCompletion({"cp", "-a", kTemplate + "/data", pg->dir_ + "/data"},
                                pg->dir_ + "/copy.log");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = pg->StartOnFreePort(); !ok) return std::unexpected(ok.error());
  // A directory as host makes libpq use the Unix socket in it, where no password is asked for;
  // over TCP there would be none to give yet.
  const std::string socket = "host=" + pg->dir_ + " port=" + std::to_string(pg->port_) +
                             " user=postgres dbname=postgres";
  if (auto ok = RunScript(socket, "ALTER ROLE postgres PASSWORD '" + pg->password_ + "'"); !ok)
    return std::unexpected(ok.error());
  return pg;
}

// Does nothing while the server runs. Data and password live in dir_, so they survive a stop and a
// new start.
Status PrivatePostgres::Start() {
  if (server_.Running()) return {};
  const std::string log = dir_ + "/server.log";
  const std::string port = std::to_string(port_);
  // The settings give up crash durability for speed, which suits a cluster that is thrown away.
  // SIGINT is PostgreSQL's fast shutdown: it ends open sessions, where SIGTERM would wait for
  // them.
  auto ok = server_.Start(
      {kBin + "/postgres", "-D", dir_ + "/data", "-p", port, "-k", dir_, "-c",
       "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
       "full_page_writes=off", "-c", "max_connections=100"},
      log, SIGINT, RunAs::ForPostgres());
  if (!ok) return ok;
  // PQping needs no valid credentials, so the probe works before the password is set.
  const std::string probe =
      "host=127.0.0.1 port=" + port + " dbname=postgres user=postgres connect_timeout=2";
  return WaitReady("postgres", log, [&] { return PQping(probe.c_str()) == PQPING_OK; }, 600,
                   std::chrono::milliseconds(20));
}

std::string PrivatePostgres::DSN(std::string_view database) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(database);
}

Status PrivatePostgres::CreateDatabaseWithSchema(std::string_view name) {
  if (!validName(name)) return Fail("invalid database name");
  const std::string n(name);
  auto ok = RunScript(DSN(), "CREATE DATABASE " + n);
  // An existing database is accepted and the schema is run on it again. The check reads the
  // message text, which is in English under the template's C locale.
  if (!ok && ok.error().message().find("already exists") == std::string::npos) return ok;
  auto schema = SchemaSQL();
  if (!schema) return std::unexpected(schema.error());
  return RunScript(DSN(n), *schema);
}

}  // namespace kivaro::testsupport
