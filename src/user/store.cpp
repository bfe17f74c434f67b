/*
 * Keeps accounts, passkeys and roles in PostgreSQL, with fixed SQL text and bound parameters. Many
 * operations come in three parts: a builder returning a statement, a runner sending it through the
 * pool, and a reader turning rows into a result, so a caller can put the statement in its own
 * batch and hand the answer to the same reader. Rows are read by position, so a select list and
 * the scan helper behind it have to change together. A row that isn't there becomes a sentinel
 * such as ErrNotFound, while database and scan failures keep their own error with a context added.
 */
#include "user/store.hpp"

#include <optional>
#include <tuple>

#include "common/crypto.hpp"
#include "common/utf8.hpp"

namespace kivaro::user {
namespace {

using postgres::Param;

// RETURNING repeats the seven columns of the reads below, so scanUser can read a new row too. The
// status is not given here, so what comes back is whatever the table filled in.
constexpr std::string_view kCreate =
    "INSERT INTO users (email, username, username_ci, webauthn_handle, invite_token) "
    "VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, email, username, username_ci, webauthn_handle, status, "
    "COALESCE(invite_token, '')";
constexpr std::string_view kGet =
    "SELECT id, email, username, username_ci, webauthn_handle, status, "
    "COALESCE(invite_token, '') FROM users WHERE id = $1";
constexpr std::string_view kGetByEmail =
    "SELECT id, email, username, username_ci, webauthn_handle, status, "
    "COALESCE(invite_token, '') FROM users WHERE email = $1";
constexpr std::string_view kGetByHandle =
    "SELECT id, email, username, username_ci, webauthn_handle, status, "
    "COALESCE(invite_token, '') FROM users WHERE webauthn_handle = $1";
// The status is $1 and the id $2, the reverse of most statements here; SetStatusStatement binds
// them in that order.
constexpr std::string_view kSetStatus = "UPDATE users SET status = $1 WHERE id = $2";
constexpr std::string_view kUpdateLastLogin =
    "UPDATE users SET last_login_at = now() WHERE id = $1";
constexpr std::string_view kActivitySeen = "SELECT activity_seen_at FROM users WHERE id = $1";
constexpr std::string_view kSeeActivity = "UPDATE users SET activity_seen_at = now() WHERE id = $1";
constexpr std::string_view kRoles =
    "SELECT r.name FROM roles r JOIN user_roles ur ON ur.role_id = r.id WHERE ur.user_id = $1 "
    "ORDER BY r.name";
// A role name with no row selects nothing and so inserts nothing, without an error, and a role
// already held is skipped. Both look like success to AssignRole; kGrantRole is the statement that
// tells them apart.
constexpr std::string_view kAssignRole =
    "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = $2 "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kListCredentials =
    "SELECT id, public_key, attestation_type, attestation_format, sign_count, transports, aaguid, "
    "backup_eligible, backup_state FROM webauthn_credentials WHERE user_id = $1";
constexpr std::string_view kAddCredential =
    "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
    "attestation_format, sign_count, transports, aaguid, backup_eligible, backup_state) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// Matching on user_id as well as id means a passkey belonging to another account is left
// unchanged.
constexpr std::string_view kUpdateCredential =
    "UPDATE webauthn_credentials SET sign_count = $1, backup_state = $2, last_used_at = now() "
    "WHERE id = $3 AND user_id = $4";
// An account and its passkeys in one statement, one row per passkey (the passkey's columns NULL
// when it has none): the user's seven columns, then the nine a passkey is read from.
constexpr std::string_view kHolderByEmail =
    "SELECT u.id, u.email, u.username, u.username_ci, u.webauthn_handle, u.status, "
    "COALESCE(u.invite_token, ''), c.id, c.public_key, c.attestation_type, c.attestation_format, "
    "c.sign_count, c.transports, c.aaguid, c.backup_eligible, c.backup_state FROM users u "
    "LEFT JOIN webauthn_credentials c ON c.user_id = u.id WHERE u.email = $1";
// Same column layout as kHolderByEmail, because HolderFrom reads the rows of both.
constexpr std::string_view kHolderByHandle =
    "SELECT u.id, u.email, u.username, u.username_ci, u.webauthn_handle, u.status, "
    "COALESCE(u.invite_token, ''), c.id, c.public_key, c.attestation_type, c.attestation_format, "
    "c.sign_count, c.transports, c.aaguid, c.backup_eligible, c.backup_state FROM users u "
    "LEFT JOIN webauthn_credentials c ON c.user_id = u.id WHERE u.webauthn_handle = $1";
// Where a holder row is cut: the user in columns 0 to 6, the passkey in columns 7 to 15. A column
// added to either half of the holder statements has to be counted here.
constexpr std::size_t kUserColumns = 7, kCredentialColumns = 9;
constexpr std::string_view kCountCredentials =
    "SELECT COUNT(*) FROM webauthn_credentials WHERE user_id = $1";

// WebAuthn allows a user handle of at most 64 bytes, so 32 random ones fit.
constexpr std::size_t kHandleBytes = 32;

Result<std::string> randomHandle() { return crypto::RandomBytes(kHandleBytes); }

// Whatever wrapped the database's error on the way here, the SQLSTATE stays reachable.
bool isUniqueViolation(const Error& e) { return e.has_code("23505"); }

// NULL only for an empty AAGUID: sixteen zero bytes are a real (if anonymous) model identifier.
std::optional<std::string_view> aaguidOrNull(const WebAuthnCredential& c) {
  // scanCredential turns the NULL back into an empty string, so an empty AAGUID survives a round
  // trip.
  if (c.AAGUID.empty()) return std::nullopt;
  return c.AAGUID;
}

// The one place that maps the seven user columns, in the order every user statement selects
// them; a statement may add columns after them.
auto userColumns(User& u) {
  // The tuple type is spelled out so that the fields are held by reference and Scan writes
  // straight into u; std::make_tuple would copy the strings and fill the copies. The AsBytes
  // wrapper is a temporary, so it is held by value. The tuple must not outlive u.
  return std::tuple<std::int64_t&, std::string&, std::string&, std::string&,
                    postgres::BytesInto<std::string>, std::string&, std::string&>(
      u.ID, u.Email, u.Username, u.UsernameCI, postgres::AsBytes(u.WebAuthnHandle), u.Status,
      u.InviteToken);
}

// std::apply spreads the tuple into separate arguments for Scan. The error goes up without a
// context, which the callers add.
Result<User> scanUser(const postgres::Row& row) {
  User u;
  if (auto ok = std::apply([&](auto&&... col) { return row.Scan(col...); }, userColumns(u)); !ok)
    return Up(ok);
  return u;
}

// Reads the nine columns in the order of kListCredentials, which is also the passkey half of a
// holder row. The sign count and the AAGUID go through locals because the column can hold what the
// field can't: a 64-bit number and a NULL.
Result<WebAuthnCredential> scanCredential(const postgres::Row& row) {
  WebAuthnCredential c;
  std::int64_t count = 0;
  std::optional<std::string> aaguid;
  if (auto ok = row.Scan(postgres::AsBytes(c.ID), postgres::AsBytes(c.PublicKey), c.AttestationType,
                         c.AttestationFormat, count, c.Transports, postgres::AsBytes(aaguid),
                         c.BackupEligible, c.BackupState);
      !ok)
    return Up(ok);
  // A stored 4294967298, which is 2^32 + 2, would read as 2.
  c.SignCount = static_cast<std::uint32_t>(count);  // its low 32 bits
  c.AAGUID = aaguid.value_or(std::string());
  return c;
}

// Shared ending of the single-user lookups. A failed query keeps its error under the given
// context, an empty answer is ErrNotFound with no context added, and otherwise the first row is
// read and later ones are ignored.
Result<User> userFrom(const Result<std::vector<postgres::Row>>& rows, std::string_view context) {
  if (!rows) return Up(rows, context);
  if (rows->empty()) return Unexpected(ErrNotFound);
  auto u = scanUser(rows->front());
  if (!u) return Up(u, context);
  return u;
}

Result<User> getOne(const postgres::Pool& pool, const Context& ctx, std::string_view sql, Param key,
                    std::string_view context) {
  return userFrom(pool.Query(sql, {std::move(key)}, ctx), context);
}

// No rows gives an empty list, not an error, so an account without roles and an id that doesn't
// exist look the same here. One unreadable row fails the whole list.
Result<std::vector<std::string>> rolesFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "list roles");
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string name;
    if (auto ok = row.Scan(name); !ok) return Up(ok, "scan role");
    names.push_back(std::move(name));
  }
  return names;
}

