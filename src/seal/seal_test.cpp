/*
 * Runs the sealer, store, verification and export together against a real PostgreSQL database.
 * Tests write events through the audit logger, call Tick directly rather than starting the
 * sealer's thread, and then load and verify the trail as a checker would. Tampering is done in
 * plain SQL or through Store, and the tests look for the text that names the damage. Many
 * expectations use literal event ids, so they rely on ids starting at 1 and on the order in which
 * each test writes.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <thread>

#include "audit/audit.hpp"
#include "audit/trail.hpp"
#include "common/encoding.hpp"
#include "schema/schema.hpp"
#include "seal/export.hpp"
#include "seal/sealer.hpp"
#include "seal/store.hpp"
#include "seal/verify.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::seal {
namespace {

using namespace std::chrono_literals;

class SealTest : public testsupport::PostgresTest {
 public:
  // Lets the tamper cases, which are given the fixture as a SealTest&, reach the pool.
  const postgres::Pool& db() { return pool(); }
  // A sealer of its own, as each instance has, with no wait for late commits unless asked.
  std::unique_ptr<Sealer> sealer(std::chrono::milliseconds settle = 0ms) {
    auto pool = postgres::Pool::New(Context::WithTimeout(10s), dsn(), {.max_conns = 1});
    EXPECT_TRUE(pool) << pool.error().message();
    // Every sealer gets the same storage key, so the private key stored by one opens in another.
    // The event limit is far above what the tests write, so one Tick puts everything it may seal
    // into a single seal.
    return std::make_unique<Sealer>(*pool, log_, SealerOptions{.interval = 10s, .settle = settle,
                                                              .max_events = 10000,
                                                              .storage_key = StorageKey(std::string(32, 'r'))});
  }
  void sql(std::string_view text) { ASSERT_TRUE(RawSQL(text)) << text; }
  // The first column as text. A query that fails or finds no row fails the test, while a NULL just
  // reads as an empty string.
  std::string one(std::string_view text) {
    auto row = pool().QueryRow(text);
    EXPECT_TRUE(row && *row) << text;
    return row && *row && !(*row)->IsNull(0) ? *(*row)->Text(0) : "";
  }
  // Events written as the service writes them, from several threads at once.
  void signIns(int threads, int each) {
    // One logger is shared by all the threads. Each thread signs in as its own user and address,
    // and every third attempt, from the first on, is recorded as failed.
    const auto writer = audit::NewLogger(pool(), log_);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&writer, each, t] {
        for (int i = 0; i < each; ++i)
          writer.Record({.UserID = t + 1, .Type = std::string(audit::TypeLoginFinish), .OK = i % 3 != 0,
                         .Detail = "sign-in " + std::to_string(i), .IP = "192.0.2." + std::to_string(t),
                         .UserAgent = "agent"});
      });
    // Joining here means each Record call has returned before the caller goes on, so later steps
    // can count on the ids taken so far.
    for (auto& t : ts) t.join();
  }
  // Loads and verifies through the fixture's pool, apart from any sealer's connection. The
  // optional `expect` is the raw hash of a seal kept elsewhere, not its hex form.
  Report check(std::optional<std::string> expect = std::nullopt, Since since = {}) {
    const Store store(pool());
    auto trail = Load(store, Context::WithTimeout(10s), since);
    EXPECT_TRUE(trail) << trail.error().message();
    auto pub = store.PublicKey({});
    EXPECT_TRUE(pub);
    return Verify(pub ? *pub : "", trail->Seals, trail->Events, expect);
  }
  // A trail of several seals from two sealers racing while four writers sign in, with one id
  // left unused (an insert rolled back), as real trails have. Answers that id.
  std::int64_t build() {
    auto a = sealer(), b = sealer();
    std::atomic<bool> writing{true};
    auto race = [&writing](Sealer& s) {
      while (writing.load()) {
        EXPECT_TRUE(s.Tick(Context::WithTimeout(10s)));
        std::this_thread::sleep_for(5ms);
      }
    };
    std::thread ra(race, std::ref(*a)), rb(race, std::ref(*b));
    signIns(4, 40);
    // A rolled-back insert still uses up its id, because PostgreSQL sequences do not roll back.
    EXPECT_TRUE(RawSQL("BEGIN; INSERT INTO auth_events (type, ok) VALUES ('x', true); ROLLBACK"));
    // The first batch has been joined, so its highest id is 160 and the rolled-back insert took
    // 161. The second batch starts at 162, which leaves 161 as a hole between real events.
    const auto gap = std::stoll(one("SELECT max(id) FROM auth_events")) + 1;
    signIns(4, 40);
    writing.store(false);
    ra.join();
    rb.join();
    // The racing rounds may have stopped before the last events were written. With both threads
    // joined, one more round each seals what is left and brings each sealer's own count up to
    // date.
    EXPECT_TRUE(a->Tick({}));
    EXPECT_TRUE(b->Tick({}));
    return gap;
  }

  // Must stay above log_, which is built from it: members are initialised in the order they are
  // declared. Sealers keep a reference to log_, so they must not outlive the fixture.
  logging::Capture captured_;
  logging::Logger log_ = captured_.logger();
};

TEST(SealEncoding, CoversEveryColumnOfTheEventsTable) {
  // A column added to auth_events must be added to the encoding (and its version) too.
  std::vector<std::string> cols;
  // The prefix "auth_events." is 12 characters long, so substr(12) leaves the bare column name.
  for (const auto& c : schema::Columns(schema::SQL))
    if (c.starts_with("auth_events.")) cols.push_back(c.substr(12));
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "user_id", "type", "ip", "user_agent", "ok",
                                            "detail", "created_at"}));
  Event e{.ID = 1, .UserID = 2, .Type = "t", .IP = "i", .UserAgent = "u", .OK = true,
          .Detail = "d", .CreatedAt = timefmt::Time(std::chrono::microseconds(3))};
  // Fields that would run together without their lengths stay apart.
  Event moved = e;
  // Type and IP put together read "ti" in both events, so only the recorded lengths can tell the
  // two encodings apart.
  moved.Type = "ti";
  moved.IP = "";
  EXPECT_NE(Encode(e), Encode(moved));
  Event noUser = e;
  noUser.UserID = std::nullopt;
  Event userZero = e;
  userZero.UserID = 0;
  // An event without a user must not encode like one of user 0, or one could be changed into the
  // other unnoticed.
  EXPECT_NE(Encode(noUser), Encode(userZero));
}

TEST_F(SealTest, RacingSealersMakeOneChainThatVerifies) {
  build();
  const auto r = check();
  EXPECT_TRUE(r.OK) << r.Problem;
  // Two batches of 4 threads with 40 events each make 320; the rolled-back insert adds none.
  EXPECT_EQ(r.Events, 320);
  EXPECT_EQ(r.Unsealed, 0);
  EXPECT_EQ(std::to_string(r.Seals), one("SELECT count(*) FROM audit_seals"));
  EXPECT_EQ(one("SELECT count(*) FROM audit_keys"), "1");
  // Every seal went to the log as well.
  const auto lines = captured_.Lines();
  // Both sealers log to the same capture, so the count covers the seals of either one.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("audit sealed") != std::string::npos; }),
            r.Seals);
}

TEST_F(SealTest, TamperingIsNamed) {
  struct Case {
    std::string name;
    // The gap id is known only after build() has run, so both functions take it as an argument.
    std::function<void(SealTest&, std::int64_t gap)> tamper;
    std::function<std::string(SealTest&, std::int64_t gap)> want;
  };
  const std::vector<Case> cases{
      {"changed detail", [](SealTest& t, auto) { t.sql("UPDATE auth_events SET detail = 'ok' WHERE id = 57"); },
       [](auto&, auto) { return std::string("event 57 changed"); }},
      {"changed time by a microsecond",
       [](SealTest& t, auto) { t.sql("UPDATE auth_events SET created_at = created_at + interval '1 microsecond' WHERE id = 200"); },
       [](auto&, auto) { return std::string("event 200 changed"); }},
      {"deleted in the middle", [](SealTest& t, auto) { t.sql("DELETE FROM auth_events WHERE id = 100"); },
       [](auto&, auto) { return std::string("event 100 missing"); }},
      {"forged event in a gap",
       [](SealTest& t, std::int64_t gap) {
         // The id lies inside a seal's range but was absent when the seal was made, so its list of
         // digests has no entry for it.
         t.sql("INSERT INTO auth_events (id, user_id, type, ok, detail) VALUES (" + std::to_string(gap) +
               ", 1, 'login_finish', true, 'session issued')");
       },
       [](auto&, std::int64_t gap) { return "unsealed event " + std::to_string(gap) + " below seal"; }},
      {"two events swapped",
       [](SealTest& t, auto) {
         // Both rows are read as they were before the statement, so the values really change
         // places. user_agent can be left out because signIns gives every event the same one. The
         // ids stay put, and the lower of the two is the one reported.
         t.sql("UPDATE auth_events e SET user_id = o.user_id, type = o.type, ip = o.ip, ok = o.ok, "
               "detail = o.detail, created_at = o.created_at FROM auth_events o "
               "WHERE (e.id, o.id) IN ((30, 31), (31, 30))");
       },
       [](auto&, auto) { return std::string("event 30 changed"); }},
      {"seal forged without the key",
       [](SealTest& t, auto) {
         // New events, sealed by whoever has write access but not the key.
         t.signIns(1, 3);
         const Store store(t.db());
         auto last = store.Last({});
         auto events = store.Events({}, (*last)->LastID, 1 << 30, 100);
         // Everything but the signature is built as the sealer builds it: the next id, a range
         // starting right after the last seal, and a chain going on from that seal's hash. Only
         // the signature is left to give it away.
         Seal s{.ID = (*last)->ID + 1, .FirstID = (*last)->LastID + 1, .LastID = events->back().ID,
                .Events = std::int64_t(events->size()), .PrevHash = (*last)->Hash,
                .Hash = (*last)->Hash, .SealedAt = timefmt::Now()};
         for (const auto& e : *events) {
           s.Hash = Chain(s.Hash, Digest(e));
           s.Digests += DigestEntry(e.ID, Digest(e));
         }
         // A freshly generated key stands for any key other than the one in audit_keys.
         s.Signature = *Sign(*GenerateKey(), Message(s));
         ASSERT_TRUE(store.Insert({}, s));
       },
       [](auto&, auto) { return std::string(": signature does not match"); }},
      {"seal's list rewritten to match a changed event",
       [](SealTest& t, auto) {
         t.sql("UPDATE auth_events SET detail = 'forged' WHERE id = 3");
         const Store store(t.db());
         // The range is looked up because the race decides where the seals end, so the seal
         // holding event 3 differs from run to run.
         const auto first = std::stoll(t.one("SELECT first_id FROM audit_seals WHERE 3 BETWEEN first_id AND last_id"));
         const auto last = std::stoll(t.one("SELECT last_id FROM audit_seals WHERE 3 BETWEEN first_id AND last_id"));
         // Events leaves out its lower bound, so first - 1 is passed to include the seal's first
         // id.
         auto events = store.Events({}, first - 1, last, 1000);
         std::string digests;
         for (const auto& e : *events) digests += DigestEntry(e.ID, Digest(e));
         // Event 3 now agrees with the seal's list, but the signature is still the one made over
         // the old list.
         ASSERT_TRUE(t.db().Exec("UPDATE audit_seals SET digests = $1 WHERE first_id = $2",
                                 {postgres::Param::Bytes(digests), postgres::Param::Int(first)}));
       },
       [](auto&, auto) { return std::string(": signature does not match"); }},
      {"a seal deleted in the middle",
       [](SealTest& t, auto) {
         t.sql("DELETE FROM audit_seals WHERE id = (SELECT id FROM audit_seals ORDER BY last_id OFFSET 1 LIMIT 1)");
       },
       [](auto&, auto) { return std::string("a seal missing or added"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the identity makes ids begin at 1 again, so the literal ids in the cases exist
    // every time. The key goes too, and the new sealers in build() make another.
    ASSERT_TRUE(RawSQL("TRUNCATE auth_events, audit_seals, audit_keys RESTART IDENTITY"));
    const auto gap = build();
    // With a single seal, OFFSET 1 in the last case would find nothing to delete.
    ASSERT_GE(std::stoll(one("SELECT count(*) FROM audit_seals")), 2);
    // The trail has to verify before it is touched, so that a failure afterwards comes from the
    // tampering.
    ASSERT_TRUE(check().OK);
    c.tamper(*this, gap);
    const auto r = check();
    EXPECT_FALSE(r.OK);
    EXPECT_NE(r.Problem.find(c.want(*this, gap)), std::string::npos) << r.Problem;
  }
}

TEST_F(SealTest, NewestEventsDeletedWithTheirSealAreCaughtByTheKeptHead) {
  build();
  // The hex form is what the report prints, while Verify takes the raw bytes, hence the decoding
  // below.
  const std::string head = encoding::HexEncode((*Store(pool()).Last({}))->Hash);
  const auto kept = *encoding::HexDecode(head);
  // The events go first, because their range is read from the seal that the second statement
  // deletes.
  sql("DELETE FROM auth_events WHERE id >= (SELECT first_id FROM audit_seals ORDER BY last_id DESC LIMIT 1); "
      "DELETE FROM audit_seals WHERE id = (SELECT id FROM audit_seals ORDER BY last_id DESC LIMIT 1)");
  EXPECT_TRUE(check().OK);  // nothing inside the trail shows it
  const auto r = check(kept);
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Problem.find("seal " + head + " missing: the trail ends at seal"), std::string::npos)
      << r.Problem;
}

TEST_F(SealTest, LateCommitIsReportedBelowTheSeal) {
  auto s = sealer();
  signIns(1, 2);
  // A connection of its own keeps this transaction open while other writers commit through the
  // pool.
  PGconn* late = PQconnectdb(dsn().c_str());
  ASSERT_EQ(PQstatus(late), CONNECTION_OK);
  PQclear(PQexec(late, "BEGIN"));
  // Takes id 3, after the two sign-ins above. The next two take 4 and 5, so the seal runs up to 5
  // but lists only 1, 2, 4 and 5.
  PQclear(PQexec(late, "INSERT INTO auth_events (type, ok, detail) VALUES ('login_finish', true, 'late')"));
  signIns(1, 2);
  ASSERT_TRUE(s->Tick({}));
  // Event 3 is still uncommitted and cannot be seen, so the trail looks whole.
  EXPECT_TRUE(check().OK);
  PQclear(PQexec(late, "COMMIT"));
  PQfinish(late);
  const auto r = check();
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Problem.find("unsealed event 3 below seal 1"), std::string::npos) << r.Problem;
}

TEST_F(SealTest, SealsOnlyIdsTakenLongEnoughAgo) {
  auto s = sealer(1h);
  signIns(1, 3);
  ASSERT_TRUE(s->Tick({}));
  // The round has only just seen position 3, which is not an hour old, so there is no bound and
  // nothing is sealed.
  EXPECT_EQ(one("SELECT count(*) FROM audit_seals"), "0");
  EXPECT_EQ(s->Unsealed(), 3);
  // The key is made by the first round that holds the lock, events or not.
  EXPECT_EQ(one("SELECT count(*) FROM audit_keys"), "1");

  // Once the wait has passed, a round seals what had been taken by the round before it, not
  // what was taken since.
  auto quick = sealer(300ms);
  // Remembers that ids up to 3 are taken. The second round comes more than 300 ms later, when that
  // position is old enough to be the bound, while position 5, seen only in that round, is not. Ids
  // 4 and 5 therefore stay unsealed.
  ASSERT_TRUE(quick->Tick({}));
  signIns(1, 2);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(quick->Tick({}));
  EXPECT_EQ(one("SELECT last_id FROM audit_seals"), "3");
  EXPECT_EQ(quick->Unsealed(), 2);
}

TEST_F(SealTest, PurgeKeepsTheBoundarySealAndTheTrailVerifies) {
  auto s = sealer();
  signIns(2, 5);
  ASSERT_TRUE(s->Tick({}));
  // Makes the first ten events older than the one second given to Purge, while the next ten are
  // still younger.
  std::this_thread::sleep_for(2200ms);
  signIns(2, 5);
  ASSERT_TRUE(s->Tick({}));
  auto purged = audit::Purge(pool(), {}, 1s, false);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 10);
  // The first seal stays although its events are gone.
  EXPECT_EQ(one("SELECT count(*) FROM audit_seals"), "2");
  auto r = check();
  EXPECT_TRUE(r.OK) << r.Problem;
  EXPECT_EQ(r.Events, 10);
  // Only whole seals go: none is old enough now.
  EXPECT_EQ(*audit::Purge(pool(), {}, 1s, false), 0);
  // Event 15 belongs to the second seal, whose events were kept, so losing it must still show
  // after a purge.
  sql("DELETE FROM auth_events WHERE id = 15");
  r = check();
  EXPECT_NE(r.Problem.find("event 15 missing"), std::string::npos) << r.Problem;
}

TEST_F(SealTest, CheckSinceStartsAtTheSealBefore) {
  auto s = sealer();
  signIns(1, 5);
  ASSERT_TRUE(s->Tick({}));
  signIns(1, 5);
  ASSERT_TRUE(s->Tick({}));
  sql("UPDATE auth_events SET detail = 'x' WHERE id = 2");
  EXPECT_FALSE(check().OK);
  // The seals end at 5 and 10. The last one ending before id 7 ends at 5, so events are loaded
  // from 6 on and the changed event 2 is not among them. That leaves five events to check.
  const auto r = check(std::nullopt, Since{.ID = 7});
  EXPECT_TRUE(r.OK) << r.Problem;
  EXPECT_EQ(r.Events, 5);
}

TEST_F(SealTest, ExportVerifiesOfflineAndNoChangedByteGoesUnnoticed) {
  auto s = sealer();
  signIns(1, 3);
  ASSERT_TRUE(s->Tick({}));
  signIns(1, 2);
  ASSERT_TRUE(s->Tick({}));
  signIns(1, 1);  // not sealed yet
  auto trail = Load(Store(pool()), {}, {});
  ASSERT_TRUE(trail);
  std::string text;
  std::size_t e = 0;
  for (const auto& seal : trail->Seals) {
    text += Line(seal);
    // The index runs on across seals, so each event is written once, under the first seal whose
    // last id reaches it.
    for (; e < trail->Events.size() && trail->Events[e].ID <= seal.LastID; ++e) text += Line(trail->Events[e]);
  }
  for (; e < trail->Events.size(); ++e) text += Line(trail->Events[e]);
  const auto pub = *Store(pool()).PublicKey({});
  auto read = Read(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Events, trail->Events);
  const auto r = Verify(pub, read->Seals, read->Events, std::nullopt);
  EXPECT_TRUE(r.OK) << r.Problem;
  EXPECT_EQ(r.Unsealed, 1);
  std::vector<std::size_t> unnoticed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // Flipping the lowest bit turns 0 into 1 and b into c, so much of the changed text still looks
    // well formed and cannot be told by its syntax alone.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    // A change counts as noticed if reading fails or verification does. The last event line is the
    // single unsealed event, so bytes from its start on are left out.
    auto t = Read(changed);
    // The unsealed tail is not covered by any seal, so only its being well-formed is checked.
    if (t && Verify(pub, t->Seals, t->Events, std::nullopt).OK && i < text.rfind("{\"event\""))
      unnoticed.push_back(i);
  }
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(unnoticed.empty()) << "first unnoticed byte " << unnoticed.front() << " of " << text;
}

}  // namespace
}  // namespace kivaro::seal
