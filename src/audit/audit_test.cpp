/*
 * Checks the detail texts, then runs the audit log against a real PostgreSQL database and compares
 * what ends up in auth_events, in the captured log and in the lost-events counter. Failures are
 * brought about from outside the class: a stopped server, a table lock held by a second
 * connection, a trigger that raises. The lock also makes concurrent events pile up, which is how
 * grouping becomes observable. The last test leaves Record aside and executes the statements
 * composed by Along directly.
 */
#include "audit/audit.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json.hpp>
#include <thread>

#include "testsupport/postgres_test.hpp"
#include "testsupport/private_postgres.hpp"

namespace kivaro::audit {
namespace {

using namespace std::chrono_literals;

TEST(Details, Formats) {
  EXPECT_EQ(DetailCredentialStored(2, "active"), "credential stored; enrolled=2 status=active");
  EXPECT_EQ(DetailTOTPVerified(1, "pending"), "totp verified; enrolled=1 status=pending");
  // Hours are the largest unit and do not roll over into days: 90061s is 25 * 3600 + 61, hence
  // "25h1m1s". Zero and negative waits both read "0s".
  const std::pair<std::chrono::seconds, std::string> waits[] = {
      {3600s, "1h0m0s"}, {59min + 12s, "59m12s"}, {12s, "12s"},      {0s, "0s"},
      {-5s, "0s"},       {60s, "1m0s"},           {3601s, "1h0m1s"}, {90061s, "25h1m1s"},
  };
  for (const auto& [d, want] : waits) {
    SCOPED_TRACE(want);
    EXPECT_EQ(DetailRateLimited(d), "rate-limited; retry after " + want);
  }
}

class AuditTest : public testsupport::PostgresTest {
 protected:
  logging::Capture capture;
  // Built from capture, so it must stay declared after it: members are initialised in declaration
  // order.
  logging::Logger log = capture.logger();

