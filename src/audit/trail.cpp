#include "audit/trail.hpp"

namespace kivaro::audit {
namespace {

using postgres::Param;

// Every read of rows answers these columns, in this order; scanned by `recorded`.
constexpr std::string_view kColumns =
    "SELECT e.id, COALESCE(e.user_id, 0), COALESCE(u.email, ''), e.type, e.ok, e.detail, e.ip, "
    "e.user_agent, e.created_at FROM auth_events e LEFT JOIN users u ON u.id = e.user_id ";
const std::string kList =
    std::string(kColumns) +
    "WHERE ($1::bigint IS NULL OR e.user_id = $1) AND ($2::text IS NULL OR e.type = $2) "
    "AND ($3::timestamptz IS NULL OR e.created_at >= $3) "
    "ORDER BY e.created_at DESC, e.id DESC LIMIT $4";
// Which kinds of event are kept depends on whether they went through, so the filter picks the
// list by `ok` row by row; the index on (user_id, created_at) still does the ordering.
const std::string kOwn = std::string(kColumns) +
                         "WHERE e.user_id = $1 "
                         "AND e.type = ANY(CASE WHEN e.ok THEN $2::text[] ELSE $3::text[] END) "
                         "ORDER BY e.created_at DESC, e.id DESC LIMIT $4";
constexpr std::string_view kRefusedSince =
    "SELECT count(*) FROM auth_events WHERE user_id = $1 AND NOT ok AND type = ANY($2::text[]) "
    "AND ($3::timestamptz IS NULL OR created_at > $3)";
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

Result<Recorded> recorded(const postgres::Row& r) {
  Recorded e;
  if (auto ok = r.Scan(e.ID, e.UserID, e.Email, e.Type, e.OK, e.Detail, e.IP, e.UserAgent,
                       e.CreatedAt);
      !ok)
    return Up(ok, "malformed row");
  return e;
}

}  // namespace

Result<std::vector<Recorded>> List(const postgres::Pool& pool, const Context& ctx, const Filter& f) {
  auto rows = pool.Query(kList,
                         {f.UserID ? Param::Int(*f.UserID) : Param::Null(),
                          f.Type ? Param::Text(*f.Type) : Param::Null(),
                          f.Since ? Param::Time(*f.Since) : Param::Null(), Param::Int(f.Limit)},
                         ctx);
  return RecordedFrom(rows);
}

postgres::Statement OwnStatement(std::int64_t userID, const std::vector<std::string>& ok,
                                 const std::vector<std::string>& refused, std::int64_t limit) {
  return {kOwn, {Param::Int(userID), Param::TextArray(ok), Param::TextArray(refused),
                 Param::Int(limit)}};
}

Result<std::vector<Recorded>> RecordedFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "list audit events");
  std::vector<Recorded> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto e = recorded(r);
    if (!e) return Up(e, "list audit events");
    out.push_back(std::move(*e));
  }
  return out;
}

postgres::Statement RefusedSinceStatement(std::int64_t userID,
                                          const std::vector<std::string>& types,
                                          std::optional<timefmt::Time> since) {
  return {kRefusedSince, {Param::Int(userID), Param::TextArray(types),
                          since ? Param::Time(*since) : Param::Null()}};
}

Result<std::int64_t> CountFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows, "count audit events");
  if (rows->empty()) return Fail("count audit events: no answer");
  std::int64_t n = 0;
  if (auto ok = rows->front().Scan(n); !ok) return Up(ok, "count audit events");
  return n;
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
