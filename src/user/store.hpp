#pragma once
// The only code that touches users, roles, user_roles and webauthn_credentials. One statement
// per operation; nothing deleted but a passkey its owner removes. A use case that sends several
// operations in one batch of its own takes their statements from the builders below (…Statement)
// and reads each answer with its reader (…From), which answers as the operation alone would.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "postgres/pool.hpp"
#include "user/user.hpp"

namespace kivaro::user {

// A handle over the shared pool; copies share it. ErrNotFound and ErrConflict come back
// unwrapped, every other failure wrapped with the operation's context.
// An account and its passkeys, read together.
struct Holder {
  Result<User> user;
  Result<std::vector<WebAuthnCredential>> creds;
};

class Store {
 public:
  explicit Store(const postgres::Pool& pool) : pool_(&pool) {}

  // Does not validate the user name: callers run ValidateUsername first.
  // `inviteToken`, when not empty, records the invitation the account was made from.
  [[nodiscard]] Result<User> Create(const Context& ctx, std::string_view email,
                                    std::string_view username,
                                    std::string_view inviteToken = {}) const;
  // Create's statement (with the account's new handle), for a caller that sends it in a batch of
  // its own, and how its answer reads: ErrConflict unwrapped for an address or name taken.
  [[nodiscard]] static Result<postgres::Statement> CreateStatement(
      std::string_view email, std::string_view username, std::string_view inviteToken = {});
  [[nodiscard]] static Result<User> CreatedFrom(const Result<std::vector<postgres::Row>>& rows);
  [[nodiscard]] Result<User> Get(const Context& ctx, std::int64_t id) const;
  [[nodiscard]] Result<User> GetByEmail(const Context& ctx, std::string_view email) const;
  [[nodiscard]] Result<User> GetByHandle(const Context& ctx, std::string_view handle) const;
  // A missing row is not an error for the writes below.
  [[nodiscard]] Status SetStatus(const Context& ctx, std::int64_t id,
                                 std::string_view status) const;
  [[nodiscard]] Status UpdateLastLogin(const Context& ctx, std::int64_t id) const;
  // Ascending by name; empty when the user has none.
  [[nodiscard]] Result<std::vector<std::string>> Roles(const Context& ctx,
                                                       std::int64_t userID) const;
  // Get and Roles in one round trip to the database, each answered as alone. `roles` is only
  // meaningful when `user` holds the user.
  struct WithRoles {
    Result<User> user;
    Result<std::vector<std::string>> roles;
  };
  [[nodiscard]] WithRoles GetWithRoles(const Context& ctx, std::int64_t id) const;
  // GetWithRoles's statements, for a caller that sends them in a batch of its own, and how their
  // two answers read.
  static std::vector<postgres::Statement> WithRolesStatements(std::int64_t id);
  [[nodiscard]] static WithRoles WithRolesFrom(const Result<std::vector<postgres::Row>>& user,
                                               const Result<std::vector<postgres::Row>>& roles);
  // Inserts nothing when the user has the role already or no role has that name.
  [[nodiscard]] Status AssignRole(const Context& ctx, std::int64_t userID,
                                  std::string_view role) const;
  [[nodiscard]] Result<std::vector<WebAuthnCredential>> ListCredentials(const Context& ctx,
                                                                        std::int64_t userID) const;
  [[nodiscard]] Status AddCredential(const Context& ctx, std::int64_t userID,
                                     const WebAuthnCredential& c) const;
  // Touches only the row with c.ID owned by userID.
  [[nodiscard]] Status UpdateCredential(const Context& ctx, std::int64_t userID,
                                        const WebAuthnCredential& c) const;
  [[nodiscard]] Result<std::int64_t> CountCredentials(const Context& ctx,
                                                      std::int64_t userID) const;

  // The form an address is stored and looked up in; nullopt when no row can hold it (GetByEmail
  // then answers ErrNotFound without asking the database).
  static std::optional<std::string> EmailKey(std::string_view email);
  // `key` from EmailKey. The user by address or handle, for a batch that reads more beside it
  // before the user's id is known.
  static postgres::Statement GetByEmailStatement(std::string_view key);
  static postgres::Statement GetByHandleStatement(std::string_view handle);
  [[nodiscard]] static Result<User> GetByEmailFrom(const Result<std::vector<postgres::Row>>& rows);
  [[nodiscard]] static Result<User> GetByHandleFrom(const Result<std::vector<postgres::Row>>& rows);
  [[nodiscard]] static Result<std::vector<WebAuthnCredential>> CredentialsFrom(
      const Result<std::vector<postgres::Row>>& rows);
  // The account a key (from EmailKey) or handle names and its passkeys, in one statement: the
  // account answered as GetByEmailFrom / GetByHandleFrom answer it (`context` names the lookup),
  // the passkeys as CredentialsFrom.
  static postgres::Statement HolderByEmailStatement(std::string_view key);
  static postgres::Statement HolderByHandleStatement(std::string_view handle);
  [[nodiscard]] static Holder HolderFrom(const Result<std::vector<postgres::Row>>& rows,
                                         std::string_view context);
  // The writes that end a sign-in. Their answers need no reading.
  static postgres::Statement UpdateCredentialStatement(std::int64_t userID,
                                                       const WebAuthnCredential& c);
  static postgres::Statement UpdateLastLoginStatement(std::int64_t id);
  // The writes of an enrolment, and the count that decides its activation.
  static postgres::Statement AddCredentialStatement(std::int64_t userID, const WebAuthnCredential& c);
  static postgres::Statement CountCredentialsStatement(std::int64_t userID);
  [[nodiscard]] static Result<std::int64_t> CountFrom(const Result<std::vector<postgres::Row>>& rows);
  static postgres::Statement SetStatusStatement(std::int64_t id, std::string_view status);
  static postgres::Statement AssignRoleStatement(std::int64_t userID, std::string_view role);
  // The user by id and the user's passkeys, for reading them in a batch with other statements.
  static postgres::Statement GetStatement(std::int64_t id);
  [[nodiscard]] static Result<User> GetFrom(const Result<std::vector<postgres::Row>>& rows);
  static postgres::Statement CredentialsStatement(std::int64_t userID);

