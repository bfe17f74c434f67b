/*
 * Turns a command's result into terminal text or JSON, and opens the database for the commands
 * that need it. Such a command gets its pool from OpenDatabase, builds both a JSON value and a
 * text, where Table and When help with the text, and hands the two to Done, which prints one of
 * them. Errors go through Failed to the other stream. Both return the integer that a command can
 * use as its exit status.
 */
#include "cli/output.hpp"

#include <charconv>
#include <ostream>

#include "common/quote.hpp"
#include "config/config.hpp"
#include "schema/schema.hpp"

namespace kivaro::cli {

namespace json = boost::json;

int Output::Done(const json::value& v, std::string_view text) const {
  // Before `::` only namespaces and types are looked up, so `json::` is the alias while plain
  // `json` is the member flag.
  if (json) out << json::serialize(v) << '\n';
  else out << text;
  out.flush();
  return 0;
}

int Output::Failed(std::string_view message) const {
  err << "error: " << message << '\n';
  err.flush();
  return 1;
}

std::string Table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& given) {
  // Cells hold what others wrote (a browser's User-Agent, a passkey's name, an audit detail):
  // escaped, so that no control sequence or bidirectional override reaches the terminal.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(given.size());
  for (const auto& r : given) {
    auto& escaped = rows.emplace_back();
    for (const auto& cell : r) escaped.push_back(quote::Visible(cell));
  }
  std::vector<std::size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& r) {
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  std::string out;
  auto line = [&](const std::vector<std::string>& r, bool upper) {
    std::string l;
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) {
      std::string cell = r[i];
      if (upper)
        for (char& c : cell) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      l += cell;
      // The widths were measured on these same cells, so the subtraction cannot go below zero. In
      // a column 64 wide, TOKEN is followed by 64 - 5 + 2 = 61 spaces; a row's last cell gets
      // none.
      if (i + 1 < r.size()) l += std::string(width[i] - cell.size() + 2, ' ');
    }
    out += l + "\n";
  };
  line(header, true);
  for (const auto& r : rows) line(r, false);
  return out;
}

std::string When(std::optional<timefmt::Time> t) {
  if (!t) return "-";
  return timefmt::RFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(*t));
}

json::value WhenJSON(std::optional<timefmt::Time> t) {
  if (!t) return nullptr;
  return json::value(timefmt::RFC3339NanoUTC(*t));
}

Result<std::shared_ptr<postgres::Pool>> OpenDatabase(bool checkSchema) {
  const auto cfg = config::Read();
  if (cfg.PostgresDSN.empty()) return Fail("KIVARO_POSTGRES_DSN is required");
  const auto ctx = Context::WithTimeout(kCommandTimeout);
  postgres::PoolOptions opts;
  opts.max_conns = 2;
  auto pool = postgres::Pool::New(ctx, cfg.PostgresDSN, opts);
  if (!pool) return Wrap(pool.error(), "postgres");
  if (checkSchema) {
    // When the check refuses, the pool is closed here, because the caller receives only the error.
    if (auto ok = schema::Check(ctx, **pool); !ok) {
      (*pool)->Close();
      return std::unexpected(ok.error());
    }
  }
  return pool;
}

}  // namespace kivaro::cli
