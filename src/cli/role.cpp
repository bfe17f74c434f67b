// kivaro role create | delete (grant, revoke and list: in account.cpp)
#include <algorithm>

#include "cli/commands.hpp"
#include "user/store.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// The refusal text in create spells this limit out as 1-64, so the two have to change together.
constexpr std::size_t kRoleNameMax = 64;
// Role names travel comma-separated in X-Auth-Roles and as ?role= in a proxy's configuration,
// so they keep to characters that need no quoting in either.
bool validRoleName(std::string_view name) {
  // The size is in bytes, which equals characters because only ASCII passes. Emptiness needs its
  // own test, since all_of is true for an empty range.
  return !name.empty() && name.size() <= kRoleNameMax &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           // Explicit ranges, unlike isalnum, do not depend on the locale. A byte of 0x80 or
           // above, as in an accented UTF-8 letter, matches none of them.
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':';
         });
}

int create(const Output& io, const std::string& role) {
  if (!validRoleName(role))
    return io.Failed("a role name is 1-64 letters, digits, '-', '_', '.' or ':': " + role);
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto created = user::NewStore(**pool).CreateRole(Context::WithTimeout(kCommandTimeout), role);
  if (!created) return io.Failed(created.error().message());
  // A role that exists already is no error: `changed` is false and the exit status still 0, so a
  // script can repeat the command.
  return io.Done(json::object{{"changed", *created}, {"role", role}},
                 *created ? "created role " + role + "\n"
                          : "role " + role + " exists already; nothing changed\n");
}

int remove(const Output& io, const std::string& role, bool force) {
  auto pool = OpenDatabase(true);
  if (!pool) return io.Failed(pool.error().message());
  auto held = user::NewStore(**pool).DeleteRole(Context::WithTimeout(kCommandTimeout), role, force);
  if (!held && held.error().is(user::ErrRoleNotFound)) return io.Failed("no role named " + role);
  if (!held && held.error().is(user::ErrRoleHeld))
    return io.Failed("accounts hold the role " + role +
                     " (kivaro role list counts them); revoke it from them first, or delete it with --force");
  if (!held) return io.Failed(held.error().message());
  // Reached only once the deletion has succeeded, so this is a notice and not a refusal: the exit
  // status stays 0.
  if (role == user::ServiceRole)
    io.err << "warning: the service gives the role " << user::ServiceRole
           << " to every account that becomes active; until kivaro migrate creates it again, new "
              "accounts get no role\n";
  std::string text = "deleted role " + role;
  // With three holders and --force the text ends "revoked it from 3 account(s)". With none that
  // part is left out, while the JSON still has `revoked` as 0.
  if (*held > 0) text += "; revoked it from " + std::to_string(*held) + " account(s)";
  return io.Done(json::object{{"revoked", *held}, {"role", role}}, text + "\n");
}

}  // namespace

void AddRoleCommands(CLI::App* roles, Output& io, int& status) {
  // Both subcommands write their ROLE into this one string, and each callback reads it after
  // parsing. The callbacks' copies of the shared_ptr keep it alive once this function has
  // returned.
  auto role = std::make_shared<std::string>();
  auto* c = roles->add_subcommand("create", "Make a role that accounts can be given");
  c->add_option("ROLE", *role, "The role's name")->required();
  AddJSONFlag(c, io);
  c->callback([&io, &status, role] { status = create(io, *role); });

  auto force = std::make_shared<bool>(false);
  auto* d = roles->add_subcommand("delete", "Delete a role that no account holds");
  d->add_option("ROLE", *role, "The role's name")->required();
  d->add_flag("--force", *force, "Delete it even while accounts hold it, taking it from them");
  AddJSONFlag(d, io);
  d->callback([&io, &status, role, force] { status = remove(io, *role, *force); });
}

}  // namespace kivaro::cli
