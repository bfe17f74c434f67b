// kivaro user list | show | enable | disable | unlock (recover: in invite.cpp); role grant | revoke | list;
// session list | revoke
#include "audit/trail.hpp"
#include "cli/commands.hpp"
#include "common/encoding.hpp"
#include "common/quote.hpp"
#include "config/config.hpp"
#include "invite/store.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// Upper limit on the audit events that show asks for; older ones do not appear there.
constexpr std::int64_t kRecentEvents = 10;

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.push_back(json::value(s));
  return a;
}

// Table form of a list: two roles a and b give "a,b", and an empty list gives "-" so the cell is
// not blank.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "-" : out;
}

// Shared by listUsers, which puts one of these per account in its array, and by show, which adds
// further members to the same object. A change here alters the JSON of both commands.
json::object accountJSON(const user::Store::Account& a) {
  return {{"created_at", WhenJSON(a.CreatedAt)}, {"email", a.user.Email},
          {"id", a.user.ID},                     {"last_login_at", WhenJSON(a.LastLoginAt)},
          {"roles", strings(a.Roles)},           {"status", a.user.Status},
          {"username", a.user.Username}};
}

// Session ids are never printed: the id is half of a bearer credential.
json::object sessionJSON(const session::Session& s) {
  return {{"created_at", WhenJSON(s.CreatedAt)}, {"expires_at", WhenJSON(s.ExpiresAt)},
          {"ip", s.IP}, {"user_agent", s.UserAgent}};
}

// The cells must stay in the order of the headings "created", "expires", "address", "browser",
// which show and listSessions each spell out for themselves. A missing address or browser becomes
// "-" here, while sessionJSON passes the empty string on.
std::vector<std::string> sessionRow(const session::Session& s) {
  return {When(s.CreatedAt), When(s.ExpiresAt), s.IP.empty() ? "-" : s.IP,
          s.UserAgent.empty() ? "-" : s.UserAgent};
}

// Whether an authenticator app is set up; reading the flag needs no key.
Result<bool> totpVerified(const postgres::Pool& pool, const Context& ctx, std::int64_t userID) {
  auto v = totp::Store(pool, "").HasVerified(ctx, userID);
  // No stored app is an ordinary answer, so it becomes false; every other error goes back to the
  // caller, who must not take a failed read for "not set up".
  if (!v && v.error().is(totp::ErrNotFound)) return false;
  return v;
}

// Wrong codes in a row and whether they lock code sign-in now; none without an app.
struct CodeLock {
  std::int64_t failures = 0;
  bool locked = false;
};
Result<CodeLock> codeLock(const postgres::Pool& pool, const Context& ctx, std::int64_t userID) {
  auto n = totp::Store(pool, "").Failures(ctx, userID);
  if (!n && n.error().is(totp::ErrNotFound)) return CodeLock{};
  if (!n) return std::unexpected(n.error());
  // The lock is worked out from the count and the configured limit at the moment of asking. The
  // comparison includes the limit itself: with a limit of 5, four wrong codes leave sign-in open
  // and the fifth locks it.
  return CodeLock{.failures = *n, .locked = *n >= config::Read().TOTPMaxFailures};
}

// The account named on the command line, or the message that says why there is none.
struct Named {
  // Handed on with the account so that the command can build its other stores on the pool already
  // opened for the lookup.
  std::shared_ptr<postgres::Pool> pool;
  user::Store::Account account;
};
// First step of every command here that takes an e-mail address. A missing account becomes a
// readable message with the address in its normalized form, while database errors pass through
// unchanged. The lookup runs under a time limit of its own; callers start a new one for the work
// that follows.
Result<Named> named(const std::string& email) {
  auto pool = OpenDatabase(true);
  if (!pool) return std::unexpected(pool.error());
  auto a = user::NewStore(**pool).GetAccountByEmail(Context::WithTimeout(kCommandTimeout), email);
  if (!a && a.error().is(user::ErrNotFound))
    return Fail("no account with this address: " + user::NormalizeEmail(email));
  if (!a) return std::unexpected(a.error());
  return Named{*pool, std::move(*a)};
}

