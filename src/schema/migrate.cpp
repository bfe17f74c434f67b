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
  // One text is one transaction: a statement that fails leaves the database as it was. The
  // catalog is read before the first statement and after each, so that every change is told in
  // the order the schema writes it, not in whatever order the catalog returns its rows.
  const auto statements = Statements(SQL);
  std::string script = std::string(kLock) + ";\n" + std::string(kObjects) + ";\n";
  for (const auto& s : statements) script += s + ";\n" + std::string(kObjects) + ";\n";
  auto results = pool.Script(script, ctx);
  if (!results) return Wrap(results.error(), "migrate");
  if (results->size() != 2 + 2 * statements.size()) return Fail("migrate: wrong number of answers");
  auto seen = objects((*results)[1]);
  if (!seen) return Wrap(seen.error(), "migrate");
  std::vector<std::string> newTables, changes;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto after = objects((*results)[3 + 2 * i]);
    if (!after) return Wrap(after.error(), "migrate");
    std::vector<Object> added;
    for (auto& obj : *after)
      if (std::find(seen->begin(), seen->end(), obj) == seen->end()) added.push_back(obj);
    // One statement can add several (a table's keys); their own order is the catalog's.
    std::sort(added.begin(), added.end(),
              [](const Object& a, const Object& b) { return a.change < b.change; });
    for (const auto& o : added)
      if (o.change.starts_with("created table ")) newTables.push_back(o.change.substr(14));
    for (auto& o : added)
      if (std::find(newTables.begin(), newTables.end(), o.table) == newTables.end())
        changes.push_back(std::move(o.change));
    // What the statement itself answered (RETURNING) says what it added.
    auto rows = objects((*results)[2 + 2 * i]);
    if (!rows) return Wrap(rows.error(), "migrate");
    for (auto& r : *rows) changes.push_back(std::move(r.change));
    seen = std::move(after);
  }
  return changes;
}

}  // namespace kivaro::schema
