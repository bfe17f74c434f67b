// kivaro audit (verify, head, key, export); kivaro purge
#include <charconv>
#include <fstream>
#include <sstream>

#include "audit/trail.hpp"
#include "cli/commands.hpp"
#include "common/encoding.hpp"
#include "invite/store.hpp"
#include "seal/export.hpp"
#include "seal/store.hpp"
#include "seal/verify.hpp"
#include "session/store.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// Option values that CLI11 fills while parsing and listAudit reads afterwards. An empty string
// means the option was not given and leaves that filter unset; limit stays 50 unless --limit
// replaces it.
struct AuditArgs {
  std::string email, type, since;
  std::int64_t limit = 50;
};

int listAudit(const Output& io, const AuditArgs& a) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  audit::Filter f;
  f.Limit = a.limit;
  if (!a.type.empty()) f.Type = a.type;
  // The age becomes an absolute time: with 24h the cutoff is this moment yesterday.
  if (!a.since.empty()) f.Since = timefmt::Now() - *ParseAge(a.since);
  if (!a.email.empty()) {
    auto u = user::NewStore(**pool).GetByEmail(ctx, user::NormalizeEmail(a.email));
    // A missing account is told apart from other failures, so that a mistyped address is answered
    // with the normalized spelling that was looked up, while a database error keeps its own text.
    if (!u && u.error().is(user::ErrNotFound))
      return io.Failed("no account with this address: " + user::NormalizeEmail(a.email));
    if (!u) return io.Failed(u.error().message());
    f.UserID = u->ID;
  }
  auto events = audit::List(**pool, ctx, f);
  if (!events) return io.Failed(events.error().message());
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  // One pass builds both shapes that io.Done is given. An absent email, or a user ID of 0, is null
  // in the JSON; the table shows "-" for an empty email or address and leaves out the IDs and the
  // user agent.
  for (const auto& e : *events) {
    arr.push_back(json::object{{"created_at", WhenJSON(e.CreatedAt)},
                               {"detail", e.Detail},
                               {"email", e.Email.empty() ? json::value(nullptr) : json::value(e.Email)},
                               {"id", e.ID},
                               {"ip", e.IP},
                               {"ok", e.OK},
                               {"type", e.Type},
                               {"user_agent", e.UserAgent},
                               {"user_id", e.UserID == 0 ? json::value(nullptr) : json::value(e.UserID)}});
    rows.push_back({When(e.CreatedAt), e.Type, e.OK ? "ok" : "failed",
                    e.Email.empty() ? "-" : e.Email, e.IP.empty() ? "-" : e.IP, e.Detail});
  }
  return io.Done(json::object{{"events", arr}},
                 Table({"when", "type", "result", "email", "address", "detail"}, rows));
}

// One instance serves both verify and export. Export reads only since; verify reads the other
// three as well. Empty again means not given.
struct SealArgs {
  std::string since, expect, file, key;
};

// --since: an event id, or an age such as 24h.
Result<seal::Since> since(std::string_view v) {
  seal::Since out;
  // No option: the result goes back with neither ID nor At assigned.
  if (v.empty()) return out;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  // The whole text has to be a positive number to count as an id. "1200" sets ID; "24h" yields 24
  // but stops at the h, so end falls short and the text goes on to ParseAge. Zero, negative
  // numbers and numbers too large for 64 bits take that path too.
  if (ec == std::errc() && end == v.data() + v.size() && id > 0) {
    out.ID = id;
    return out;
  }
  const auto age = ParseAge(v);
  if (!age) return Fail("--since: expected an event id or an age such as 7d");
  out.At = timefmt::Now() - *age;
  return out;
}

// The common loading step of verify and export. The option is parsed before the store is asked, so
// a malformed --since comes back as an error without a query.
Result<seal::Trail> loadTrail(const postgres::Pool& pool, const Context& ctx, const SealArgs& a) {
  auto from = since(a.since);
  if (!from) return std::unexpected(from.error());
  return seal::Load(seal::Store(pool), ctx, *from);
}