// The number of rows changed is dropped, so an UPDATE that matches nothing still succeeds.
// SetStatus or UpdateLastLogin on an unknown id therefore returns no error.
Status exec(const postgres::Pool& pool, const Context& ctx, std::string_view sql,
            const std::vector<Param>& params, std::string_view context) {
  auto n = pool.Exec(sql, params, ctx);
  if (!n) return Up(n, context);
  return {};
}

}  // namespace

// Can fail before the database is asked, when no random handle could be made; that error already
// carries its context from CreateStatement.
Result<User> Store::Create(const Context& ctx, std::string_view email, std::string_view username,
                           std::string_view inviteToken) const {
  auto st = CreateStatement(email, username, inviteToken);
  if (!st) return Up(st);
  return CreatedFrom(pool_->Query(st->sql, st->params, ctx));
}

// Normalises but does not validate: ValidateEmail and ValidateUsername are not called on this
// path. The username is stored twice, as typed and folded, so "Bob" gives username "Bob" and
// username_ci "bob". Each call draws a new handle, so two statements for the same person differ.
Result<postgres::Statement> Store::CreateStatement(std::string_view email,
                                                   std::string_view username,
                                                   std::string_view inviteToken) {
  auto handle = randomHandle();
  if (!handle) return Up(handle, "random handle");
  // The values follow the column list of kCreate. An empty invite token is stored as NULL, and
  // COALESCE in the selects turns it back into an empty string.
  return postgres::Statement{kCreate,
                             {Param::Text(NormalizeEmail(email)), Param::Text(username),
                              Param::Text(normalizeCI(username)), Param::Bytes(*handle),
                              inviteToken.empty() ? Param::Null() : Param::Text(inviteToken)}};
}

