// kivaro audit; kivaro purge
#include "audit/trail.hpp"
#include "cli/commands.hpp"
#include "invite/store.hpp"
#include "session/store.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// An empty string means the filter was not asked for; listAudit then leaves that field of the
// Filter untouched.
struct AuditArgs {
  std::string email, type, since;
  std::int64_t limit = 50;
};

// Builds a filter from the options, turning an address into an account id first, then renders each
// event twice. The JSON carries more than the table, which leaves out the ids and the user agent.
int listAudit(const Output& io, const AuditArgs& a) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  audit::Filter f;
  f.Limit = a.limit;
  if (!a.type.empty()) f.Type = a.type;
  // An age becomes the earliest instant wanted: "24h" is now minus 86400 seconds. An empty age has
  // to be skipped, since ParseAge returns nullopt for it and would be dereferenced.
  if (!a.since.empty()) f.Since = timefmt::Now() - *ParseAge(a.since);
  if (!a.email.empty()) {
    // An unknown address is an error and not an empty list, so a typing mistake is not taken for
    // an account without events.
    auto u = user::NewStore(**pool).GetByEmail(ctx, user::NormalizeEmail(a.email));
    if (!u && u.error().is(user::ErrNotFound))
      return io.Failed("no account with this address: " + user::NormalizeEmail(a.email));
    if (!u) return io.Failed(u.error().message());
    f.UserID = u->ID;
  }
  auto events = audit::List(**pool, ctx, f);
  if (!events) return io.Failed(events.error().message());
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : *events) {
    // A user id of 0 or an empty address stands for an event without an account, and becomes null
    // so that scripts need not know about 0.
    arr.push_back(json::object{{"created_at", WhenJSON(e.CreatedAt)},
                               {"detail", e.Detail},
                               {"email", e.Email.empty() ? json::value(nullptr) : json::value(e.Email)},
                               {"id", e.ID},
                               {"ip", e.IP},
                               {"ok", e.OK},
                               {"type", e.Type},
                               {"user_agent", e.UserAgent},
                               {"user_id", e.UserID == 0 ? json::value(nullptr) : json::value(e.UserID)}});
    // Absent addresses show as "-" to keep the columns readable. The detail comes last, where an
    // empty cell upsets nothing.
    rows.push_back({When(e.CreatedAt), e.Type, e.OK ? "ok" : "failed",
                    e.Email.empty() ? "-" : e.Email, e.IP.empty() ? "-" : e.IP, e.Detail});
  }
  return io.Done(json::object{{"events", arr}},
                 Table({"when", "type", "result", "email", "address", "detail"}, rows));
}

// These ages apply when an option is left out, so a plain purge keeps 30 days of ended sessions
// and invitations and 365 days of audit events.
struct PurgeArgs {
  std::string sessions = "30d", invites = "30d", audit = "365d";
  bool dryRun = false;
};

// Purges sessions, invitations and audit events in turn under one shared deadline. The first
// failure ends the command with only its error: later kinds are not attempted, and the counts of
// earlier ones are not reported.
int purge(const Output& io, const PurgeArgs& a) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  // The dry-run flag goes to each of the three Purge calls, so a new kind of record must pass it
  // on too or a dry run would delete.
  auto sessions = session::NewStore(**pool).Purge(ctx, *ParseAge(a.sessions), a.dryRun);
  if (!sessions) return io.Failed(sessions.error().message());
  auto invites = invite::NewStore(**pool).Purge(ctx, *ParseAge(a.invites), a.dryRun);
  if (!invites) return io.Failed(invites.error().message());
  auto events = audit::Purge(**pool, ctx, *ParseAge(a.audit), a.dryRun);
  if (!events) return io.Failed(events.error().message());
  const std::string verb = a.dryRun ? "would delete" : "deleted";
  // The verb serves as a column heading, which Table prints in capitals: "WOULD DELETE" or
  // "DELETED". JSON tells the two apart by `dry_run`.
  return io.Done(json::object{{"audit_events", *events}, {"dry_run", a.dryRun},
                              {"invites", *invites}, {"sessions", *sessions}},
                 Table({verb, "count"}, {{"sessions", std::to_string(*sessions)},
                                         {"invites", std::to_string(*invites)},
                                         {"audit events", std::to_string(*events)}}));
}

}  // namespace

void AddTrailCommands(CLI::App& app, Output& io, int& status) {
  auto aa = std::make_shared<AuditArgs>();
  auto* a = app.add_subcommand("audit", "The audit trail, newest first");
  a->add_option("--email", aa->email, "Only this account's events");
  a->add_option("--type", aa->type, "Only events of this type (login_finish, register_begin, ...)");
  AddAgeOption(a, "--since", aa->since, "Only events this recent (24h, 7d, ...)");
  // listAudit hands the limit on unchanged, so this range is what keeps out zero, negative and
  // huge values.
  a->add_option("--limit", aa->limit, "At most this many events")->check(CLI::Range(1, 100000))
      ->capture_default_str();
  AddJSONFlag(a, io);
  a->callback([&io, &status, aa] { status = listAudit(io, *aa); });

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
