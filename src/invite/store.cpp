#include "invite/store.hpp"

namespace kivaro::invite {
namespace {

using postgres::Param;

constexpr std::string_view kGet =
    "SELECT token, email, username, created_at, expires_at, consumed_at, purpose = 'recover' "
    "FROM registration_invites "
    "WHERE token = $1";
constexpr std::string_view kOfHandle =
    "SELECT token, email, username, created_at, expires_at, consumed_at, purpose = 'recover' "
    "FROM registration_invites "
    "WHERE token = (SELECT invite_token FROM users WHERE webauthn_handle = $1)";
// Usable as Check has it: still good at expires_at itself. A claim that takes nothing fails
// (division by zero), so that in a batch it stops the writes that depend on it: they run only
// once the invitation is this use's.
constexpr std::string_view kClaim =
    "WITH claimed AS (UPDATE registration_invites SET consumed_at = now() "
    "WHERE token = $1 AND consumed_at IS NULL AND expires_at >= now() RETURNING 1) "
    "SELECT 1 / count(*) FROM claimed";
constexpr std::string_view kNothingClaimed = "22012";  // division_by_zero
// Unlike the claim, this has no expiry test: an invitation that lapsed after it was validated can
// still be marked used.
constexpr std::string_view kConsume =
    "UPDATE registration_invites SET consumed_at = COALESCE(consumed_at, now()) "
    "WHERE token = $1 AND consumed_at IS NULL";

// The targets follow the column order that kGet, kCreate, kList and kRevoke share, so a column
// added or moved in one must change in all four and here.
Result<Invite> scanInvite(const postgres::Row& row) {
  Invite inv;
  if (auto ok = row.Scan(inv.Token, inv.Email, inv.Username, inv.CreatedAt, inv.ExpiresAt,
                         inv.ConsumedAt, inv.Recovery);
      !ok)
    return Up(ok);
  return inv;
}

}  // namespace

Result<Invite> Store::Validate(const Context& ctx, std::string_view token) const {
  return Validate(ctx, token, timefmt::Now());
}

// Applies no expiry or use test, so a spent invitation is still returned; Revoke depends on that
// to explain why it changed nothing.
Result<Invite> Store::Get(const Context& ctx, std::string_view token) const {
  const auto st = GetStatement(token);
  return GetFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::GetStatement(std::string_view token) {
  return {kGet, {Param::Text(token)}};
}

postgres::Statement Store::OfHandleStatement(std::string_view handle) {
  return {kOfHandle, {Param::Bytes(handle)}};
}

Result<Invite> Store::GetFrom(const Result<std::vector<postgres::Row>>& rows) {
  // Every way a row cannot be had reads as "not found": the registration page cannot act on
  // the difference, and a database fault must not be told apart from a wrong token from outside.
  if (!rows || rows->empty()) return Unexpected(ErrNotFound);
  auto inv = scanInvite(rows->front());
  if (!inv) return Unexpected(ErrNotFound);
  return std::move(*inv);
}

// A good result is only a snapshot: another caller may use the invitation right afterwards. Claim
// repeats both tests inside its UPDATE and is what settles who gets it.
Result<Invite> Store::Validate(const Context& ctx, std::string_view token,
                               timefmt::Time now) const {
  auto inv = Get(ctx, token);
  if (!inv) return inv;
  if (auto ok = Check(*inv, now); !ok) return Up(ok);
  return inv;
}

Result<bool> Store::Claim(const Context& ctx, std::string_view token) const {
  const auto st = ClaimStatement(token);
  return ClaimFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::ClaimStatement(std::string_view token) {
  return {kClaim, {Param::Text(token)}};
}

// One claimed row gives 1 / 1 and a normal answer; none gives 1 / 0, and the database raises
// 22012. Only that code means false, so other failures are still reported as errors.
Result<bool> Store::ClaimFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) {
    if (rows.error().has_code(kNothingClaimed)) return false;
    return Up(rows, "claim invite");
  }
  return true;
}

Status Store::Consume(const Context& ctx, std::string_view token) const {
  // The guard in the statement, not a read before it, keeps the first consumption's instant
  // when two finish steps race.
  const auto st = ConsumeStatement(token);
  // The row count is not looked at: an unknown or already used token changes nothing and still
  // succeeds. Use Claim to learn whether this call took the invitation.
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Up(n, "consume invite");
  return {};
}

postgres::Statement Store::ConsumeStatement(std::string_view token) {
  return {kConsume, {Param::Text(token)}};
}

namespace {

// A new recovery link ends the address's older open ones in the same statement: the operator
// sends the newest, and a link left in an old mail or a mistyped recipient's inbox stops working.
// The update runs on the statement's snapshot, so it never sees the row being inserted.
constexpr std::string_view kCreate =
    "WITH superseded AS (UPDATE registration_invites SET expires_at = now() "
    "WHERE $5 AND email = $2 AND purpose = 'recover' AND consumed_at IS NULL AND expires_at > now()) "
    "INSERT INTO registration_invites (token, email, username, expires_at, purpose) "
    "VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN 'recover' ELSE 'register' END) "
    "RETURNING token, email, username, created_at, expires_at, consumed_at, "
    "purpose = 'recover'";
// When $1 is true the filter passes every row. The token breaks ties, so rows created at the same
// instant keep a fixed order.
constexpr std::string_view kList =
    "SELECT token, email, username, created_at, expires_at, consumed_at, purpose = 'recover' "
    "FROM registration_invites "
    "WHERE $1 OR (consumed_at IS NULL AND expires_at > now()) ORDER BY created_at DESC, token";
// Revoking ends the validity now and keeps the row. The guard leaves used or lapsed invitations
// alone, so a second revoke does not move the recorded expiry.
constexpr std::string_view kRevoke =
    "UPDATE registration_invites SET expires_at = now() "
    "WHERE token = $1 AND consumed_at IS NULL AND expires_at > now() "
    "RETURNING token, email, username, created_at, expires_at, consumed_at, "
    "purpose = 'recover'";
constexpr std::string_view kRevokeForEmail =
    "UPDATE registration_invites SET expires_at = now() "
    "WHERE email = $1 AND consumed_at IS NULL AND expires_at > now()";
// Age counts from the instant the invitation stopped being usable.
constexpr std::string_view kPurgeable =
    "FROM registration_invites WHERE COALESCE(consumed_at, expires_at) < now() - $1 * interval '1 second'";

// One unreadable row fails the whole call rather than giving a shortened list. Query errors pass
// through unchanged for the caller to wrap with its own operation name.
Result<std::vector<Invite>> scanInvites(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Invite> out;
  for (const auto& r : *rows) {
    auto inv = scanInvite(r);
    if (!inv) return Fail("malformed row");
    out.push_back(std::move(*inv));
  }
  return out;
}

}  // namespace

// CreatedAt and ConsumedAt of `inv` are not sent; the returned invitation carries what the
// database stored.
Result<Invite> Store::Create(const Context& ctx, const Invite& inv) const {
  auto rows = scanInvites(pool_->Query(kCreate, {Param::Text(inv.Token), Param::Text(inv.Email),
                                                 Param::Text(inv.Username), Param::Time(inv.ExpiresAt),
                                                 Param::Bool(inv.Recovery)},
                                       ctx));
  if (!rows) return Wrap(rows.error(), "insert invite");
  if (rows->empty()) return Fail("insert invite: no row");
  return std::move(rows->front());
}

Result<std::vector<Invite>> Store::List(const Context& ctx, bool all) const {
  auto rows = scanInvites(pool_->Query(kList, {Param::Bool(all)}, ctx));
  if (!rows) return Wrap(rows.error(), "list invites");
  return rows;
}

Result<Invite> Store::Revoke(const Context& ctx, std::string_view token) const {
  auto rows = scanInvites(pool_->Query(kRevoke, {Param::Text(token)}, ctx));
  if (!rows) return Wrap(rows.error(), "revoke invite");
  if (!rows->empty()) return std::move(rows->front());
  // Nothing changed: say why, from the row as it stands.
  auto inv = Get(ctx, token);
  if (!inv) return std::unexpected(inv.error());
  // Consumed is tested first, as in Check. An unused row that the UPDATE skipped must have failed
  // its expiry test, which leaves expired as the answer.
  if (inv->ConsumedAt) return Unexpected(ErrConsumed);
  return Unexpected(ErrExpired);
}

// Returns how many invitations were ended; zero is a success. The address is passed on as given,
// with no normalising here.
Result<std::int64_t> Store::RevokeForEmail(const Context& ctx, std::string_view email) const {
  auto n = pool_->Exec(kRevokeForEmail, {Param::Text(email)}, ctx);
  if (!n) return Wrap(n.error(), "revoke invites");
  return n;
}

// Both forms share kPurgeable, so a dry run counts by the same condition the delete uses. With an
// age of 86400, an invitation used two days ago goes even if its expires_at is still ahead. The
// age must not be negative: -60 puts the cutoff a minute in the future and takes in invitations
// that are still usable.
Result<std::int64_t> Store::Purge(const Context& ctx, std::chrono::seconds age, bool dryRun) const {
  const std::string sql = dryRun ? "SELECT count(*) " + std::string(kPurgeable)
                                 : "DELETE " + std::string(kPurgeable);
  const std::vector<Param> params{Param::Int(age.count())};
  if (!dryRun) {
    auto n = pool_->Exec(sql, params, ctx);
    if (!n) return Wrap(n.error(), "purge invites");
    return n;
  }
  auto row = pool_->QueryRow(sql, params, ctx);
  if (!row) return Wrap(row.error(), "purge invites");
  // The outer result tells whether the query ran, the inner one whether it gave a row; both must
  // hold before the count is read.
  if (!*row) return Fail("purge invites: no answer");
  auto n = (*row)->Int(0);
  if (!n) return Wrap(n.error(), "purge invites");
  return n;
}

}  // namespace kivaro::invite