  // The operator's views and changes.
  struct Account {
    User user;
    timefmt::Time CreatedAt{};
    std::optional<timefmt::Time> LastLoginAt{};
    std::vector<std::string> Roles{};  // ascending
  };
  // Oldest first; every status when `status` is empty.
  Result<std::vector<Account>> ListAccounts(const Context& ctx, std::string_view status) const;
  // By the name's lower-case form; ErrNotFound unwrapped.
  Result<User> GetByUsername(const Context& ctx, std::string_view username) const;
  // ErrNotFound unwrapped.
  Result<Account> GetAccountByEmail(const Context& ctx, std::string_view email) const;
  struct Passkey {
    std::string ID{};  // raw credential ID
    std::optional<std::string> Name{};
    timefmt::Time CreatedAt{};
    std::optional<timefmt::Time> LastUsedAt{};
    std::vector<std::string> Transports{};
    std::string AAGUID{};  // empty when the authenticator gave none
    bool BackupEligible = false;
    bool BackupState = false;
  };
  // Oldest first.
  Result<std::vector<Passkey>> ListPasskeys(const Context& ctx, std::int64_t userID) const;
  // ErrNotFound unwrapped.
  Result<Account> GetAccount(const Context& ctx, std::int64_t id) const;
  // Sets the name the person gave; ErrCredentialNotFound unwrapped.
  Result<Passkey> RenamePasskey(const Context& ctx, std::int64_t userID, std::string_view id,
                                std::string_view name) const;
  // The statements of the account's own views and changes above, for a caller that sends them
  // in a batch of its own, and how each answer reads, as the operation alone would answer.
  // Removing a passkey is two statements, in this order: whether the passkey is there, then its
  // removal unless the passkeys left plus a verified authenticator app would number fewer than
  // `minFactors` (which answers the passkey it deleted); RemovedPasskeyFrom reads them as
  // ErrCredentialNotFound or ErrLastFactor, unwrapped. The count and the removal are one
  // statement; removals racing each other take turns only behind LockStatement, sent first in
  // the same batch.
  static postgres::Statement GetAccountStatement(std::int64_t id);
  [[nodiscard]] static Result<Account> AccountFrom(const Result<std::vector<postgres::Row>>& rows);
  // When the person last looked at their own activity (nullopt: never; ErrNotFound unwrapped for
  // no such account), and the write that makes that now.
  static postgres::Statement ActivitySeenStatement(std::int64_t id);
  [[nodiscard]] static Result<std::optional<timefmt::Time>> ActivitySeenFrom(
      const Result<std::vector<postgres::Row>>& rows);
  static postgres::Statement SeeActivityStatement(std::int64_t id);
  static postgres::Statement ListPasskeysStatement(std::int64_t userID);
  [[nodiscard]] static Result<std::vector<Passkey>> PasskeysFrom(
      const Result<std::vector<postgres::Row>>& rows);
  static postgres::Statement RenamePasskeyStatement(std::int64_t userID, std::string_view id,
                                                    std::string_view name);
  [[nodiscard]] static Result<Passkey> RenamedFrom(const Result<std::vector<postgres::Row>>& rows);
  // Holds the account's row until its transaction ends, so that changes counting its sign-in
  // factors take turns: sent first in their batch, each counts what the one before it left.
  // Sign-ins and new sessions are not held up by it.
  static postgres::Statement LockStatement(std::int64_t id);
  static postgres::Statement HasPasskeyStatement(std::int64_t userID, std::string_view id);
  static postgres::Statement RemovePasskeyStatement(std::int64_t userID, std::string_view id,
                                                    std::int64_t minFactors);
  [[nodiscard]] static Status RemovedPasskeyFrom(const Result<std::vector<postgres::Row>>& found,
                                                 const Result<std::vector<postgres::Row>>& removed);
  // True when the user did not have the role before; ErrRoleNotFound unwrapped.
  Result<bool> GrantRole(const Context& ctx, std::int64_t userID, std::string_view role) const;
  // True when the user had the role; ErrRoleNotFound unwrapped.
  Result<bool> RevokeRole(const Context& ctx, std::int64_t userID, std::string_view role) const;
  // False when a role of that name exists already.
  Result<bool> CreateRole(const Context& ctx, std::string_view role) const;
  // Deletes the role; with `force` its assignments too, else ErrRoleHeld while any account holds
  // it. Answers how many accounts held it. ErrRoleNotFound and ErrRoleHeld unwrapped.
  Result<std::int64_t> DeleteRole(const Context& ctx, std::string_view role, bool force) const;
  struct RoleMembers {
    std::string Name;
    std::int64_t Members = 0;
  };
  // Every role, by name, with how many accounts hold it.
  Result<std::vector<RoleMembers>> ListRoles(const Context& ctx) const;

 private:
  const postgres::Pool* pool_;  // shared, safe for concurrent use; the store holds nothing else
};

inline Store NewStore(const postgres::Pool& pool) { return Store(pool); }

}  // namespace kivaro::user
