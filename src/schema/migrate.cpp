#include <algorithm>

#include "schema/schema.hpp"

namespace kivaro::schema {
namespace {

// Everything the schema can create, one line each, named as the change that creates it, with
// the table a column or key belongs to (they come with a new table and are not told apart).
constexpr std::string_view kObjects = R"(
SELECT 'created table ' || c.relname, '' FROM pg_class c
  WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p')
UNION ALL
SELECT 'added column ' || c.relname || '.' || a.attname, c.relname FROM pg_attribute a
  JOIN pg_class c ON c.oid = a.attrelid
  WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p')
    AND a.attnum > 0 AND NOT a.attisdropped
UNION ALL
SELECT 'created index ' || c.relname, '' FROM pg_class c
  WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'i'
    AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = c.oid)
UNION ALL
SELECT 'added constraint ' || k.conname, t.relname FROM pg_constraint k
  JOIN pg_class t ON t.oid = k.conrelid
  WHERE k.connamespace = current_schema()::regnamespace AND k.contype <> 'n')";

// Any fixed key serves: it only has to be the same for every migrating process.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(7310595611427770817)";

struct Object {
  std::string change, table;
  bool operator==(const Object&) const = default;
};

Result<std::vector<Object>> objects(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Object> out;
  for (const auto& r : *rows) {
    if (r.Size() == 0 || r.IsNull(0)) continue;
    auto change = r.Text(0);
    if (!change) return std::unexpected(change.error());
    Object o{std::move(*change), {}};
    if (r.Size() > 1 && !r.IsNull(1)) o.table = *r.Text(1);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Migrate(const Context& ctx, const postgres::Pool& pool) {
  // One text is one transaction: a statement that fails leaves the database as it was.
  std::string script = std::string(kLock) + ";\n" + std::string(kObjects) + ";\n";
  script += SQL;
  script += ";\n" + std::string(kObjects);
  auto results = pool.Script(script, ctx);
  if (!results) return Wrap(results.error(), "migrate");
  if (results->size() < 3) return Fail("migrate: too few answers");
  auto before = objects((*results)[1]);
  auto after = objects(results->back());
  if (!before) return Wrap(before.error(), "migrate");
  if (!after) return Wrap(after.error(), "migrate");
  std::vector<Object> added;
  for (auto& obj : *after)
    if (std::find(before->begin(), before->end(), obj) == before->end()) added.push_back(std::move(obj));
  std::vector<std::string> newTables, changes;
  for (const auto& o : added)
    if (o.change.starts_with("created table ")) newTables.push_back(o.change.substr(14));
  for (auto& o : added)
    if (std::find(newTables.begin(), newTables.end(), o.table) == newTables.end())
      changes.push_back(std::move(o.change));
  // What the script's own statements answered (RETURNING) says what they added.
  for (std::size_t i = 2; i + 1 < results->size(); ++i) {
    auto rows = objects((*results)[i]);
    if (!rows) return Wrap(rows.error(), "migrate");
    for (auto& r : *rows) changes.push_back(std::move(r.change));
  }
  return changes;
}

}  // namespace kivaro::schema
