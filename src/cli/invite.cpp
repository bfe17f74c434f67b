// kivaro invite create | list | revoke; kivaro user recover (a link like an invitation's)
#include <algorithm>

#include "cli/commands.hpp"
#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "config/config.hpp"
#include "invite/store.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// Hex doubles this: 32 random bytes become a token of 64 characters.
constexpr std::size_t kTokenBytes = 32;

// The parser writes the options here. `expires` keeps its default when the option is absent, and
// an empty `url` makes linkBase take the first allowed origin.
struct CreateArgs {
  std::string email, username, expires = "7d", url;
};

// Use is tested before expiry, so an invitation used on Monday that ran out on Friday still reads
// "used". The comparison is strict: at exactly ExpiresAt it is still "open".
std::string stateOf(const invite::Invite& inv, timefmt::Time now) {
  if (inv.ConsumedAt) return "used";
  if (now > inv.ExpiresAt) return "expired";
  return "open";
}

// `now` decides only the `state` field. It is a parameter so that list can judge its rows at one
// instant and revoke can choose a moment just past expiry.
json::object inviteJSON(const invite::Invite& inv, timefmt::Time now) {
  return {{"consumed_at", WhenJSON(inv.ConsumedAt)}, {"created_at", WhenJSON(inv.CreatedAt)},
          {"email", inv.Email},                      {"expires_at", WhenJSON(inv.ExpiresAt)},
          {"purpose", inv.Recovery ? "recover" : "register"},
          {"state", stateOf(inv, now)},              {"token", inv.Token},
          {"username", inv.Username}};
}

// Where links point: `url`, else the first allowed origin. A `url` outside the origins gets a
// warning: the ceremonies the link starts would be refused there.
Result<std::string> linkBase(const Output& io, const std::string& url) {
  const auto origins = config::Read().WebAuthnRPOrigins;
  // Trailing slashes are taken off both sides of the comparison below and off the result, because
  // store appends a path that begins with a slash.
  const auto bare = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (url.empty()) {
    if (origins.empty()) return Fail("no --url and no KIVARO_WEBAUTHN_RP_ORIGINS");
    return bare(origins.front());
  }
  // The person opens the link from an e-mail: any other scheme (javascript:, data:, file:) would
  // do something other than open the registration page.
  const std::string l = ascii::Lower(url);
  // `after` is where the host starts, 8 or 7, and 0 for any other scheme. Nothing after the
  // scheme, or a third slash in a row, means there is no host, so both are refused as well. The
  // lower-cased copy serves only this test; the link keeps the case that was typed.
  const std::size_t after = l.starts_with("https://") ? 8 : l.starts_with("http://") ? 7 : 0;
  if (after == 0 || l.size() == after || l[after] == '/')
    return Fail("--url must be an http:// or https:// address: " + url);
  std::string base = bare(url);
  // With no origins configured none_of is true, so the warning then shows empty parentheses. It
  // goes to standard error, which leaves standard output to the link or JSON, and the command
  // carries on.
  if (std::none_of(origins.begin(), origins.end(),
                   [&](const std::string& o) { return bare(o) == base; })) {
    std::string listed;
    for (const auto& o : origins) listed += (listed.empty() ? "" : ",") + o;
    io.err << "warning: " << base << " is not one of KIVARO_WEBAUTHN_RP_ORIGINS (" << listed
           << "); the link will not work there\n";
  }
  return base;
}

// Stores `inv` under a new token; the stored row and its link.
Result<std::pair<invite::Invite, std::string>> store(const postgres::Pool& pool,
                                                     const Context& ctx, invite::Invite inv,
                                                     std::string_view base) {
  auto bytes = crypto::RandomBytes(kTokenBytes);
  if (!bytes) return std::unexpected(bytes.error());
  inv.Token = encoding::HexEncode(*bytes);
  auto made = invite::NewStore(pool).Create(ctx, inv);
  if (!made) return std::unexpected(made.error());
  // Built from the row Create returned, and before that row is moved into the pair below. `base`
  // comes from linkBase without a final slash, and hex digits need no escaping in a query.
  std::string link = std::string(base) + "/register?token=" + made->Token;
  return std::pair{std::move(*made), std::move(link)};
}

