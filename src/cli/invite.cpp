// kivaro invite create | list | revoke
#include "cli/commands.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "config/config.hpp"
#include "invite/store.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

constexpr std::size_t kTokenBytes = 32;

struct CreateArgs {
  std::string email, username, expires = "7d", url;
};

std::string stateOf(const invite::Invite& inv, timefmt::Time now) {
  if (inv.ConsumedAt) return "used";
  if (now > inv.ExpiresAt) return "expired";
  return "open";
}

json::object inviteJSON(const invite::Invite& inv, timefmt::Time now) {
  return {{"consumed_at", WhenJSON(inv.ConsumedAt)}, {"created_at", WhenJSON(inv.CreatedAt)},
          {"email", inv.Email},                      {"expires_at", WhenJSON(inv.ExpiresAt)},
          {"state", stateOf(inv, now)},              {"token", inv.Token},
          {"username", inv.Username}};
}

int create(const Output& io, const CreateArgs& a) {
  // The rules registration applies, so that a bad address or name is refused now rather than
  // at the person's first click.
  const std::string email = user::NormalizeEmail(a.email);
  if (auto ok = user::ValidateEmail(email); !ok)
    return io.Failed(std::string(ok.error().message()) + ": " + a.email);
  if (auto ok = user::ValidateUsername(a.username); !ok)
    return io.Failed(std::string(ok.error().message()) + ": " + a.username);
  std::string base = a.url;
  if (base.empty()) {
    const auto cfg = config::Read();
    if (cfg.WebAuthnRPOrigins.empty()) return io.Failed("no --url and no KIVARO_WEBAUTHN_RP_ORIGINS");
    base = cfg.WebAuthnRPOrigins.front();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  const auto users = user::NewStore(**pool);
  if (auto u = users.GetByEmail(ctx, email); u)
    return io.Failed("an account with this address already exists: " + email);
  else if (!u.error().is(user::ErrNotFound))
    return io.Failed(u.error().message());
  if (auto u = users.GetByUsername(ctx, a.username); u)
    return io.Failed("the username is taken by another account: " + a.username);
  else if (!u.error().is(user::ErrNotFound))
    return io.Failed(u.error().message());

  auto bytes = crypto::RandomBytes(kTokenBytes);
  if (!bytes) return io.Failed(bytes.error().message());
  invite::Invite inv;
  inv.Token = encoding::HexEncode(*bytes);
  inv.Email = email;
  inv.Username = a.username;
  inv.ExpiresAt = timefmt::Now() + *ParseAge(a.expires);
  auto made = invite::NewStore(**pool).Create(ctx, inv);
  if (!made) return io.Failed(made.error().message());
  const std::string link = base + "/register?token=" + made->Token;
  json::object out = inviteJSON(*made, timefmt::Now());
  out["url"] = link;
  return io.Done(out, link + "\n" + "for " + made->Username + " <" + made->Email + ">, until " +
                          When(made->ExpiresAt) + "\n");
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
    rows.push_back({inv.Token, inv.Email, inv.Username, stateOf(inv, now), When(inv.CreatedAt),
                    When(inv.ExpiresAt)});
  }
  return io.Done(json::object{{"invites", arr}},
                 Table({"token", "email", "username", "state", "created", "expires"}, rows));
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
  return io.Done(inviteJSON(*inv, inv->ExpiresAt + std::chrono::microseconds(1)),
                 "revoked the invitation for " + inv->Email + "\n");
}

}  // namespace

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
