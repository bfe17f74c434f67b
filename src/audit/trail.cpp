#include "audit/trail.hpp"

namespace kivaro::audit {
namespace {

using postgres::Param;

constexpr std::string_view kList =
    "SELECT e.id, COALESCE(e.user_id, 0), COALESCE(u.email, ''), e.type, e.ok, e.detail, e.ip, "
    "e.user_agent, e.created_at FROM auth_events e LEFT JOIN users u ON u.id = e.user_id "
    "WHERE ($1::bigint IS NULL OR e.user_id = $1) AND ($2::text IS NULL OR e.type = $2) "
    "AND ($3::timestamptz IS NULL OR e.created_at >= $3) "
    "ORDER BY e.created_at DESC, e.id DESC LIMIT $4";
// Once the trail is sealed, events go only up to a seal, whole seals at a time: the newest seal
// all of whose events are past the age stays as the start of the chain, the ones before it go.
// An unsealed trail loses its events by age alone.
#define KIVARO_PURGE_BOUNDARY                                                              \
  "(SELECT max(s.last_id) FROM audit_seals s WHERE s.last_id < COALESCE((SELECT min(r.id) " \
  "FROM auth_events r WHERE r.created_at >= now() - $1 * interval '1 second'), "            \
  "9223372036854775807))"
constexpr std::string_view kPurgeable =
    "FROM auth_events WHERE CASE WHEN EXISTS (SELECT 1 FROM audit_seals) "
    "THEN id <= COALESCE(" KIVARO_PURGE_BOUNDARY ", 0) "
    "ELSE created_at < now() - $1 * interval '1 second' END";
constexpr std::string_view kPurgeSeals =
    "WITH dropped AS (DELETE FROM audit_seals WHERE last_id < " KIVARO_PURGE_BOUNDARY ") ";
#undef KIVARO_PURGE_BOUNDARY

}  // namespace

Result<std::vector<Recorded>> List(const postgres::Pool& pool, const Context& ctx, const Filter& f) {
  auto rows = pool.Query(kList,
                         {f.UserID ? Param::Int(*f.UserID) : Param::Null(),
                          f.Type ? Param::Text(*f.Type) : Param::Null(),
                          f.Since ? Param::Time(*f.Since) : Param::Null(), Param::Int(f.Limit)},
                         ctx);
  if (!rows) return Wrap(rows.error(), "list audit events");
  std::vector<Recorded> out;
  for (const auto& r : *rows) {
    auto id = r.Int(0);
    auto user = r.Int(1);
    auto email = r.Text(2);
    auto type = r.Text(3);
    auto ok = r.Bool(4);
    auto detail = r.Text(5);
    auto ip = r.Text(6);
    auto ua = r.Text(7);
    auto at = r.Time(8);
    if (!id || !user || !email || !type || !ok || !detail || !ip || !ua || !at)
      return Fail("list audit events: malformed row");
    out.push_back({*id, *user, std::move(*email), std::move(*type), *ok, std::move(*detail),
                   std::move(*ip), std::move(*ua), *at});
  }
  return out;
}

Result<std::int64_t> Purge(const postgres::Pool& pool, const Context& ctx, std::chrono::seconds age,
                           bool dryRun) {
  const std::vector<Param> params{Param::Int(age.count())};
  if (!dryRun) {
    auto n = pool.Exec(std::string(kPurgeSeals) + "DELETE " + std::string(kPurgeable), params, ctx);
    if (!n) return Wrap(n.error(), "purge audit events");
    return n;
  }
  auto row = pool.QueryRow("SELECT count(*) " + std::string(kPurgeable), params, ctx);
  if (!row) return Wrap(row.error(), "purge audit events");
  if (!*row) return Fail("purge audit events: no answer");
  auto n = (*row)->Int(0);
  if (!n) return Wrap(n.error(), "purge audit events");
  return n;
}

}  // namespace kivaro::audit
