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
  if (auto ok = row.Scan(s.ID, s.UserID, s.CreatedAt, s.ExpiresAt, s.IP, s.UserAgent, s.Revoked);
      !ok)
    return Up(ok);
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
  if (!n) return Up(n, "insert session");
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
  if (!rows) return Up(rows, "get session");
  if (rows->empty()) return Unexpected(ErrNotFound);
  auto s = scanSession(rows->front());
  if (!s) return Up(s, "get session");
  return s;
}

}  // namespace kivaro::session