// The JSON array and the table rows are filled in the same loop, so both list the accounts in the
// order the store returned them. The cells of a row must match the headings given to Table.
// Without --status the filter arrives as an empty string and is passed to the store as it is.
int listUsers(const Output& io, const std::string& status) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto accounts = user::NewStore(**pool).ListAccounts(Context::WithTimeout(kCommandTimeout), status);
  if (!accounts) return io.Failed(accounts.error().message());
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : *accounts) {
    arr.push_back(accountJSON(a));
    rows.push_back({std::to_string(a.user.ID), a.user.Email, a.user.Username, a.user.Status,
                    joined(a.Roles), When(a.CreatedAt), When(a.LastLoginAt)});
  }
  return io.Done(json::object{{"users", arr}},
                 Table({"id", "email", "username", "status", "roles", "created", "last sign-in"}, rows));
}

// Reads everything before building any output, so a failure at any step ends in an error message
// and not in a half-complete report.
int show(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  // One context serves all the reads below, so they share a single time limit instead of getting a
  // full one each.
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  // A reference into n, which therefore has to stay alive and unmoved until the output is built.
  const auto& a = n->account;
  auto passkeys = user::NewStore(*n->pool).ListPasskeys(ctx, a.user.ID);
  if (!passkeys) return io.Failed(passkeys.error().message());
  auto totp = totpVerified(*n->pool, ctx, a.user.ID);
  if (!totp) return io.Failed(totp.error().message());
  auto lock = codeLock(*n->pool, ctx, a.user.ID);
  if (!lock) return io.Failed(lock.error().message());
  auto sessions = session::NewStore(*n->pool).ListLive(ctx, a.user.ID);
  if (!sessions) return io.Failed(sessions.error().message());
  audit::Filter f;
  f.UserID = a.user.ID;
  f.Limit = kRecentEvents;
  auto events = audit::List(*n->pool, ctx, f);
  if (!events) return io.Failed(events.error().message());

  json::object out = accountJSON(a);
  json::array pk, ss, ev;
  std::vector<std::vector<std::string>> pkRows, ssRows, evRows;
  for (const auto& p : *passkeys) {
    // Passkey IDs are raw bytes, so they are encoded as base64url before either output uses them.
    const auto id = encoding::Base64URLEncode(p.ID);
    // A passkey without a name is null in the JSON, which keeps it apart from one that is really
    // called "-", the mark the table uses.
    pk.push_back(json::object{{"created_at", WhenJSON(p.CreatedAt)}, {"id", id},
                              {"last_used_at", WhenJSON(p.LastUsedAt)},
                              {"name", p.Name ? json::value(*p.Name) : json::value(nullptr)}});
    pkRows.push_back({p.Name.value_or("-"), id, When(p.CreatedAt), When(p.LastUsedAt)});
  }
  for (const auto& s : *sessions) {
    ss.push_back(sessionJSON(s));
    ssRows.push_back(sessionRow(s));
  }
  for (const auto& e : *events) {
    ev.push_back(json::object{{"created_at", WhenJSON(e.CreatedAt)}, {"detail", e.Detail},
                              {"ip", e.IP}, {"ok", e.OK}, {"type", e.Type}});
    evRows.push_back({When(e.CreatedAt), e.Type, e.OK ? "ok" : "failed", e.Detail, e.IP});
  }
  // Added to the object accountJSON made, so the account's own members stay at the top level
  // beside these lists.
  out["audit"] = ev;
  out["passkeys"] = pk;
  out["sessions"] = ss;
  out["totp"] = json::object{
      {"locked", lock->locked}, {"verified", *totp}, {"wrong_codes", lock->failures}};
  // The lock note does not depend on the app being verified, so "none; code sign-in locked after 5
  // wrong codes in a row (kivaro user unlock)" can appear for an app whose setup was not finished.
  const std::string authenticator =
      std::string(*totp ? "verified" : "none") +
      (lock->locked ? "; code sign-in locked after " + std::to_string(lock->failures) +
                          " wrong codes in a row (kivaro user unlock)"
                    : "");
  // Escaped as the tables are: rows stored before addresses were checked may hold anything.
  std::string text = "email:          " + quote::Visible(a.user.Email) +
                     "\nusername:       " + quote::Visible(a.user.Username) +
                     "\nstatus:         " + a.user.Status + "\nroles:          " + joined(a.Roles) +
                     "\ncreated:        " + When(a.CreatedAt) + "\nlast sign-in:   " +
                     When(a.LastLoginAt) + "\nauthenticator:  " + authenticator +
                     "\n\npasskeys (" + std::to_string(pkRows.size()) + ")\n" +
                     Table({"name", "id", "created", "last used"}, pkRows) + "\nlive sessions (" +
                     std::to_string(ssRows.size()) + ")\n" +
                     Table({"created", "expires", "address", "browser"}, ssRows) +
                     "\nrecent events\n" + Table({"when", "type", "result", "detail", "address"}, evRows);
  return io.Done(out, text);
}

