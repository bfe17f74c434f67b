#include "cli/output.hpp"

#include <charconv>
#include <ostream>

#include "common/quote.hpp"
#include "config/config.hpp"
#include "schema/schema.hpp"

namespace kivaro::cli {

namespace json = boost::json;

int Output::Done(const json::value& v, std::string_view text) const {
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

std::optional<std::chrono::seconds> ParseAge(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char unit = s.back();
  s.remove_suffix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  std::int64_t per = 0;
  switch (unit) {
    case 's': per = 1; break;
    case 'm': per = 60; break;
    case 'h': per = 3600; break;
    case 'd': per = 86400; break;
    case 'w': per = 7 * 86400; break;
    default: return std::nullopt;
  }
  // Past a century is a typo, and would overflow the instants it is added to.
  if (n > std::int64_t{100} * 366 * 86400 / per) return std::nullopt;
  return std::chrono::seconds(n * per);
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
    if (auto ok = schema::Check(ctx, **pool); !ok) {
      (*pool)->Close();
      return std::unexpected(ok.error());
    }
  }
  return pool;
}

}  // namespace kivaro::cli
