#pragma once
// Reading and pruning the audit trail, for the operator's commands. The service only writes it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "postgres/pool.hpp"

namespace kivaro::audit {

// One auth_events row, with the account's address when it still exists.
struct Recorded {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;  // 0 when the event names no user
  std::string Email{};      // empty when it names none, or the account is gone
  std::string Type{};
  bool OK = false;
  std::string Detail{};
  std::string IP{};
  std::string UserAgent{};
  timefmt::Time CreatedAt{};
};

struct Filter {
  std::optional<std::int64_t> UserID{};
  std::optional<std::string> Type{};
  std::optional<timefmt::Time> Since{};  // inclusive
  std::int64_t Limit = 50;
};

// Newest first.
Result<std::vector<Recorded>> List(const postgres::Pool& pool, const Context& ctx, const Filter& f);

// A person's own trail, for their account page: the events of `userID` of a type in `ok` that
// went through and of a type in `refused` that were refused, newest first, at most `limit`; read
// with RecordedFrom.
postgres::Statement OwnStatement(std::int64_t userID, const std::vector<std::string>& ok,
                                 const std::vector<std::string>& refused, std::int64_t limit);
Result<std::vector<Recorded>> RecordedFrom(const Result<std::vector<postgres::Row>>& rows);
// How many events of `userID` of a type in `types` were refused after `since` (ever, when
// nullopt); read with CountFrom.
postgres::Statement RefusedSinceStatement(std::int64_t userID,
                                          const std::vector<std::string>& types,
                                          std::optional<timefmt::Time> since);
Result<std::int64_t> CountFrom(const Result<std::vector<postgres::Row>>& rows);

// Deletes (or with `dryRun` only counts) events older than `age`; in a sealed trail only up to
// the newest seal whose events are all that old, which stays as the chain's new start.
Result<std::int64_t> Purge(const postgres::Pool& pool, const Context& ctx, std::chrono::seconds age,
                           bool dryRun);

}  // namespace kivaro::audit
