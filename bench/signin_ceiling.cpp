// The database's ceiling for sign-ins: the statements one passkey or TOTP sign-in sends, taken
// from the stores' own statement builders, run by a plain libpq client batched as the service
// batches them (each read batch and each write transaction one pipeline ending in one sync, over
// prepared statements), from --threads connections (the service's pool holds ten) for a fixed
// time. No HTTP, no Redis, no signature check: what is left is PostgreSQL and the round trips.
//
//   signin_ceiling --mode=passkey|totp --dsn=DSN [--users=N] [--threads=T] [--seconds=S]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "audit/audit.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "postgres/pool.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"

namespace {

using namespace kivaro;
using Clock = std::chrono::steady_clock;

// Ends the whole process with status 2, from a worker thread as well, so callers neither clean up
// nor handle a return.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "signin_ceiling: %s\n", what.c_str());
  std::exit(2);
}

struct Args {
  std::string mode = "passkey", dsn;
  int users = 200, threads = 10;
  double seconds = 10;
};

// What a sign-in's statements need from one account. The credential stays in memory because its
// counter moves on with each passkey sign-in.
struct Account {
  std::int64_t id = 0;
  std::string email, handle;
  user::WebAuthnCredential cred;
};

// Creates the accounts one after another through the real stores, each active and with the one
// factor the mode needs. Any failure ends the run, so a returned vector is complete.
std::vector<Account> provision(const Args& a) {
  auto pool = postgres::Pool::New(Context::WithTimeout(std::chrono::seconds(10)), a.dsn);
  if (!pool) die("connect: " + pool.error().message());
  const user::Store users(**pool);
  const totp::Store secrets(**pool, std::string(32, 'k'));
  // Three random bytes give six hex digits, so names look like "cp", the six digits, then the
  // index, and runs against one database are unlikely to collide.
  const std::string tag = encoding::HexEncode(*crypto::RandomBytes(3));
  std::vector<Account> out(a.users);
  for (int i = 0; i < a.users; ++i) {
    const std::string name = "c" + a.mode.substr(0, 1) + tag + std::to_string(i);
    auto u = users.Create({}, name + "@ceiling.example", name);
    if (!u) die("create user: " + u.error().message());
    if (auto ok = users.SetStatus({}, u->ID, user::StatusActive); !ok) die(ok.error().message());
    Account& acc = out[i];
    acc.id = u->ID;
    acc.email = u->Email;
    acc.handle = u->WebAuthnHandle;
    // Random bytes will do for the public key, since no signature is checked against it here.
    acc.cred = {.ID = *crypto::RandomBytes(16), .PublicKey = *crypto::RandomBytes(77),
                .AttestationType = "none", .AttestationFormat = "none", .Transports = {"internal"}};
    if (a.mode == "passkey") {
      if (auto ok = users.AddCredential({}, u->ID, acc.cred); !ok) die(ok.error().message());
    } else {
      // All accounts can share one secret because no code is computed or compared in this program.
      if (auto ok = secrets.ReplaceVerified({}, u->ID, "JBFHX9CSUMMI2IFV"); !ok) die(ok.error().message());
    }
  }
  (*pool)->Close();
  return out;
}

// One connection, its statements prepared on first use, every batch one pipeline and one sync.
class Conn {
 public:
  explicit Conn(const std::string& dsn) : pg_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(pg_) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(pg_));
  }
  ~Conn() { PQfinish(pg_); }

  // Prepares, sends, syncs, then reads everything back, leaving the connection idle for the next
  // batch. The sync also closes the implicit transaction, so the writes of one batch commit
  // together.
  void batch(const std::vector<postgres::Statement>& stmts) {
    std::vector<const std::string*> names;
    // Preparing comes before pipeline mode because PQprepare is a blocking call that libpq refuses
    // inside it. The kept pointers survive later insertions, as a std::map never moves its
    // elements.
    for (const auto& st : stmts) names.push_back(&prepare(st));
    if (!PQenterPipelineMode(pg_)) die("pipeline mode");
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      std::vector<const char*> values;
      std::vector<int> lengths, formats;
      for (const auto& p : stmts[i].params) {
        // A null pointer makes libpq send SQL NULL. The length matters for binary parameters,
        // which may contain zero bytes; libpq ignores it for text.
        values.push_back(p.value() ? p.value()->c_str() : nullptr);
        lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
        formats.push_back(p.binary() ? 1 : 0);
      }
      if (!PQsendQueryPrepared(pg_, names[i]->c_str(), static_cast<int>(values.size()), values.data(),
                               lengths.data(), formats.data(), 0))
        die(PQerrorMessage(pg_));
    }
    if (!PQpipelineSync(pg_)) die(PQerrorMessage(pg_));
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      // In a pipeline each statement's results end with a null, so this inner loop drains exactly
      // one statement. Rows are cleared unread: only the status counts.
      for (PGresult* r; (r = PQgetResult(pg_));) {
        const auto st = PQresultStatus(r);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
        PQclear(r);
      }
    }
    // The sync point has a result of its own after the last statement's null. It must be consumed
    // too, or leaving pipeline mode fails.
    PGresult* sync = PQgetResult(pg_);
    if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die("pipeline out of step");
    PQclear(sync);
    if (!PQexitPipelineMode(pg_)) die("pipeline exit");
  }

 private:
  // Looks a statement up by its SQL text, so equal text with different parameters is prepared once
  // per connection. The first use costs an extra round trip.
  const std::string& prepare(const postgres::Statement& st) {
    const std::string sql(st.sql);
    auto it = names_.find(sql);
    if (it != names_.end()) return it->second;
    // The map grows by one per new text, so the names run c0, c1, c2 and never repeat on this
    // connection.
    const std::string name = "c" + std::to_string(names_.size());
    PGresult* r = PQprepare(pg_, name.c_str(), sql.c_str(), static_cast<int>(st.params.size()), nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
    PQclear(r);
    return names_.emplace(sql, name).first->second;
  }

  PGconn* pg_;
  std::map<std::string, std::string> names_;
};