// Makes three writes in turn: status, sessions, invitations. A later failure does not undo the
// earlier ones, which is why those messages say that the account is already disabled. The current
// status is not checked first, so a second run goes through all three steps again and can finish
// what the first one left.
int disable(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  // Status first: a session revoked before it could otherwise be replaced by a sign-in that
  // slipped in between.
  if (auto ok = user::NewStore(*n->pool).SetStatus(ctx, n->account.user.ID, user::StatusDisabled); !ok)
    return io.Failed(ok.error().message());
  auto revoked = session::NewStore(*n->pool).RevokeAll(ctx, n->account.user.ID);
  if (!revoked) return io.Failed(revoked.error().message() + " (the account is disabled; run again)");
  // An invitation still open for the address would let its holder keep enrolling into the
  // account (a pending one is continued from its invitation).
  auto invites = invite::NewStore(*n->pool).RevokeForEmail(ctx, n->account.user.Email);
  if (!invites) return io.Failed(invites.error().message() + " (the account is disabled; run again)");
  return io.Done(json::object{{"email", n->account.user.Email}, {"revoked_invites", *invites},
                              {"revoked_sessions", *revoked}, {"status", user::StatusDisabled}},
                 "disabled " + n->account.user.Email + "; revoked " + std::to_string(*revoked) +
                     " live session(s) and " + std::to_string(*invites) + " open invitation(s)\n");
}

// Changes the status and nothing else: sessions and invitations that disable revoked are not
// brought back, so the person has to sign in or be invited again.
int enable(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  const auto& u = n->account.user;
  // A pending or active account is left as it is and reported as a success. Without this check the
  // command could move a pending account to active as a side effect.
  if (u.Status != user::StatusDisabled)
    return io.Done(json::object{{"email", u.Email}, {"status", u.Status}},
                   u.Email + " is not disabled (status " + u.Status + "); nothing changed\n");
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  // Back to where it stood: an account that never finished enrolling is pending again, not
  // active without a way to sign in.
  auto passkeys = user::NewStore(*n->pool).CountCredentials(ctx, u.ID);
  if (!passkeys) return io.Failed(passkeys.error().message());
  auto totp = totpVerified(*n->pool, ctx, u.ID);
  if (!totp) return io.Failed(totp.error().message());
  // Either way of signing in is enough: no passkeys but a verified app gives active, one passkey
  // without an app gives active, and neither gives pending. An app that was set up but not
  // verified does not count.
  const std::string_view status = (*passkeys > 0 || *totp) ? user::StatusActive : user::StatusPending;
  if (auto ok = user::NewStore(*n->pool).SetStatus(ctx, u.ID, status); !ok)
    return io.Failed(ok.error().message());
  return io.Done(json::object{{"email", u.Email}, {"status", status}},
                 "enabled " + u.Email + " (status " + std::string(status) + ")\n");
}