Result<User> Store::CreatedFrom(const Result<std::vector<postgres::Row>>& rows) {
  // A unique key, not a read before the write, settles two registrations racing for one
  // address or name, so the conflict is recognised here and nowhere else.
  if (!rows) {
    // The address and the name end in the same ErrConflict, so the caller can't tell from it which
    // one was taken.
    if (isUniqueViolation(rows.error())) return Unexpected(ErrConflict);
    return Up(rows, "insert user");
  }
  // An INSERT that succeeds returns its row, so an empty answer is a plain failure here and not
  // ErrNotFound.
  if (rows->empty()) return Wrap(Error::Fail("no row returned"), "insert user");
  auto u = scanUser(rows->front());
  if (!u) return Up(u, "insert user");
  return u;
}

Result<User> Store::Get(const Context& ctx, std::int64_t id) const {
  return getOne(*pool_, ctx, kGet, Param::Int(id), "get user");
}

postgres::Statement Store::GetStatement(std::int64_t id) { return {kGet, {Param::Int(id)}}; }

Result<User> Store::GetFrom(const Result<std::vector<postgres::Row>>& rows) {
  return userFrom(rows, "get user");
}

// The answer is meant for CredentialsFrom, whose scan expects exactly these columns.
postgres::Statement Store::CredentialsStatement(std::int64_t userID) {
  return {kListCredentials, {Param::Int(userID)}};
}

// An address that no row could hold and one that simply isn't registered both give ErrNotFound, so
// callers handle a single case.
Result<User> Store::GetByEmail(const Context& ctx, std::string_view email) const {
  const auto key = EmailKey(email);
  if (!key) return Unexpected(ErrNotFound);
  const auto st = GetByEmailStatement(*key);
  return GetByEmailFrom(pool_->Query(st.sql, st.params, ctx));
}

// The handle is bound as raw bytes and compared exactly, without the text check or the normalising
// an email address goes through.
Result<User> Store::GetByHandle(const Context& ctx, std::string_view handle) const {
  const auto st = GetByHandleStatement(handle);
  return GetByHandleFrom(pool_->Query(st.sql, st.params, ctx));
}

Status Store::SetStatus(const Context& ctx, std::int64_t id, std::string_view status) const {
  const auto st = SetStatusStatement(id, status);
  return exec(*pool_, ctx, st.sql, st.params, "set status");
}

postgres::Statement Store::SetStatusStatement(std::int64_t id, std::string_view status) {
  return {kSetStatus, {Param::Text(status), Param::Int(id)}};
}

Status Store::UpdateLastLogin(const Context& ctx, std::int64_t id) const {
  const auto st = UpdateLastLoginStatement(id);
  return exec(*pool_, ctx, st.sql, st.params, "update last_login");
}

postgres::Statement Store::UpdateLastLoginStatement(std::int64_t id) {
  return {kUpdateLastLogin, {Param::Int(id)}};
}

Result<std::vector<std::string>> Store::Roles(const Context& ctx, std::int64_t userID) const {
  return rolesFrom(pool_->Query(kRoles, {Param::Int(userID)}, ctx));
}

// Both questions go out in one batch, and the answers are taken by index, so answers[0] and
// answers[1] depend on the order in which WithRolesStatements lists them.
Store::WithRoles Store::GetWithRoles(const Context& ctx, std::int64_t id) const {
  auto answers = pool_->QueryBatch(WithRolesStatements(id), ctx);
  return WithRolesFrom(answers[0], answers[1]);
}

std::vector<postgres::Statement> Store::WithRolesStatements(std::int64_t id) {
  return {{kGet, {Param::Int(id)}}, {kRoles, {Param::Int(id)}}};
}

// Each half succeeds or fails alone. For an unknown id the user is ErrNotFound while the roles are
// an empty list, so look at the user before trusting the roles to mean anything.
Store::WithRoles Store::WithRolesFrom(const Result<std::vector<postgres::Row>>& user,
                                      const Result<std::vector<postgres::Row>>& roles) {
  return WithRoles{.user = userFrom(user, "get user"), .roles = rolesFrom(roles)};
}

