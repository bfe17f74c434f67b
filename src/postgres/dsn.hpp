#pragma once
// Connection strings: which parts are ours (pool settings) and which go to libpq.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kivaro::postgres {

// libpq keyword/value pairs, ready for PQconnectStartParams.
struct ConnParams {
  std::vector<std::pair<std::string, std::string>> options;
  std::string Get(std::string_view keyword) const;  // empty when absent
};

// v as a value of a "key=value" connection string: in single quotes, with ' and \ escaped.
std::string QuoteConnValue(std::string_view v);

// Accepts "postgres[ql]://..." URLs and "key=value ..." strings. Settings named pool_* belong to the
// pool, whose limits the program fixes, so they are dropped here rather than refused by libpq.
// Errors are libpq's wording with any password in them masked.
[[nodiscard]] Result<ConnParams> ParseDSN(std::string_view dsn);

}  // namespace kivaro::postgres