// Decodes the options first, so a malformed hash or key fails before a file or the database is
// opened. Then one of two sources fills trail and, if need be, key, and a single Verify call
// judges both kinds the same way. --since takes part only when the trail comes from the database.
int verifyTrail(const Output& io, const SealArgs& a) {
  std::optional<std::string> expect;
  if (!a.expect.empty()) {
    expect = encoding::HexDecode(a.expect);
    // The length is checked on the decoded bytes, not on the hex text, which is twice as long.
    // Without --expect the optional stays empty and is handed to Verify like that.
    if (!expect || expect->size() != seal::HashBytes) return io.Failed("--expect: not a seal hash");
  }
  std::optional<std::string> key;
  if (!a.key.empty()) {
    key = encoding::Base64Decode(a.key);
    if (!key || key->size() != seal::PublicKeyBytes) return io.Failed("--key: not an audit key");
  }
  seal::Trail trail;
  if (!a.file.empty()) {
    // This branch opens no database, so there is no stored public key to fall back on.
    if (!key) return io.Failed("--file needs --key: the public key printed by kivaro audit key");
    std::ifstream in(a.file, std::ios::binary);
    if (!in) return io.Failed("cannot read " + a.file);
    std::stringstream text;
    text << in.rdbuf();
    auto read = seal::Read(text.str());
    if (!read) return io.Failed(read.error().message());
    trail = std::move(*read);
  } else {
    auto pool = OpenDatabase(true);
    if (!pool) return io.Failed(pool.error().message());
    const auto ctx = Context::WithTimeout(kCommandTimeout);
    auto loaded = loadTrail(**pool, ctx, a);
    if (!loaded) return io.Failed(loaded.error().message());
    trail = std::move(*loaded);
    // A key given with --key takes precedence, and the stored one is then not read at all.
    if (!key) {
      auto stored = seal::Store(**pool).PublicKey(ctx);
      if (!stored) return io.Failed(stored.error().message());
      key = std::move(*stored);
    }
  }
  // key holds a value on both paths: the file branch has returned without one, and the database
  // branch has fetched the stored one.
  const auto r = seal::Verify(*key, trail.Seals, trail.Events, expect);
  if (!r.OK) return io.Failed(r.Problem);
  return io.Done(json::object{{"events", r.Events}, {"ok", true}, {"seals", r.Seals},
                              {"unsealed", r.Unsealed}},
                 "ok: " + std::to_string(r.Events) + " events, " + std::to_string(r.Seals) +
                     " seals\n");
}

int head(const Output& io) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto last = seal::Store(**pool).Last(Context::WithTimeout(kCommandTimeout));
  if (!last) return io.Failed(last.error().message());
  // There are two layers here: the outer result fails when the query does, the inner value is
  // empty when nothing has been sealed. Both end in Failed, with different messages.
  if (!*last) return io.Failed("no seal yet");
  const auto& s = **last;
  const auto hash = encoding::HexEncode(s.Hash), sig = encoding::Base64Encode(s.Signature);
  // The table joins the first and last event id into one column, such as "101-150", while the JSON
  // keeps them as separate numbers. The hash is hex, the form that verify --expect decodes.
  return io.Done(json::object{{"events", s.Events}, {"first_id", s.FirstID}, {"hash", hash},
                              {"last_id", s.LastID}, {"seal", s.ID},
                              {"sealed_at", WhenJSON(s.SealedAt)}, {"signature", sig}},
                 Table({"seal", "events", "sealed", "hash", "signature"},
                       {{std::to_string(s.ID),
                         std::to_string(s.FirstID) + "-" + std::to_string(s.LastID),
                         When(s.SealedAt), hash, sig}}));
}

int key(const Output& io) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto pub = seal::Store(**pool).PublicKey(Context::WithTimeout(kCommandTimeout));
  if (!pub) return io.Failed(pub.error().message());
  // Base64 is what verify --key decodes, so the printed text can be passed back as it is. The
  // plain output is the key and a newline with no heading.
  const auto text = encoding::Base64Encode(*pub);
  return io.Done(json::object{{"public_key", text}}, text + "\n");
}

int exportTrail(const Output& io, const SealArgs& a) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  // The trail is loaded completely before the first byte is written, so a failed load leaves no
  // partial export behind.
  auto trail = loadTrail(**pool, Context::WithTimeout(kCommandTimeout), a);
  if (!trail) return io.Failed(trail.error().message());
  seal::Write(io.out, *trail);
  // Buffered output may not have reached its destination yet. Flushing brings a late write error,
  // such as a full disk, into the stream's state before the next line turns that state into the
  // exit status.
  io.out.flush();
  return io.out ? 0 : io.Failed("export: write failed");
}

// The defaults are written as ages in the same notation a user types, so ParseAge handles both
// alike.
struct PurgeArgs {
  std::string sessions = "30d", invites = "30d", audit = "365d";
  bool dryRun = false;
};

