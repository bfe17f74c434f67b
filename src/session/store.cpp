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

}  // namespace kivaro::session
