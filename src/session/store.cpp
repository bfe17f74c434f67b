/*
 * Reads and changes the rows of the sessions table. Static builders pair each SQL text with its
 * parameters, and the matching From functions decode the answers, so the same statement can run
 * alone through pool_ or inside a caller's batch. A row is live while it is not revoked and its
 * expiry lies ahead of the database's now(), so the application's clock plays no part. Revoking
 * only sets a flag; rows are deleted by Purge alone.
 */
#include "session/store.hpp"

#include "common/utf8.hpp"

namespace kivaro::session {

namespace {
// The flag is a literal false, so Session::Revoked is ignored on insert.
constexpr std::string_view kCreate =
    "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
    "VALUES ($1, $2, $3, $4, $5, $6, false)";
// A session of an account the operator disabled is no longer live, even one that survived the
// revocation that goes with disabling (a sign-in finishing at that very moment).
constexpr std::string_view kGet =
    "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''), COALESCE(user_agent, ''), "
    "revoked FROM sessions WHERE id = $1 AND NOT revoked AND expires_at > now() "
    "AND NOT EXISTS (SELECT 1 FROM users WHERE users.id = sessions.user_id "
    "AND users.status = 'disabled')";
// Both answer the sessions they revoked, so that a batch learns what they did.
constexpr std::string_view kRevoke =
    "UPDATE sessions SET revoked = true "
    "WHERE id = $1 AND user_id = $2 AND NOT revoked AND expires_at > now() RETURNING id";
// If $2 is not one of the user's sessions, nothing is spared and all their live ones are revoked.
constexpr std::string_view kRevokeOthers =
    "UPDATE sessions SET revoked = true "
    "WHERE user_id = $1 AND id <> $2 AND NOT revoked AND expires_at > now() RETURNING id";
// Does not check the owner, unlike kRevoke, so the caller must already know the id is the right
// one.
constexpr std::string_view kRevokeID =
    "UPDATE sessions SET revoked = true WHERE id = $1 AND NOT revoked AND expires_at > now() "
    "RETURNING id";
// Oldest by creation; the one kept is named, so that a clock stepping back cannot end it.
constexpr std::string_view kRevokeOldest =
    "UPDATE sessions SET revoked = true WHERE id IN (SELECT id FROM sessions "
    "WHERE user_id = $1 AND id <> $2 AND NOT revoked AND expires_at > now() "
    "ORDER BY created_at DESC, id OFFSET $3) RETURNING id";

// Scan goes by position, so the order here must match the column lists of both kGet and kListLive.
Result<Session> scanSession(const postgres::Row& row) {
  Session s;
  if (auto ok = row.Scan(s.ID, s.UserID, s.CreatedAt, s.ExpiresAt, s.IP, s.UserAgent, s.Revoked);
      !ok)
    return Up(ok);
  return s;
}
}  // namespace

Status Store::Create(const Context& ctx, const Session& s) const {
  // The address and agent come from request headers, which may carry bytes that are not UTF-8
  // or a NUL; the database would refuse the row for them and the sign-in would fail with it.
  const auto st = CreateStatement(s);
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Up(n, "insert session");
  return {};
}

// Scrubbing happens here rather than in Create, so an insert sent in a batch gets it too.
postgres::Statement Store::CreateStatement(const Session& s) {
  return {kCreate,
          {postgres::Param::Text(s.ID), postgres::Param::Int(s.UserID),
           postgres::Param::Time(s.CreatedAt), postgres::Param::Time(s.ExpiresAt),
           postgres::Param::Text(utf8::ScrubText(s.IP)),
           postgres::Param::Text(utf8::ScrubText(s.UserAgent))}};
}

Result<Session> Store::Get(const Context& ctx, std::string_view id) const {
  const auto stmt = GetStatement(id);
  return GetFrom(pool_->Query(stmt.sql, stmt.params, ctx));
}

postgres::Statement Store::GetStatement(std::string_view id) {
  return {kGet, {postgres::Param::Text(id)}};
}

// An unknown, expired or revoked session and one of a disabled account all give no row, and so the
// same bare ErrNotFound. Other errors gain the "get session" prefix, which lets callers tell a
// failure from an absence.
Result<Session> Store::GetFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "get session");
  if (rows->empty()) return Unexpected(ErrNotFound);
  auto s = scanSession(rows->front());
  if (!s) return Up(s, "get session");
  return s;
}

namespace {

// The id breaks ties between equal creation times, which keeps the order stable.
constexpr std::string_view kListLive =
    "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''), COALESCE(user_agent, ''), "
    "revoked FROM sessions WHERE user_id = $1 AND NOT revoked AND expires_at > now() "
    "ORDER BY created_at DESC, id";
// Answers how many it revoked as a row, so that it reads the same in a batch.
constexpr std::string_view kRevokeAll =
    "WITH r AS (UPDATE sessions SET revoked = true "
    "WHERE user_id = $1 AND NOT revoked AND expires_at > now() RETURNING 1) "
    "SELECT count(*) FROM r";
// A revoked row has no instant of revocation: its creation stands in, which is never later.
constexpr std::string_view kPurgeable =
    "FROM sessions WHERE expires_at < now() - $1 * interval '1 second' "
    "OR (revoked AND created_at < now() - $1 * interval '1 second')";

}  // namespace