audit::Event event(const Account& acc, std::string_view type, std::string_view detail) {
  return {.UserID = acc.id, .Type = std::string(type), .OK = true, .Detail = std::string(detail),
          .IP = "127.0.0.1", .UserAgent = "signin_ceiling"};
}

// The round trips of one sign-in, in the service's order.
void signIn(const Args& a, Conn& c, Account& acc) {
  // A fresh ID per sign-in, 32 bytes as 64 hex digits, keeps session inserts from clashing.
  const auto sessionID = encoding::HexEncode(*crypto::RandomBytes(32));
  const auto now = timefmt::Now();
  const session::Session s{.ID = sessionID, .UserID = acc.id, .CreatedAt = now,
                           .ExpiresAt = now + std::chrono::hours(24), .IP = "127.0.0.1",
                           .UserAgent = "signin_ceiling"};
  // Passkey takes four batches with seven statements in all, TOTP two batches with five, so a
  // passkey sign-in waits for twice as many round trips.
  if (a.mode == "passkey") {
    c.batch({user::Store::HolderByEmailStatement(acc.email)});
    c.batch({audit::Logger::Statement(event(acc, audit::TypeLoginBegin, audit::DetailChallengeIssued))});
    c.batch({user::Store::HolderByHandleStatement(acc.handle)});
    // Raised before the update is built, so each sign-in writes a new counter value to the
    // credential row.
    ++acc.cred.SignCount;
    c.batch({user::Store::UpdateCredentialStatement(acc.id, acc.cred),
             user::Store::UpdateLastLoginStatement(acc.id), session::Store::CreateStatement(s),
             audit::Logger::Statement(event(acc, audit::TypeLoginFinish, audit::DetailSessionIssued))});
  } else {
    c.batch({user::Store::GetByEmailStatement(acc.email), totp::Store::AppByEmailStatement(acc.email)});
    c.batch({user::Store::UpdateLastLoginStatement(acc.id), session::Store::CreateStatement(s),
             audit::Logger::Statement(event(acc, audit::TypeLoginFinish, audit::DetailTOTPLoginSuccess))});
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const auto kv = kivaro::bench::SplitArg(argv[i]);
    if (!kv) die("bad argument " + std::string(argv[i]));
    const auto& [k, v] = *kv;
    if (k == "mode") a.mode = v;
    else if (k == "dsn") a.dsn = v;
    else if (k == "users") a.users = std::stoi(v);
    else if (k == "threads") a.threads = std::stoi(v);
    else if (k == "seconds") a.seconds = std::stod(v);
    else die("unknown option --" + k);
  }
  // With at least one thread and no fewer users than threads, the account list cannot be empty and
  // every thread's starting index lies inside it.
  if ((a.mode != "passkey" && a.mode != "totp") || a.dsn.empty() || a.threads < 1 || a.users < a.threads)
    die("usage: --mode=passkey|totp --dsn=DSN [--users=N >= threads] [--threads=T] [--seconds=S]");
  auto accounts = provision(a);
  std::atomic<long> done{0};
  // The clock starts after provisioning but before the threads connect, so connecting and
  // first-time preparing count towards the measured time.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < a.threads; ++t)
    threads.emplace_back([&, t] {
      // Each thread opens its own connection, as a libpq connection must not be used by two
      // threads at once.
      Conn c(a.dsn);
      long n = 0;
      // The deadline is tested only between sign-ins, so one already begun runs to its end and is
      // counted. With the defaults, thread 3 visits accounts 3, 13 and so on to 193, then 203 %
      // 200 = 3 again.
      for (std::size_t i = t; Clock::now() < end; i = (i + a.threads) % accounts.size(), ++n)
        signIn(a, c, accounts[i]);
      // Added once per thread, so the shared counter causes no contention while the load runs.
      done += n;
    });
  for (auto& th : threads) th.join();
  // Taken after the joins, so it covers the last sign-ins that overran the deadline; the rate
  // divides by this and not by the requested seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s ceiling: %ld sign-ins in %.2f s = %.1f/s over %d connections\n", a.mode.c_str(),
              done.load(), elapsed, static_cast<double>(done.load()) / elapsed, a.threads);
  std::printf("RESULT signins=%ld seconds=%.3f\n", done.load(), elapsed);
  return 0;
}