  // Every stored event, oldest first, as text columns.
  std::vector<std::vector<std::string>> rows() {
    // A missing user becomes the text "NULL", which keeps it distinct from a stored 0; a NULL in
    // another column would show as "?".
    auto got = pool().Query(
        "SELECT COALESCE(user_id::text, 'NULL'), type, ip, user_agent, ok::text, detail "
        "FROM auth_events ORDER BY id");
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::vector<std::string>> out;
    if (!got) return out;
    for (const auto& r : *got) {
      std::vector<std::string> cols;
      for (std::size_t i = 0; i < 6; ++i) cols.push_back(r.Text(i).value_or("?"));
      out.push_back(cols);
    }
    return out;
  }
  // Takes in every captured line whatever its level, so a size check on the result also rules out
  // unexpected messages.
  std::vector<boost::json::object> warnings() {
    std::vector<boost::json::object> out;
    for (const auto& line : capture.Lines()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
};

TEST_F(AuditTest, RecordsEveryFieldInItsColumn) {
  // Record returns only once its write has ended, so three calls in a row give ids in call order
  // and rows() can be compared as a list.
  const auto audit = NewLogger(pool(), log);
  audit.Record({.UserID = 7,
                .Type = std::string(TypeLoginFinish),
                .OK = true,
                .Detail = std::string(DetailSessionIssued),
                .IP = "203.0.113.9",
                .UserAgent = "Agent/1.0"});
  audit.Record({.UserID = 0,
                .Type = std::string(TypeRegisterBegin),
                .OK = false,
                .Detail = std::string(DetailNoInviteToken),
                .IP = "",
                .UserAgent = ""});
  // A header that is not UTF-8 must not cost the event.
  audit.Record({.UserID = 0,
                .Type = std::string(TypeLoginFinish),
                .OK = false,
                .Detail = std::string(DetailTxnExpiredOrUnknown),
                .IP = "198.51.100.1",
                .UserAgent = std::string("caf\xe9\0x", 6)});
  // The last user agent was built with an explicit length of 6, so its NUL byte is part of the
  // value. The stray 0xE9 and the NUL each come back as U+FFFD (EF BF BD), and the x after them
  // survives.
  const std::vector<std::vector<std::string>> want = {
      {"7", "login_finish", "203.0.113.9", "Agent/1.0", "true", "session issued"},
      {"NULL", "register_begin", "", "", "false", "no invite token"},
      {"NULL", "login_finish", "198.51.100.1", "caf\xef\xbf\xbd\xef\xbf\xbdx", "false",
       "txn expired or unknown"},
  };
  EXPECT_EQ(rows(), want);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(AuditTest, LostEventIsOneWarning) {
  auto pg = testsupport::PrivatePostgres::New();
  ASSERT_TRUE(pg) << pg.error().message();
  ASSERT_TRUE((*pg)->CreateDatabaseWithSchema("audit"));
  // The pool is created while the server still runs; stopping it afterwards puts the failure in
  // the write itself.
  auto down = postgres::Pool::New({}, (*pg)->DSN("audit"));
  ASSERT_TRUE(down) << down.error().message();
  (*pg)->Stop();

  metrics::Registry counted("test");
  NewLogger(**down, log, counted.AuditLost())
      .Record({.UserID = 0,
               .Type = std::string(TypeLoginFinish),
               .OK = false,
               .Detail = std::string(DetailUserHandleNotFound),
               .IP = "192.0.2.4",
               .UserAgent = "ua"});
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u) << capture.Lines().size();
  const auto& w = lines[0];
  EXPECT_EQ(w.at("level").as_string(), "WARN");
  EXPECT_EQ(w.at("msg").as_string(), "audit: write failed");
  EXPECT_FALSE(w.at("error").as_string().empty());
  EXPECT_EQ(w.at("type").as_string(), "login_finish");
  // The log carries the event's own 0; only the table turns it into NULL.
  EXPECT_EQ(w.at("user_id").as_int64(), 0);
  EXPECT_EQ(w.at("ip").as_string(), "192.0.2.4");
  // The newlines on both sides pin the whole sample line, so a value such as 10 would not match.
  EXPECT_NE(counted.Render().find("\nkivaro_audit_writes_lost_total 1\n"), std::string::npos)
      << counted.Render();
}

TEST_F(AuditTest, SlowWriteIsAbandonedAtItsOwnDeadline) {
  // Another session holds the table, so the insert waits until the write's deadline passes.
  PGconn* holder = PQconnectdb(dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE auth_events IN ACCESS EXCLUSIVE MODE"));

  // Blocks for about writeTimeout, 3 seconds. With nobody else queued this call does the writing
  // itself, so the deadline strikes in the database call and not in the wait for a turn.
  NewLogger(pool(), log)
      .Record({.UserID = 3,
               .Type = std::string(TypeLoginBegin),
               .OK = true,
               .Detail = std::string(DetailChallengeIssued),
               .IP = "192.0.2.5",
               .UserAgent = ""});
  // The lock has to go before rows() reads the table, and an insert still pending on the server
  // could now go through and be seen.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);

  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("msg").as_string(), "audit: write failed");
  EXPECT_EQ(lines[0].at("error").as_string(), ErrDeadlineExceeded.message);
  EXPECT_EQ(lines[0].at("user_id").as_int64(), 3);
  EXPECT_TRUE(rows().empty()) << "the abandoned insert was cancelled, not left to finish";
}

// Events recorded while a write is held up go to the database together once it ends, in one
// transaction; an event the database refuses is lost alone, and the others of its group are stored.
TEST_F(AuditTest, EventsQueuedBehindAWriteShareTheNextAndFailAlone) {
  // The refusal depends on the event's detail and not on the connection, so writing the group's
  // events one at a time can still succeed for the others.
  ASSERT_TRUE(RawSQL(
      "CREATE FUNCTION refuse_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.detail = 'refused' THEN RAISE EXCEPTION 'refused by trigger'; END IF; "
      "RETURN NEW; END $$; "
      "CREATE TRIGGER refuse_event BEFORE INSERT ON auth_events "
      "FOR EACH ROW EXECUTE FUNCTION refuse_event()"));
  metrics::Registry counted("test");
  const auto audit = NewLogger(pool(), log, counted.AuditLost());
  const auto event = [](std::string detail) {
    return Event{.UserID = 0, .Type = std::string(TypeLoginBegin), .OK = true,
                 .Detail = std::move(detail), .IP = "192.0.2.7", .UserAgent = ""};
  };
  // The first event's write waits on a lock another session holds; the rest queue behind it.
  const auto burst = [&](const std::vector<std::string>& queued) {
    PGconn* holder = PQconnectdb(dsn().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE auth_events IN ACCESS EXCLUSIVE MODE"));
    std::vector<std::thread> threads;
    threads.emplace_back([&] { audit.Record(event("first")); });
    // Gives the first event time to become the writer and block; later events then find a write
    // under way and queue. Both pauses add up to 500ms, well inside the 3 second deadline, so no
    // event gives up waiting.
    std::this_thread::sleep_for(200ms);
    for (const auto& d : queued) threads.emplace_back([&, d] { audit.Record(event(d)); });
    std::this_thread::sleep_for(300ms);
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    for (auto& t : threads) t.join();
  };
  // xmin is the id of the transaction that inserted a row, so distinct values count the commits
  // behind the stored events. A failed query yields -1, which matches no expected count.
  const auto transactions = [&] {
    auto n = pool().Query("SELECT count(DISTINCT xmin::text) FROM auth_events");
    return n ? (*n)[0].Int(0).value_or(-1) : -1;
  };

  burst({"q1", "q2", "q3", "q4", "q5"});
  EXPECT_EQ(rows().size(), 6u);
  // One transaction for "first" and one for the five behind it.
  EXPECT_EQ(transactions(), 2) << "the queued five were not written together";
  EXPECT_TRUE(capture.Lines().empty());

  ASSERT_TRUE(RawSQL("TRUNCATE auth_events"));
  // The group of three fails as a batch and stores nothing; write then runs each insert alone,
  // which loses only "refused".
  burst({"q1", "refused", "q2"});
  std::vector<std::string> stored;
  for (const auto& r : rows()) stored.push_back(r[5]);
  // The threads queue in no fixed order, so the details are sorted before comparing.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"first", "q1", "q2"}));
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("msg").as_string(), "audit: write failed");
  EXPECT_NE(lines[0].at("error").as_string().find("refused by trigger"), std::string::npos)
      << lines[0].at("error").as_string();
  // The registry spans both bursts; a total of 1 also shows that the first lost nothing.
  EXPECT_NE(counted.Render().find("\nkivaro_audit_writes_lost_total 1\n"), std::string::npos);
}

// Written with a change, the event is stored exactly when the change is: a change that touched
// nothing leaves none, a batch that fails leaves neither, and the change answers as it would alone.
TEST_F(AuditTest, EventAlongAChangeStandsOrFallsWithIt) {
  ASSERT_TRUE(RawSQL("INSERT INTO roles (name) VALUES ('a'), ('b'), ('c')"));
  const Event ev{.UserID = 0,
                 .Type = std::string(TypePasskeyRemove),
                 .OK = true,
                 .Detail = "gone",
                 .IP = "192.0.2.6",
                 .UserAgent = std::string("caf\xe9", 4)};
  const auto run = [&](std::vector<Logger::Composed> composed,
                       std::vector<postgres::Statement> more = {}) {
    std::vector<postgres::Statement> stmts;
    // The composed texts are owned by the parameter, which lives until QueryBatch has returned.
    for (const auto& c : composed) stmts.push_back({c.sql, c.params});
    for (auto& m : more) stmts.push_back(std::move(m));
    return pool().QueryBatch(stmts);
  };
  // This change uses $1, so Along numbers the event's six values $2 to $7.
  const postgres::Statement drop{"DELETE FROM roles WHERE name = $1 RETURNING name",
                                 {postgres::Param::Text("a")}};

  auto first = run({Logger::Along(drop, ev, Logger::When::Changed)});
  ASSERT_TRUE(first[0]) << first[0].error().message();
  ASSERT_EQ(first[0]->size(), 1u);
  EXPECT_EQ((*first[0])[0].Text(0).value_or(""), "a");
  // The row is already gone: the statement succeeds with no rows, and its EXISTS condition keeps
  // the event out. The table therefore holds one event after two runs.
  auto again = run({Logger::Along(drop, ev, Logger::When::Changed)});
  ASSERT_TRUE(again[0]) << again[0].error().message();
  EXPECT_TRUE(again[0]->empty());
  const std::vector<std::string> stored{"NULL", "passkey_remove", "192.0.2.6",
                                        "caf\xef\xbf\xbd", "true", "gone"};
  EXPECT_EQ(rows(), std::vector<std::vector<std::string>>{stored});

  // Counting: written in any case, with how many rows the change touched.
  const postgres::Statement rename{
      "UPDATE roles SET name = name || '!' WHERE name = ANY($1) RETURNING id",
      {postgres::Param::TextArray({"b", "c"})}};
  auto counted = Event(ev);
  counted.UserID = 9;
  // The first pass renames b and c to "b!" and "c!" and counts 2; the second finds neither name
  // and still stores an event, with 0. The detail "gone" is not used.
  for (const char* want : {"2", "0"}) {
    auto r = run({Logger::Along(rename, counted, Logger::When::Counting)});
    ASSERT_TRUE(r[0]) << r[0].error().message();
    EXPECT_EQ(rows().back()[0], "9");
    EXPECT_EQ(rows().back()[5], want);
  }

  // A later statement of the batch fails: the change and its event are undone together.
  const auto before = rows().size();
  // "b!" is the name the counting pass left behind, so this delete does match a row and only the
  // failure after it can bring that row back.
  const postgres::Statement dropB{"DELETE FROM roles WHERE name = $1 RETURNING name",
                                  {postgres::Param::Text("b!")}};
  auto failed = run({Logger::Along(dropB, ev, Logger::When::Changed)}, {{"SELECT 1 / 0", {}}});
  EXPECT_FALSE(failed[1]);
  EXPECT_EQ(rows().size(), before);
  auto left = pool().Query("SELECT count(*) FROM roles WHERE name = 'b!'");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[0].Int(0).value_or(-1), 1);
}

}  // namespace
}  // namespace kivaro::audit