// Clears the count of wrong codes, which is what codeLock compares with the limit, and leaves the
// account's status alone; a disabled account stays disabled. Having nothing to clear is still a
// success, with "changed" false in the JSON.
int unlock(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  const auto& u = n->account.user;
  auto cleared = totp::Store(*n->pool, "").ResetFailures(Context::WithTimeout(kCommandTimeout), u.ID);
  if (!cleared) return io.Failed(cleared.error().message());
  return io.Done(json::object{{"changed", *cleared}, {"email", u.Email}},
                 *cleared ? "unlocked code sign-in of " + u.Email + "; wrong codes count from zero\n"
                          : u.Email + " has no wrong codes counted; nothing changed\n");
}

// Serves both role grant and role revoke, with the flag choosing the store call and the wording.
// Repeating a command is harmless: granting a role already held, or revoking one not held,
// succeeds with "changed" false. A role name the store does not know is an error.
int changeRole(const Output& io, const std::string& email, const std::string& role, bool grant) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  const auto users = user::NewStore(*n->pool);
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  auto changed = grant ? users.GrantRole(ctx, n->account.user.ID, role)
                       : users.RevokeRole(ctx, n->account.user.ID, role);
  if (!changed && changed.error().is(user::ErrRoleNotFound)) return io.Failed("no role named " + role);
  if (!changed) return io.Failed(changed.error().message());
  const std::string& e = n->account.user.Email;
  // The "; nothing changed" suffix belongs to the unchanged branch alone, because + binds tighter
  // than ?:. The parentheses around the inner choices are needed for the same reason.
  std::string text = *changed ? (grant ? "granted " + role + " to " + e : "revoked " + role + " from " + e)
                              : (grant ? e + " already has " + role : e + " does not have " + role) +
                                    "; nothing changed";
  return io.Done(json::object{{"changed", *changed}, {"email", e}, {"role", role}}, text + "\n");
}

int listRoles(const Output& io) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto roles = user::NewStore(**pool).ListRoles(Context::WithTimeout(kCommandTimeout));
  if (!roles) return io.Failed(roles.error().message());
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : *roles) {
    // The member count stays a number in the JSON and becomes text only for the table.
    arr.push_back(json::object{{"members", r.Members}, {"name", r.Name}});
    rows.push_back({r.Name, std::to_string(r.Members)});
  }
  return io.Done(json::object{{"roles", arr}}, Table({"name", "members"}, rows));
}

// The account is looked up first, so a mistyped address gives an error and not an empty list that
// would look like "no sessions".
int listSessions(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  auto sessions = session::NewStore(*n->pool).ListLive(Context::WithTimeout(kCommandTimeout),
                                                       n->account.user.ID);
  if (!sessions) return io.Failed(sessions.error().message());
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : *sessions) {
    arr.push_back(sessionJSON(s));
    rows.push_back(sessionRow(s));
  }
  return io.Done(json::object{{"sessions", arr}},
                 Table({"created", "expires", "address", "browser"}, rows));
}

// Ends the sessions without touching the status, so an active account can sign in again straight
// away; disable is the command that also prevents that.
int revokeSessions(const Output& io, const std::string& email) {
  auto n = named(email);
  if (!n) return io.Failed(n.error().message());
  auto revoked = session::NewStore(*n->pool).RevokeAll(Context::WithTimeout(kCommandTimeout),
                                                       n->account.user.ID);
  if (!revoked) return io.Failed(revoked.error().message());
  return io.Done(json::object{{"email", n->account.user.Email}, {"revoked", *revoked}},
                 "revoked " + std::to_string(*revoked) + " live session(s) of " +
                     n->account.user.Email + "\n");
}

}  // namespace