// A user without live sessions gets an empty vector, while one unreadable row fails the whole
// list.
Result<std::vector<Session>> Store::ListLive(const Context& ctx, std::int64_t userID) const {
  auto rows = pool_->Query(kListLive, {postgres::Param::Int(userID)}, ctx);
  if (!rows) return Wrap(rows.error(), "list sessions");
  std::vector<Session> out;
  for (const auto& r : *rows) {
    auto s = scanSession(r);
    if (!s) return Wrap(s.error(), "list sessions");
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::int64_t> Store::RevokeAll(const Context& ctx, std::int64_t userID) const {
  const auto st = RevokeAllStatement(userID);
  return RevokedFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::RevokeAllStatement(std::int64_t userID) {
  return {kRevokeAll, {postgres::Param::Int(userID)}};
}

// Reads the single count row of kRevokeAll. count(*) yields a row even when nothing was revoked,
// so an empty answer is an error and not zero.
Result<std::int64_t> Store::RevokedFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "revoke sessions");
  if (rows->empty()) return Fail("revoke sessions: no row returned");
  std::int64_t n = 0;
  if (auto ok = rows->front().Scan(n); !ok) return Wrap(ok.error(), "revoke sessions");
  return n;
}

// Deletes rows that ended more than `age` ago, or just counts them when dryRun is set; both share
// kPurgeable, so they select by the same condition. With an age of 30 days, $1 is 2592000: a row
// that expired 31 days ago goes and one that expired 29 days ago stays, unless it was revoked and
// created over 30 days ago.
Result<std::int64_t> Store::Purge(const Context& ctx, std::chrono::seconds age, bool dryRun) const {
  const std::vector<postgres::Param> params{postgres::Param::Int(age.count())};
  if (!dryRun) {
    auto n = pool_->Exec("DELETE " + std::string(kPurgeable), params, ctx);
    if (!n) return Wrap(n.error(), "purge sessions");
    return n;
  }
  auto row = pool_->QueryRow("SELECT count(*) " + std::string(kPurgeable), params, ctx);
  if (!row) return Wrap(row.error(), "purge sessions");
  // The outer result carries a query error, the inner one the absence of a row.
  if (!*row) return Fail("purge sessions: no answer");
  auto n = (*row)->Int(0);
  if (!n) return Wrap(n.error(), "purge sessions");
  return n;
}

// False means nothing changed: the id is unknown, belongs to another user, or is already revoked
// or expired.
Result<bool> Store::Revoke(const Context& ctx, std::int64_t userID, std::string_view id) const {
  const auto st = RevokeStatement(userID, id);
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Wrap(n.error(), "revoke session");
  return *n > 0;
}

Result<std::int64_t> Store::RevokeOthers(const Context& ctx, std::int64_t userID,
                                         std::string_view keepID) const {
  const auto st = RevokeOthersStatement(userID, keepID);
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Wrap(n.error(), "revoke other sessions");
  return n;
}

// The id is $1 and the user $2, the reverse of the argument order.
postgres::Statement Store::RevokeStatement(std::int64_t userID, std::string_view id) {
  return {kRevoke, {postgres::Param::Text(id), postgres::Param::Int(userID)}};
}

postgres::Statement Store::RevokeOthersStatement(std::int64_t userID, std::string_view keepID) {
  return {kRevokeOthers, {postgres::Param::Int(userID), postgres::Param::Text(keepID)}};
}

postgres::Statement Store::RevokeIDStatement(std::string_view id) {
  return {kRevokeID, {postgres::Param::Text(id)}};
}

// `max` counts the kept session, so the OFFSET is one less. With max 3 and four other live
// sessions, the two newest others are skipped and the two oldest revoked, leaving three. A max of
// 1 or below gives 0 and revokes all the others; PostgreSQL rejects a negative OFFSET.
postgres::Statement Store::RevokeOldestStatement(std::int64_t userID, std::string_view keepID,
                                                 std::int64_t max) {
  return {kRevokeOldest, {postgres::Param::Int(userID), postgres::Param::Text(keepID),
                          postgres::Param::Int(max > 1 ? max - 1 : 0)}};
}

// Counts the ids sent back by RETURNING, one per revoked session. It does not suit kRevokeAll,
// whose answer is one row holding the count; RevokedFrom reads that.
Result<std::int64_t> Store::RevokedRowsFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "revoke sessions");
  return static_cast<std::int64_t>(rows->size());
}

}  // namespace kivaro::session