Status Store::AssignRole(const Context& ctx, std::int64_t userID, std::string_view role) const {
  const auto st = AssignRoleStatement(userID, role);
  return exec(*pool_, ctx, st.sql, st.params, "assign role");
}

postgres::Statement Store::AssignRoleStatement(std::int64_t userID, std::string_view role) {
  return {kAssignRole, {Param::Int(userID), Param::Text(role)}};
}

Result<std::vector<WebAuthnCredential>> Store::ListCredentials(const Context& ctx,
                                                               std::int64_t userID) const {
  return CredentialsFrom(pool_->Query(kListCredentials, {Param::Int(userID)}, ctx));
}

// An account with no passkeys gives an empty list. The statement has no ORDER BY, so callers can't
// rely on the order, and one unreadable row fails the list instead of being left out.
Result<std::vector<WebAuthnCredential>> Store::CredentialsFrom(
    const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "list credentials");
  std::vector<WebAuthnCredential> creds;
  creds.reserve(rows->size());
  for (const auto& row : *rows) {
    auto c = scanCredential(row);
    if (!c) return Up(c, "scan credential");
    creds.push_back(std::move(*c));
  }
  return creds;
}

std::optional<std::string> Store::EmailKey(std::string_view email) {
  // No row can hold such an address, so the answer is known without asking; asking would turn
  // a stray byte in a typed address into a database error.
  if (!utf8::StorableText(email)) return std::nullopt;
  return NormalizeEmail(email);
}

// Expects a key that has already been through EmailKey. It is bound as it stands, so an address
// with capitals or outer blanks would match nothing.
postgres::Statement Store::GetByEmailStatement(std::string_view key) {
  return {kGetByEmail, {Param::Text(key)}};
}

postgres::Statement Store::GetByHandleStatement(std::string_view handle) {
  return {kGetByHandle, {Param::Bytes(handle)}};
}

Result<User> Store::GetByEmailFrom(const Result<std::vector<postgres::Row>>& rows) {
  return userFrom(rows, "get user by email");
}

Result<User> Store::GetByHandleFrom(const Result<std::vector<postgres::Row>>& rows) {
  return userFrom(rows, "get user by handle");
}

postgres::Statement Store::HolderByEmailStatement(std::string_view key) {
  return {kHolderByEmail, {Param::Text(key)}};
}

postgres::Statement Store::HolderByHandleStatement(std::string_view handle) {
  return {kHolderByHandle, {Param::Bytes(handle)}};
}

// Folds the joined rows into one account and its passkeys. An account with two passkeys arrives as
// two rows: the user is read from the first, and the loop collects a passkey from each. With none
// it arrives as one row whose passkey columns are NULL, and the list stays empty. With no rows the
// user is ErrNotFound and the list is empty.
Holder Store::HolderFrom(const Result<std::vector<postgres::Row>>& rows,
                         std::string_view context) {
  Holder h{.user = Unexpected(ErrNotFound), .creds = std::vector<WebAuthnCredential>{}};
  if (!rows) {
    // A failed query marks both halves, so a caller that looks at the passkeys alone doesn't take
    // the failure for an account without any.
    h.user = Up(rows, context);
    h.creds = Up(rows, "list credentials");
    return h;
  }
  if (rows->empty()) return h;
  // The user columns repeat on each row of the join, so the first row is enough.
  h.user = scanUser(rows->front().Columns(0, kUserColumns));
  // A user that can't be read doesn't stop the loop below; the two halves report their errors
  // separately.
  if (!h.user) h.user = Up(h.user, context);
  for (const auto& row : *rows) {
    if (row.IsNull(kUserColumns)) continue;  // no passkey: the one row the account is read from
    auto c = scanCredential(row.Columns(kUserColumns, kCredentialColumns));
    if (!c) {
      // The error replaces the list, dropping the passkeys gathered so far. The loop has to end
      // here, because the push_back below needs h.creds to hold a list.
      h.creds = Up(c, "scan credential");
      break;
    }
    h.creds->push_back(std::move(*c));
  }
  return h;
}

// Unlike CreatedFrom, this doesn't turn a unique violation into ErrConflict; it comes back as the
// database's error under "insert credential".
Status Store::AddCredential(const Context& ctx, std::int64_t userID,
                            const WebAuthnCredential& c) const {
  const auto st = AddCredentialStatement(userID, c);
  return exec(*pool_, ctx, st.sql, st.params, "insert credential");
}

