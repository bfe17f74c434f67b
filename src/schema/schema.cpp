/*
 * Works out which columns the schema's SQL text creates and compares them with those in the live
 * database. Statements cuts the text up, Columns reads "table.column" names from the CREATE TABLE
 * and ALTER TABLE statements it recognises, and Missing looks each up in the catalog. Check
 * reduces the outcome to a status. Nothing here changes the database, and types, indexes and
 * constraints are not compared.
 */
#include "schema/schema.hpp"

#include <algorithm>
#include <cctype>

namespace kivaro::schema {
namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char may hold for
// non-ASCII bytes.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The words of a statement, lower-cased, up to `n` of them.
std::vector<std::string> words(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (out.size() < n && i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j]) && s[j] != '(') ++j;
    // Reached at the end of the text or at a '('. "CREATE TABLE IF NOT EXISTS t (id int)"
    // therefore gives six words, ending with the table name.
    if (j == i) break;
    out.push_back(lower(s.substr(i, j - i)));
    i = j;
  }
  return out;
}

// The pieces of a parenthesised list separated by commas at its own depth.
std::vector<std::string_view> splitTopLevel(std::string_view s) {
  std::vector<std::string_view> out;
  // Depth keeps commas inside a type or key together: "a numeric(10,2), b int" gives two pieces,
  // not three.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (s[i] == ',' && depth == 0) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

// PostgreSQL folds unquoted names to lower case and keeps quoted ones as written; the catalog
// holds the result, so names must take that form to compare equal.
std::string unquote(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    return std::string(name.substr(1, name.size() - 2));
  return lower(name);
}

}  // namespace

std::vector<std::string> Statements(std::string_view sql) {
  std::vector<std::string> out;
  std::string cur;
  // Holds the open quote character, or 0 outside quotes. While it is set, semicolons and dashes
  // are plain text.
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      cur += c;
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same text
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      // The newline stands in for the dropped comment, so words on either side of it do not run
      // together.
      cur += '\n';
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == ';') {
      if (auto t = trim(cur); !t.empty()) out.emplace_back(t);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last statement may lack its semicolon.
  if (auto t = trim(cur); !t.empty()) out.emplace_back(t);
  return out;
}

std::vector<std::string> Columns(std::string_view sql) {
  static const std::vector<std::string> notColumns{"constraint", "primary", "unique", "check",
                                                   "foreign", "exclude", "like"};
  std::vector<std::string> out;
  for (const auto& stmt : Statements(sql)) {
    // Nine words reach exactly the column name in "ALTER TABLE t ADD COLUMN IF NOT EXISTS c".
    const auto w = words(stmt, 9);
    if (w.size() >= 6 && w[0] == "create" && w[1] == "table" && w[2] == "if" && w[3] == "not" &&
        w[4] == "exists") {
      const auto open = stmt.find('('), close = stmt.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::string table = unquote(w[5]);
      for (auto piece : splitTopLevel(std::string_view(stmt).substr(open + 1, close - open - 1))) {
        // A first word such as "primary" marks a table constraint, not a column. A quoted name
        // keeps its quotes here, so a column called "check" is not mistaken for one.
        const auto pw = words(piece, 1);
        if (pw.empty() || std::find(notColumns.begin(), notColumns.end(), pw[0]) != notColumns.end())
          continue;
        // Cut from the original piece, since words lower-cased its copy: for "Id" in quotes, the
        // four characters keep their capital.
        out.push_back(table + "." + unquote(trim(piece).substr(0, pw[0].size())));
      }
    } else if (w.size() >= 9 && w[0] == "alter" && w[1] == "table" && w[3] == "add" &&
               w[4] == "column" && w[5] == "if" && w[6] == "not" && w[7] == "exists") {
      out.push_back(unquote(w[2]) + "." + unquote(w[8]));
    }
  }
  return out;
}

Result<std::vector<std::string>> Missing(const Context& ctx, const postgres::Pool& pool) {
  // The catalog rather than information_schema, which hides columns the role has no privilege on.
  auto rows = pool.Query(
      "SELECT c.relname || '.' || a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
      "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p') "
      "AND a.attnum > 0 AND NOT a.attisdropped",
      {}, ctx);
  if (!rows) return Wrap(rows.error(), "check schema");
  std::vector<std::string> present;
  for (const auto& r : *rows) {
    auto name = r.Text(0);
    if (!name) return Wrap(name.error(), "check schema");
    present.push_back(std::move(*name));
  }
  std::vector<std::string> missing;
  // Keeps the order of the SQL text. Columns found in the database alone are ignored.
  for (auto& col : Columns(SQL))
    if (std::find(present.begin(), present.end(), col) == present.end())
      missing.push_back(std::move(col));
  return missing;
}

Status Check(const Context& ctx, const postgres::Pool& pool) {
  auto missing = Missing(ctx, pool);
  // A failed query passes on its own error, so ErrOutOfDate means that the catalog was read and
  // lacks a column.
  if (!missing) return std::unexpected(missing.error());
  if (!missing->empty()) return Unexpected(ErrOutOfDate);
  return {};
}

}  // namespace kivaro::schema