// Address, name and link base are checked before a connection is opened, and the account lookups
// come before anything is stored.
int create(const Output& io, const CreateArgs& a) {
  // The rules registration applies, so that a bad address or name is refused now rather than
  // at the person's first click.
  const std::string email = user::NormalizeEmail(a.email);
  if (auto ok = user::ValidateEmail(email); !ok)
    return io.Failed(std::string(ok.error().message()) + ": " + a.email);
  if (auto ok = user::ValidateUsername(a.username); !ok)
    return io.Failed(std::string(ok.error().message()) + ": " + a.username);
  auto base = linkBase(io, a.url);
  if (!base) return io.Failed(base.error().message());

  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  const auto users = user::NewStore(**pool);
  // Here a found account is the failure and ErrNotFound the answer wanted. Any other error means
  // the lookup itself failed and must not be taken for a free address. The username lookup follows
  // the same pattern.
  if (auto u = users.GetByEmail(ctx, email); u)
    return io.Failed("an account with this address already exists: " + email);
  else if (!u.error().is(user::ErrNotFound))
    return io.Failed(u.error().message());
  if (auto u = users.GetByUsername(ctx, a.username); u)
    return io.Failed("the username is taken by another account: " + a.username);
  else if (!u.error().is(user::ErrNotFound))
    return io.Failed(u.error().message());

  invite::Invite inv;
  inv.Email = email;
  inv.Username = a.username;
  // ParseAge is dereferenced untested: AddAgeOption turns a malformed value into a usage error
  // before the callback runs, and the default in CreateArgs has to stay one that parses.
  inv.ExpiresAt = timefmt::Now() + *ParseAge(a.expires);
  auto made = store(**pool, ctx, std::move(inv), *base);
  if (!made) return io.Failed(made.error().message());
  const auto& [stored, link] = *made;
  json::object out = inviteJSON(stored, timefmt::Now());
  out["url"] = link;
  return io.Done(out, link + "\n" + "for " + stored.Username + " <" + stored.Email + ">, until " +
                          When(stored.ExpiresAt) + "\n");
}

struct RecoverArgs {
  std::string email, expires = "24h", url;
};

// A link through the registration page that adds one passkey or app to an existing account.
int recover(const Output& io, const RecoverArgs& a) {
  const std::string email = user::NormalizeEmail(a.email);
  auto base = linkBase(io, a.url);
  if (!base) return io.Failed(base.error().message());
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  auto u = user::NewStore(**pool).GetByEmail(ctx, email);
  if (!u && u.error().is(user::ErrNotFound)) return io.Failed("no account with this address: " + email);
  if (!u) return io.Failed(u.error().message());
  // A pending account still has its invitation to go on with; a recovery is for an account that
  // had its sign-in methods.
  if (u->Status != user::StatusActive && u->Status != user::StatusDisabled)
    return io.Failed(email + " has not finished registering (status " + u->Status +
                     "); send an invitation instead");
  invite::Invite inv;
  // The address and username come from the account found, not from the command line, so the link
  // carries them as stored.
  inv.Email = u->Email;
  inv.Username = u->Username;
  inv.ExpiresAt = timefmt::Now() + *ParseAge(a.expires);
  // This flag separates the row from an ordinary invitation: inviteJSON and list show its purpose
  // as "recover" instead of "register".
  inv.Recovery = true;
  auto made = store(**pool, ctx, std::move(inv), *base);
  if (!made) return io.Failed(made.error().message());
  const auto& [stored, link] = *made;
  json::object out = inviteJSON(stored, timefmt::Now());
  out["url"] = link;
  out["status"] = u->Status;
  std::string text = link + "\nrecovers " + stored.Username + " <" + stored.Email +
                     ">: adds one passkey or authenticator app and ends its sessions; until " +
                     When(stored.ExpiresAt) + "\n";
  // A disabled account is given its link all the same. The extra line tells the operator that
  // enabling it is a separate step; JSON readers have the `status` field for that.
  if (u->Status == user::StatusDisabled)
    text += "the account stays disabled until: kivaro user enable " + u->Email + "\n";
  return io.Done(out, text);
}