// Ten values in the column order of kAddCredential, where the passkey's id comes before the
// user's. The parameters are matched by position, so a new column has to be added at the same
// place in both.
postgres::Statement Store::AddCredentialStatement(std::int64_t userID, const WebAuthnCredential& c) {
  return {kAddCredential,
          {Param::Bytes(c.ID), Param::Int(userID), Param::Bytes(c.PublicKey),
           Param::Text(c.AttestationType), Param::Text(c.AttestationFormat),
           Param::Int(static_cast<std::int64_t>(c.SignCount)),
           // An empty array, never NULL: readers see "no transports", not "unknown".
           Param::TextArray(c.Transports), Param::NullableBytes(aaguidOrNull(c)),
           Param::Bool(c.BackupEligible), Param::Bool(c.BackupState)}};
}

// Stores what a login can change: the sign count, the backup state and the time of use. The other
// fields of c are ignored, apart from the ID that finds the row. If no row matches, exec still
// reports success.
Status Store::UpdateCredential(const Context& ctx, std::int64_t userID,
                               const WebAuthnCredential& c) const {
  const auto st = UpdateCredentialStatement(userID, c);
  return exec(*pool_, ctx, st.sql, st.params, "update credential");
}

postgres::Statement Store::UpdateCredentialStatement(std::int64_t userID,
                                                     const WebAuthnCredential& c) {
  return {kUpdateCredential,
          {Param::Int(static_cast<std::int64_t>(c.SignCount)), Param::Bool(c.BackupState),
           Param::Bytes(c.ID), Param::Int(userID)}};
}

Result<std::int64_t> Store::CountCredentials(const Context& ctx, std::int64_t userID) const {
  const auto st = CountCredentialsStatement(userID);
  return CountFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::CountCredentialsStatement(std::int64_t userID) {
  return {kCountCredentials, {Param::Int(userID)}};
}

// COUNT(*) answers with one row even when it counts nothing, so zero passkeys is a normal result
// and an empty answer is an error.
Result<std::int64_t> Store::CountFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "count credentials");
  if (rows->empty()) return Wrap(Error::Fail("no row returned"), "count credentials");
  std::int64_t n = 0;
  if (auto ok = rows->front().Scan(n); !ok) return Up(ok, "count credentials");
  return n;
}

