#include "session/store.hpp"

#include "common/utf8.hpp"

namespace kivaro::session {

namespace {
constexpr std::string_view kCreate =
    "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
    "VALUES ($1, $2, $3, $4, $5, $6, false)";
constexpr std::string_view kGet =
    "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''), COALESCE(user_agent, ''), "
    "revoked FROM sessions WHERE id = $1 AND NOT revoked AND expires_at > now()";

Result<Session> scanSession(const postgres::Row& row) {
  Session s;
  auto id = row.Text(0);
  if (!id) return std::unexpected(id.error());
  auto userID = row.Int(1);
  if (!userID) return std::unexpected(userID.error());
  auto created = row.Time(2);
  if (!created) return std::unexpected(created.error());
  auto expires = row.Time(3);
  if (!expires) return std::unexpected(expires.error());
  auto ip = row.Text(4);
  if (!ip) return std::unexpected(ip.error());
  auto ua = row.Text(5);
  if (!ua) return std::unexpected(ua.error());
  auto revoked = row.Bool(6);
  if (!revoked) return std::unexpected(revoked.error());
  s.ID = std::move(*id);
  s.UserID = *userID;
  s.CreatedAt = *created;
  s.ExpiresAt = *expires;
  s.IP = std::move(*ip);
  s.UserAgent = std::move(*ua);
  s.Revoked = *revoked;
  return s;
}
}  // namespace

Status Store::Create(const Context& ctx, const Session& s) const {
  // The address and agent come from request headers, which may carry bytes that are not UTF-8
  // or a NUL; the database would refuse the row for them and the sign-in would fail with it.
  auto n = pool_->Exec(kCreate,
                       {postgres::Param::Text(s.ID), postgres::Param::Int(s.UserID),
                        postgres::Param::Time(s.CreatedAt), postgres::Param::Time(s.ExpiresAt),
                        postgres::Param::Text(utf8::ScrubText(s.IP)),
                        postgres::Param::Text(utf8::ScrubText(s.UserAgent))},
                       ctx);
  if (!n) return Wrap(n.error(), "insert session");
  return {};
}

Result<Session> Store::Get(const Context& ctx, std::string_view id) const {
  const auto stmt = GetStatement(id);
  return GetFrom(pool_->Query(stmt.sql, stmt.params, ctx));
}

postgres::Statement Store::GetStatement(std::string_view id) {
  return {kGet, {postgres::Param::Text(id)}};
}

Result<Session> Store::GetFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Wrap(rows.error(), "get session");
  if (rows->empty()) return Unexpected(ErrNotFound);
  auto s = scanSession(rows->front());
  if (!s) return Wrap(s.error(), "get session");
  return s;
}

namespace {

constexpr std::string_view kListLive =
    "SELECT id, user_id, created_at, expires_at, COALESCE(ip, ''), COALESCE(user_agent, ''), "
    "revoked FROM sessions WHERE user_id = $1 AND NOT revoked AND expires_at > now() "
    "ORDER BY created_at DESC, id";
constexpr std::string_view kRevokeAll =
    "UPDATE sessions SET revoked = true WHERE user_id = $1 AND NOT revoked AND expires_at > now()";
// A revoked row has no instant of revocation: its creation stands in, which is never later.
constexpr std::string_view kPurgeable =
    "FROM sessions WHERE expires_at < now() - $1 * interval '1 second' "
    "OR (revoked AND created_at < now() - $1 * interval '1 second')";

}  // namespace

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
  auto n = pool_->Exec(kRevokeAll, {postgres::Param::Int(userID)}, ctx);
  if (!n) return Wrap(n.error(), "revoke sessions");
  return n;
}

Result<std::int64_t> Store::Purge(const Context& ctx, std::chrono::seconds age, bool dryRun) const {
  const std::vector<postgres::Param> params{postgres::Param::Int(age.count())};
  if (!dryRun) {
    auto n = pool_->Exec("DELETE " + std::string(kPurgeable), params, ctx);
    if (!n) return Wrap(n.error(), "purge sessions");
    return n;
  }
  auto row = pool_->QueryRow("SELECT count(*) " + std::string(kPurgeable), params, ctx);
  if (!row) return Wrap(row.error(), "purge sessions");
  if (!*row) return Fail("purge sessions: no answer");
  auto n = (*row)->Int(0);
  if (!n) return Wrap(n.error(), "purge sessions");
  return n;
}

}  // namespace kivaro::session