int list(const Output& io, bool all) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto invites = invite::NewStore(**pool).List(Context::WithTimeout(kCommandTimeout), all);
  if (!invites) return io.Failed(invites.error().message());
  const auto now = timefmt::Now();
  json::array arr;
  std::vector<std::vector<std::string>> rows;
  for (const auto& inv : *invites) {
    arr.push_back(inviteJSON(inv, now));
    // Table matches cells to headings by position, so these seven must keep the order of the
    // header below.
    rows.push_back({inv.Token, inv.Email, inv.Username, inv.Recovery ? "recover" : "register",
                    stateOf(inv, now), When(inv.CreatedAt), When(inv.ExpiresAt)});
  }
  return io.Done(json::object{{"invites", arr}},
                 Table({"token", "email", "username", "purpose", "state", "created", "expires"}, rows));
}

int revoke(const Output& io, const std::string& token) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto inv = invite::NewStore(**pool).Revoke(Context::WithTimeout(kCommandTimeout), token);
  if (!inv) {
    if (inv.error().is(invite::ErrNotFound)) return io.Failed("no invitation with this token");
    if (inv.error().is(invite::ErrConsumed)) return io.Failed("the invitation has been used already");
    if (inv.error().is(invite::ErrExpired)) return io.Failed("the invitation has expired already");
    return io.Failed(inv.error().message());
  }
  // stateOf calls an invitation expired only when `now` is later than ExpiresAt, so one
  // microsecond is added: an expiry of 12:00:00.000000 is judged at 12:00:00.000001 and prints
  // "expired".
  return io.Done(inviteJSON(*inv, inv->ExpiresAt + std::chrono::microseconds(1)),
                 "revoked the invitation for " + inv->Email + "\n");
}

}  // namespace

// CLI11 keeps references to the fields of `args` and fills them while parsing, after this function
// has returned. The callback's copy of the shared_ptr keeps them alive until then; `io` and
// `status` are held by reference and must outlive the parse.
void AddRecoverCommand(CLI::App* user, Output& io, int& status) {
  auto args = std::make_shared<RecoverArgs>();
  auto* r = user->add_subcommand(
      "recover", "Print a link that adds a new passkey or authenticator app to an account");
  r->add_option("EMAIL", args->email, "The account's e-mail address")->required();
  AddAgeOption(r, "--expires", args->expires, "How long the link works");
  r->add_option("--url", args->url,
                "Base of the link (default: the first of KIVARO_WEBAUTHN_RP_ORIGINS)");
  AddJSONFlag(r, io);
  r->callback([&io, &status, args] { status = recover(io, *args); });
}

void AddInviteCommands(CLI::App& app, Output& io, int& status) {
  auto* cmd = app.add_subcommand("invite", "Invitations to register");

  auto args = std::make_shared<CreateArgs>();
  auto* c = cmd->add_subcommand("create", "Invite someone and print the link to send them");
  c->add_option("--email", args->email, "Their e-mail address")->required();
  c->add_option("--username", args->username, "The username their account will have")->required();
  AddAgeOption(c, "--expires", args->expires, "How long the link works");
  c->add_option("--url", args->url,
                "Base of the link (default: the first of KIVARO_WEBAUTHN_RP_ORIGINS)");
  AddJSONFlag(c, io);
  c->callback([&io, &status, args] { status = create(io, *args); });

  // A lone value needs the same shared ownership as `args`: a local bool would be gone by the time
  // the parser writes to it.
  auto all = std::make_shared<bool>(false);
  auto* l = cmd->add_subcommand("list", "List invitations (the open ones unless --all)");
  l->add_flag("--all", *all, "Also used and expired ones");
  AddJSONFlag(l, io);
  l->callback([&io, &status, all] { status = list(io, *all); });

  auto token = std::make_shared<std::string>();
  auto* r = cmd->add_subcommand("revoke", "Make an open invitation expire now");
  r->add_option("TOKEN", *token, "The invitation's token")->required();
  AddJSONFlag(r, io);
  r->callback([&io, &status, token] { status = revoke(io, *token); });
}

}  // namespace kivaro::cli