// Registers the user, role and session commands on the app. Nothing runs here: each callback fires
// later, when the command line is parsed, and stores the command's exit code in status. Since io
// and status are captured by reference, both must outlive that parse.
void AddAccountCommands(CLI::App& app, Output& io, int& status) {
  // The options below write into these strings after this function has returned, so they live on
  // the heap, and the callbacks hold copies of the pointers to keep them alive. Several
  // subcommands share one string, which works as long as a command line names just one of them.
  auto email = std::make_shared<std::string>();
  auto role = std::make_shared<std::string>();
  auto filter = std::make_shared<std::string>();

  auto* user = app.add_subcommand("user", "Accounts");
  auto* ul = user->add_subcommand("list", "List accounts");
  // Other values are turned away while parsing, before listUsers opens the database.
  ul->add_option("--status", *filter, "Only accounts with this status")
      ->check(CLI::IsMember(std::vector<std::string>{std::string(user::StatusPending),
                                                     std::string(user::StatusActive),
                                                     std::string(user::StatusDisabled)}));
  AddJSONFlag(ul, io);
  ul->callback([&io, &status, filter] { status = listUsers(io, *filter); });
  // One row for each command that takes just an address. To fit in, a function needs exactly the
  // signature of run; one with more arguments, such as changeRole, is registered separately.
  struct ByEmail {
    const char* name;
    const char* help;
    int (*run)(const Output&, const std::string&);
  };
  for (const ByEmail& c : {ByEmail{"show", "Everything about one account", show},
                           ByEmail{"disable", "Refuse every sign-in and end its sessions now", disable},
                           ByEmail{"enable", "Undo disable", enable},
                           ByEmail{"unlock", "Let code sign-in go on after too many wrong codes",
                                   unlock}}) {
    auto* sub = user->add_subcommand(c.name, c.help);
    sub->add_option("EMAIL", *email, "The account's e-mail address")->required();
    AddJSONFlag(sub, io);
    // The function pointer is copied into the callback because c refers to a temporary list that
    // is gone once the loop ends.
    sub->callback([&io, &status, email, run = c.run] { status = run(io, *email); });
  }
  AddRecoverCommand(user, io, status);

  auto* roles = app.add_subcommand("role", "Roles (GET /whoami lists a person's roles)");
  for (const bool grant : {true, false}) {
    auto* sub = roles->add_subcommand(grant ? "grant" : "revoke",
                                      grant ? "Give an account a role" : "Take a role from an account");
    sub->add_option("EMAIL", *email, "The account's e-mail address")->required();
    sub->add_option("ROLE", *role, "The role's name")->required();
    AddJSONFlag(sub, io);
    // The loop variable grant is captured by value, so each of the two subcommands keeps its own
    // direction.
    sub->callback([&io, &status, email, role, grant] { status = changeRole(io, *email, *role, grant); });
  }
  auto* rl = roles->add_subcommand("list", "List roles and how many accounts hold each");
  AddJSONFlag(rl, io);
  rl->callback([&io, &status] { status = listRoles(io); });
  AddRoleCommands(roles, io, status);

  auto* sessions = app.add_subcommand("session", "Sign-in sessions");
  auto* sl = sessions->add_subcommand("list", "A person's live sessions");
  // The session commands take the address as a required --email option, unlike the user and role
  // commands, where it is positional.
  sl->add_option("--email", *email, "The account's e-mail address")->required();
  AddJSONFlag(sl, io);
  sl->callback([&io, &status, email] { status = listSessions(io, *email); });
  auto* sr = sessions->add_subcommand("revoke", "End all of a person's sessions now");
  sr->add_option("--email", *email, "The account's e-mail address")->required();
  AddJSONFlag(sr, io);
  sr->callback([&io, &status, email] { status = revokeSessions(io, *email); });
}

}  // namespace kivaro::cli
