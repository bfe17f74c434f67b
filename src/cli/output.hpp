#pragma once
// What every command shares: where it writes, how it prints, how it reaches the database.
#include <boost/json.hpp>
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "postgres/pool.hpp"

namespace kivaro::cli {

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;

  // The command's answer: JSON when asked for, else `text`. Exit status 0.
  int Done(const boost::json::value& v, std::string_view text) const;
  // The error on standard error. Exit status 1.
  int Failed(std::string_view message) const;
};

// Columns padded to their widest cell, two spaces apart; the header in capitals. Cells are
// escaped as quote::Visible does: controls and bidirectional overrides never reach the terminal.
std::string Table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows);

// "2026-01-02T15:04:05Z" for tables, the full instant for JSON; "-" and null when absent.
std::string When(std::optional<timefmt::Time> t);
boost::json::value WhenJSON(std::optional<timefmt::Time> t);

using timefmt::ParseAge;

// A pool on KIVARO_POSTGRES_DSN (the only setting it reads). With `checkSchema` it also refuses
// a database that needs `kivaro migrate` first.
Result<std::shared_ptr<postgres::Pool>> OpenDatabase(bool checkSchema);

// How long a command waits for the database at most.
inline constexpr std::chrono::seconds kCommandTimeout{30};

}  // namespace kivaro::cli