namespace {

// Stops after FROM so that each statement can append its own WHERE. The roles come from a subquery
// and not a join, which keeps one row per account however many roles it has. array_agg over no
// rows is NULL, so COALESCE supplies the empty array that the scan reads as no roles.
constexpr std::string_view kAccountColumns =
    "SELECT u.id, u.email, u.username, u.username_ci, u.webauthn_handle, u.status, "
    "COALESCE(u.invite_token, ''), u.created_at, u.last_login_at, COALESCE((SELECT array_agg(r.name ORDER BY r.name) FROM user_roles ur "
    "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id), '{}') FROM users u ";
// A NULL $1 makes the first test true for each row and so turns the filter off. The cast names the
// parameter's type, which IS NULL alone doesn't reveal.
const std::string kListAccounts =
    std::string(kAccountColumns) + "WHERE $1::text IS NULL OR u.status = $1 ORDER BY u.id";
const std::string kGetAccountByEmail = std::string(kAccountColumns) + "WHERE u.email = $1";
constexpr std::string_view kGetByUsername =
    "SELECT id, email, username, username_ci, webauthn_handle, status, "
    "COALESCE(invite_token, '') FROM users WHERE username_ci = $1";
// scanPasskey reads these by index, 0 to 7, so a new column belongs at the end or the indexes
// there must move.
constexpr std::string_view kPasskeyColumns =
    "id, name, created_at, last_used_at, transports, aaguid, backup_eligible, backup_state";
// The id breaks ties between passkeys created at the same instant, so the order is the same on
// each call.
const std::string kListPasskeys = "SELECT " + std::string(kPasskeyColumns) +
                                  " FROM webauthn_credentials WHERE user_id = $1 "
                                  "ORDER BY created_at, id";
const std::string kGetAccount = std::string(kAccountColumns) + "WHERE u.id = $1";
// RETURNING hands back the renamed row, so no second query is needed to show it. An empty answer
// means that this account has no such passkey.
const std::string kRenamePasskey =
    "UPDATE webauthn_credentials SET name = $3 WHERE user_id = $1 AND id = $2 RETURNING " +
    std::string(kPasskeyColumns);
// Whether the passkey is there, read in the removal's batch before it: a removal that deletes
// nothing is then told apart as a missing passkey or a last factor kept. A verified
// authenticator app counts as one factor, as it does when the account is activated.
constexpr std::string_view kLock = "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE";
constexpr std::string_view kHasPasskey =
    "SELECT 1 FROM webauthn_credentials WHERE user_id = $1 AND id = $2";
// Deletes only if enough factors remain: passkeys less this one, plus verified authenticator apps,
// must reach $3. With $3 = 1, a lone passkey gives 1 - 1 + 0 = 0 and stays; with a verified app
// beside it the sum is 1 and it goes. Both counts come from the statement's own snapshot, so
// removals running at once need the row lock of kLock to see each other.
constexpr std::string_view kRemovePasskey =
    "DELETE FROM webauthn_credentials WHERE user_id = $1 AND id = $2 "
    "AND (SELECT count(*) FROM webauthn_credentials WHERE user_id = $1) - 1 "
    "+ (SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified) >= $3 RETURNING id";
// The role's existence and the change in one statement, so "no such role" and "nothing to do"
// are told apart without a second round trip.
constexpr std::string_view kGrantRole =
    "WITH r AS (SELECT id FROM roles WHERE name = $2), "
    "ins AS (INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM r "
    "ON CONFLICT DO NOTHING RETURNING 1) "
    "SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM ins)";
// Answers in the same form as kGrantRole, so roleChange reads both: (0, 0) for an unknown role,
// (1, 0) for one the user didn't hold, (1, 1) when it was taken away.
constexpr std::string_view kRevokeRole =
    "WITH r AS (SELECT id FROM roles WHERE name = $2), "
    "del AS (DELETE FROM user_roles WHERE user_id = $1 AND role_id IN (SELECT id FROM r) "
    "RETURNING 1) "
    "SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM del)";
// On a conflict nothing is inserted and RETURNING yields no row, which is how CreateRole learns
// that the name already existed.
constexpr std::string_view kCreateRole =
    "INSERT INTO roles (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id";
// The count and both deletions see one snapshot, so "held" is what the deletion went by; a
// data-modifying WITH runs whether or not the answer names it.
constexpr std::string_view kDeleteRole =
    "WITH r AS (SELECT id FROM roles WHERE name = $1), "
    "held AS (SELECT count(*) AS n FROM user_roles WHERE role_id IN (SELECT id FROM r)), "
    "links AS (DELETE FROM user_roles WHERE $2 AND role_id IN (SELECT id FROM r) RETURNING 1), "
    "del AS (DELETE FROM roles WHERE id IN (SELECT id FROM r) AND ($2 OR (SELECT n FROM held) = 0) "
    "RETURNING 1) "
    "SELECT (SELECT count(*) FROM r), (SELECT n FROM held), (SELECT count(*) FROM del)";
// Counting in a subquery keeps roles without members in the list, with a count of 0; an inner join
// would lose them.
constexpr std::string_view kListRoles =
    "SELECT r.name, (SELECT count(*) FROM user_roles ur WHERE ur.role_id = r.id) FROM roles r "
    "ORDER BY r.name";

// Reads the columns of kPasskeyColumns one by one and stops at the first that fails, leaving the
// context to the caller. The name, the last use and the AAGUID may be NULL; a NULL in the name
// leaves the field as it was constructed.
Result<Store::Passkey> scanPasskey(const postgres::Row& row) {
  Store::Passkey p;
  auto id = row.Bytes(0);
  if (!id) return std::unexpected(id.error());
  p.ID = std::move(*id);
  if (!row.IsNull(1)) {
    auto name = row.Text(1);
    if (!name) return std::unexpected(name.error());
    p.Name = std::move(*name);
  }
  auto created = row.Time(2);
  if (!created) return std::unexpected(created.error());
  p.CreatedAt = *created;
  auto used = row.NullableTime(3);
  if (!used) return std::unexpected(used.error());
  p.LastUsedAt = *used;
  auto transports = row.TextArray(4);
  if (!transports) return std::unexpected(transports.error());
  p.Transports = std::move(*transports);
  auto aaguid = row.NullableBytes(5);
  if (!aaguid) return std::unexpected(aaguid.error());
  p.AAGUID = aaguid->value_or(std::string());
  auto be = row.Bool(6);
  if (!be) return std::unexpected(be.error());
  p.BackupEligible = *be;
  auto bs = row.Bool(7);
  if (!bs) return std::unexpected(bs.error());
  p.BackupState = *bs;
  return p;
}

// Reads the seven user columns through userColumns, then the creation time, last login and roles,
// in the order of kAccountColumns. The last login is optional because the column may be NULL.
Result<Store::Account> scanAccount(const postgres::Row& row) {
  User u;
  timefmt::Time created;
  std::optional<timefmt::Time> last;
  std::vector<std::string> roles;
  auto scan = [&](auto&&... col) { return row.Scan(col..., created, last, roles); };
  if (auto ok = std::apply(scan, userColumns(u)); !ok) return Up(ok);
  return Store::Account{std::move(u), created, last, std::move(roles)};
}

// Both role changes answer (roles with that name, rows changed).
Result<bool> roleChange(const Result<std::optional<postgres::Row>>& row) {
  // Two layers are opened here: the outer one says whether the query ran, the inner one whether it
  // gave a row.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail("no answer");
  auto found = (*row)->Int(0);
  auto changed = (*row)->Int(1);
  if (!found || !changed) return Fail("malformed answer");
  // The first number is tested first because an unknown role also changes nothing. (0, 0) is
  // ErrRoleNotFound, (1, 0) returns false and (1, 1) returns true.
  if (*found == 0) return Unexpected(ErrRoleNotFound);
  return *changed > 0;
}

}  // namespace

