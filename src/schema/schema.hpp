#pragma once
// The database schema this version needs: its text (db/schema.sql, compiled in), the check the
// service runs before it serves, and the upgrade the operator runs with `kivaro migrate`.
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "postgres/pool.hpp"

namespace kivaro::schema {

// db/schema.sql as it was when the program was built.
extern const std::string_view SQL;

// Returned unwrapped by Check; its text is the service's fatal line.
inline constexpr Sentinel ErrOutOfDate{"schema is out of date: run kivaro migrate"};

// The statements of a script, comments dropped, without their closing ";". Knows the quoting
// our schema uses: '...' strings and "..." names; no dollar quoting.
std::vector<std::string> Statements(std::string_view sql);

// "table.column" for every column the schema creates or adds, in the order written.
std::vector<std::string> Columns(std::string_view sql);

// Every column of Columns(SQL) missing from the connection's current schema, as "table.column".
Result<std::vector<std::string>> Missing(const Context& ctx, const postgres::Pool& pool);

// ErrOutOfDate when anything is missing; other failures "check schema: ...".
Status Check(const Context& ctx, const postgres::Pool& pool);

// Runs SQL in one transaction under an advisory lock (two runs at once take turns) and answers
// what it changed: "created table users", "added column users.status", "created index x",
// "added constraint x", and one line per row a statement reports with RETURNING. Empty when the
// database already had everything. Nothing is changed when any statement fails.
Result<std::vector<std::string>> Migrate(const Context& ctx, const postgres::Pool& pool);

}  // namespace kivaro::schema