// Runs three purges in a row under one context, so they share a single timeout. The first failure
// ends the command, and the purges after it are not attempted. dryRun is passed to each of them,
// and the counts they return are reported either way.
int purge(const Output& io, const PurgeArgs& a) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  auto sessions = session::NewStore(**pool).Purge(ctx, *ParseAge(a.sessions), a.dryRun);
  if (!sessions) return io.Failed(sessions.error().message());
  auto invites = invite::NewStore(**pool).Purge(ctx, *ParseAge(a.invites), a.dryRun);
  if (!invites) return io.Failed(invites.error().message());
  auto events = audit::Purge(**pool, ctx, *ParseAge(a.audit), a.dryRun);
  if (!events) return io.Failed(events.error().message());
  // The verb doubles as the heading of the table's first column, which is how the plain output
  // tells a dry run from a real one.
  const std::string verb = a.dryRun ? "would delete" : "deleted";
  return io.Done(json::object{{"audit_events", *events}, {"dry_run", a.dryRun},
                              {"invites", *invites}, {"sessions", *sessions}},
                 Table({verb, "count"}, {{"sessions", std::to_string(*sessions)},
                                         {"invites", std::to_string(*invites)},
                                         {"audit events", std::to_string(*events)}}));
}

}  // namespace

// CLI11 keeps references to the option fields and runs the callbacks during parsing, after this
// function has returned. The argument structs are therefore shared pointers that the callbacks
// hold, while io and status are captured by reference and must outlive the parse.
void AddTrailCommands(CLI::App& app, Output& io, int& status) {
  auto aa = std::make_shared<AuditArgs>();
  auto* a = app.add_subcommand("audit", "The audit trail, newest first");
  a->add_option("--email", aa->email, "Only this account's events");
  a->add_option("--type", aa->type, "Only events of this type (login_finish, register_begin, ...)");
  AddAgeOption(a, "--since", aa->since, "Only events this recent (24h, 7d, ...)");
  a->add_option("--limit", aa->limit, "At most this many events")->check(CLI::Range(1, 100000))
      ->capture_default_str();
  AddJSONFlag(a, io);
  // Listing when no further command is named.
  a->require_subcommand(0, 1);
  // CLI11 runs this callback for "audit verify" and the like as well. get_subcommands() lists
  // those named on the command line, not those defined, so the check keeps a listing from running
  // too and overwriting status.
  a->callback([&io, &status, aa, a] {
    if (a->get_subcommands().empty()) status = listAudit(io, *aa);
  });

  // verify and export can bind --since to the same object because at most one subcommand of audit
  // is accepted per run.
  auto sa = std::make_shared<SealArgs>();
  auto* v = a->add_subcommand("verify", "Check the audit trail against its seals");
  v->add_option("--since", sa->since, "Start at this event id or age (24h, 7d, ...)");
  v->add_option("--expect", sa->expect, "A seal hash kept elsewhere (kivaro audit head) that must be there");
  v->add_option("--file", sa->file, "Check an export (kivaro audit export) instead of the database");
  v->add_option("--key", sa->key, "The public key (kivaro audit key); needed with --file");
  AddJSONFlag(v, io);
  v->callback([&io, &status, sa] { status = verifyTrail(io, *sa); });
  auto* h = a->add_subcommand("head", "The last seal, to keep elsewhere");
  AddJSONFlag(h, io);
  h->callback([&io, &status] { status = head(io); });
  auto* k = a->add_subcommand("key", "The public key seals are checked with");
  AddJSONFlag(k, io);
  k->callback([&io, &status] { status = key(io); });
  // No JSON flag is added here: the output is JSON Lines in any case, written straight to io.out
  // instead of through io.Done.
  auto* x = a->add_subcommand("export", "The events and seals as JSON Lines, to check elsewhere");
  x->add_option("--since", sa->since, "Start at this event id or age (24h, 7d, ...)");
  x->callback([&io, &status, sa] { status = exportTrail(io, *sa); });

  auto pa = std::make_shared<PurgeArgs>();
  auto* p = app.add_subcommand(
      "purge", "Delete expired or revoked sessions, used or expired invitations, old audit events");
  AddAgeOption(p, "--sessions-older-than", pa->sessions, "Sessions expired or revoked this long ago");
  AddAgeOption(p, "--invites-older-than", pa->invites, "Invitations used or expired this long ago");
  AddAgeOption(p, "--audit-older-than", pa->audit, "Audit events this old");
  p->add_flag("--dry-run", pa->dryRun, "Only count what would be deleted");
  AddJSONFlag(p, io);
  p->callback([&io, &status, pa] { status = purge(io, *pa); });
}

}  // namespace kivaro::cli