// An empty status lists the accounts of every status, since it is sent as NULL; otherwise only
// those with exactly that status come back, ordered by id.
Result<std::vector<Store::Account>> Store::ListAccounts(const Context& ctx,
                                                        std::string_view status) const {
  auto rows = pool_->Query(kListAccounts, {status.empty() ? Param::Null() : Param::Text(status)}, ctx);
  if (!rows) return Wrap(rows.error(), "list users");
  std::vector<Account> out;
  for (const auto& r : *rows) {
    auto a = scanAccount(r);
    if (!a) return Wrap(a.error(), "list users");
    out.push_back(std::move(*a));
  }
  return out;
}

// Folds the name just as CreateStatement does for username_ci, so "BOB" finds the account
// registered as "Bob".
Result<User> Store::GetByUsername(const Context& ctx, std::string_view username) const {
  auto row = pool_->QueryRow(kGetByUsername, {Param::Text(normalizeCI(username))}, ctx);
  if (!row) return Wrap(row.error(), "get user by username");
  if (!*row) return Unexpected(ErrNotFound);
  auto u = scanUser(**row);
  if (!u) return Wrap(u.error(), "get user by username");
  return u;
}

// Normalises the address itself, so the caller passes it as typed and doesn't need EmailKey.
Result<Store::Account> Store::GetAccountByEmail(const Context& ctx, std::string_view email) const {
  auto row = pool_->QueryRow(kGetAccountByEmail, {Param::Text(NormalizeEmail(email))}, ctx);
  if (!row) return Wrap(row.error(), "get user by email");
  if (!*row) return Unexpected(ErrNotFound);
  auto a = scanAccount(**row);
  if (!a) return Wrap(a.error(), "get user by email");
  return a;
}

// A Passkey is the descriptive view, with name and times; the public key and sign count aren't
// selected. ListCredentials is the call that returns those.
Result<std::vector<Store::Passkey>> Store::ListPasskeys(const Context& ctx,
                                                        std::int64_t userID) const {
  const auto st = ListPasskeysStatement(userID);
  return PasskeysFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::ListPasskeysStatement(std::int64_t userID) {
  return {kListPasskeys, {Param::Int(userID)}};
}

Result<std::vector<Store::Passkey>> Store::PasskeysFrom(
    const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "list passkeys");
  std::vector<Passkey> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto p = scanPasskey(r);
    if (!p) return Wrap(p.error(), "list passkeys");
    out.push_back(std::move(*p));
  }
  return out;
}

Result<Store::Account> Store::GetAccount(const Context& ctx, std::int64_t id) const {
  const auto st = GetAccountStatement(id);
  return AccountFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::GetAccountStatement(std::int64_t id) {
  return {kGetAccount, {Param::Int(id)}};
}

postgres::Statement Store::ActivitySeenStatement(std::int64_t id) {
  return {kActivitySeen, {Param::Int(id)}};
}

// Three answers to keep apart: ErrNotFound when the account doesn't exist, an empty optional when
// it exists but the column is NULL, and otherwise the stored time.
Result<std::optional<timefmt::Time>> Store::ActivitySeenFrom(
    const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "get activity seen");
  if (rows->empty()) return Unexpected(ErrNotFound);
  std::optional<timefmt::Time> seen;
  if (auto ok = rows->front().Scan(seen); !ok) return Up(ok, "get activity seen");
  return seen;
}

// Overwrites the mark that ActivitySeenStatement reads, so a batch that wants the previous time
// has to place the read before this one.
postgres::Statement Store::SeeActivityStatement(std::int64_t id) {
  return {kSeeActivity, {Param::Int(id)}};
}

Result<Store::Account> Store::AccountFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "get account");
  if (rows->empty()) return Unexpected(ErrNotFound);
  auto a = scanAccount(rows->front());
  if (!a) return Wrap(a.error(), "get account");
  return a;
}

// An id that doesn't exist and one that belongs to another account both end in
// ErrCredentialNotFound, so the answer doesn't reveal which it was.
Result<Store::Passkey> Store::RenamePasskey(const Context& ctx, std::int64_t userID,
                                            std::string_view id, std::string_view name) const {
  const auto st = RenamePasskeyStatement(userID, id, name);
  return RenamedFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::RenamePasskeyStatement(std::int64_t userID, std::string_view id,
                                                  std::string_view name) {
  return {kRenamePasskey, {Param::Int(userID), Param::Bytes(id), Param::Text(name)}};
}

Result<Store::Passkey> Store::RenamedFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "rename passkey");
  if (rows->empty()) return Unexpected(ErrCredentialNotFound);
  auto p = scanPasskey(rows->front());
  if (!p) return Wrap(p.error(), "rename passkey");
  return p;
}

// Locks the user's row until the transaction ends, so it protects only what follows in the same
// transaction. Placed before the factor count, it makes a second removal for this account wait
// until the first has finished. FOR NO KEY UPDATE still lets other transactions insert rows that
// refer to the user by foreign key.
postgres::Statement Store::LockStatement(std::int64_t id) { return {kLock, {Param::Int(id)}}; }

postgres::Statement Store::HasPasskeyStatement(std::int64_t userID, std::string_view id) {
  return {kHasPasskey, {Param::Int(userID), Param::Bytes(id)}};
}

// minFactors is what must be left after the removal, not what is there before it. With 0 even the
// last passkey can go, as 1 - 1 + 0 >= 0 holds.
postgres::Statement Store::RemovePasskeyStatement(std::int64_t userID, std::string_view id,
                                                  std::int64_t minFactors) {
  return {kRemovePasskey, {Param::Int(userID), Param::Bytes(id), Param::Int(minFactors)}};
}

// Needs the answer of HasPasskeyStatement, run before the removal in the same batch, and that of
// the removal itself. A missing passkey leaves both empty, so found is tested first; the other way
// round it would be reported as ErrLastFactor.
Status Store::RemovedPasskeyFrom(const Result<std::vector<postgres::Row>>& found,
                                 const Result<std::vector<postgres::Row>>& removed) {
  if (!found) return Wrap(found.error(), "remove passkey");
  if (!removed) return Wrap(removed.error(), "remove passkey");
  if (found->empty()) return Unexpected(ErrCredentialNotFound);
  if (removed->empty()) return Unexpected(ErrLastFactor);
  return {};
}

// True means the role was newly given, false that the user already held it.
Result<bool> Store::GrantRole(const Context& ctx, std::int64_t userID, std::string_view role) const {
  auto changed = roleChange(pool_->QueryRow(kGrantRole, {Param::Int(userID), Param::Text(role)}, ctx));
  // ErrRoleNotFound is an answer and not a failure, so it goes up without a context.
  if (!changed && !changed.error().is(ErrRoleNotFound)) return Wrap(changed.error(), "grant role");
  return changed;
}

// True means the role was taken away, false that the role exists but the user didn't hold it.
Result<bool> Store::RevokeRole(const Context& ctx, std::int64_t userID, std::string_view role) const {
  auto changed = roleChange(pool_->QueryRow(kRevokeRole, {Param::Int(userID), Param::Text(role)}, ctx));
  if (!changed && !changed.error().is(ErrRoleNotFound)) return Wrap(changed.error(), "revoke role");
  return changed;
}

// False is not an error: a role with that name was already there.
Result<bool> Store::CreateRole(const Context& ctx, std::string_view role) const {
  auto row = pool_->QueryRow(kCreateRole, {Param::Text(role)}, ctx);
  if (!row) return Wrap(row.error(), "create role");
  return row->has_value();
}

// Returns how many users held the role when it was deleted. Without force a held role is kept;
// with force its assignments are deleted along with it.
Result<std::int64_t> Store::DeleteRole(const Context& ctx, std::string_view role, bool force) const {
  auto row = pool_->QueryRow(kDeleteRole, {Param::Text(role), Param::Bool(force)}, ctx);
  if (!row) return Wrap(row.error(), "delete role");
  if (!*row) return Fail("delete role: no answer");
  auto found = (*row)->Int(0);
  auto held = (*row)->Int(1);
  auto deleted = (*row)->Int(2);
  if (!found || !held || !deleted) return Fail("delete role: malformed answer");
  if (*found == 0) return Unexpected(ErrRoleNotFound);
  // The role exists but stayed, which happens when it has holders and force is false. With three
  // holders the answer is (1, 3, 0) and ends here; with force it is (1, 3, 1) and the result is 3.
  if (*deleted == 0) return Unexpected(ErrRoleHeld);
  return *held;
}

// Pairs each role with its number of members, sorted by name. A row that can't be read fails the
// whole list, so a short list is never passed off as complete.
Result<std::vector<Store::RoleMembers>> Store::ListRoles(const Context& ctx) const {
  auto rows = pool_->Query(kListRoles, {}, ctx);
  if (!rows) return Wrap(rows.error(), "list roles");
  std::vector<RoleMembers> out;
  for (const auto& r : *rows) {
    auto name = r.Text(0);
    auto n = r.Int(1);
    if (!name || !n) return Fail("list roles: malformed row");
    out.push_back({std::move(*name), *n});
  }
  return out;
}

}  // namespace kivaro::user
