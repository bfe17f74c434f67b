#pragma once
// The `sessions` table. Expiry and revocation are decided by the query, on the database's clock.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "postgres/pool.hpp"
#include "session/session.hpp"

namespace kivaro::session {

class Store {
 public:
  explicit Store(const postgres::Pool& pool) : pool_(&pool) {}
  // Always writes `revoked` false, whatever `s.Revoked` says. `IP` and `UserAgent` are stored
  // with what is not UTF-8 text (and NUL) replaced by U+FFFD. Errors: "insert session: ...".
  [[nodiscard]] Status Create(const Context& ctx, const Session& s) const;
  // Create's statement, for a caller that sends it in a batch of its own.
  static postgres::Statement CreateStatement(const Session& s);
  // ErrNotFound unwrapped when no live row has that id (nor when its account is disabled);
  // other failures "get session: ...".
  [[nodiscard]] Result<Session> Get(const Context& ctx, std::string_view id) const;
  // Get's statement, for a caller that sends it in a batch of its own, and how its answer reads.
  static postgres::Statement GetStatement(std::string_view id);
  [[nodiscard]] static Result<Session> GetFrom(const Result<std::vector<postgres::Row>>& rows);

  // The user's live sessions (neither revoked nor expired), newest first.
  Result<std::vector<Session>> ListLive(const Context& ctx, std::int64_t userID) const;
  // Revokes every live session of the user at once; answers how many.
  Result<std::int64_t> RevokeAll(const Context& ctx, std::int64_t userID) const;
  // RevokeAll's statement, for a caller that sends it in a batch of its own, and how its answer
  // reads.
  static postgres::Statement RevokeAllStatement(std::int64_t userID);
  [[nodiscard]] static Result<std::int64_t> RevokedFrom(
      const Result<std::vector<postgres::Row>>& rows);
  // Deletes (or with `dryRun` only counts) sessions expired longer ago than `age`, and revoked
  // ones created longer ago than `age`.
  Result<std::int64_t> Purge(const Context& ctx, std::chrono::seconds age, bool dryRun) const;

  // Revokes the session `id` when it is live and belongs to `userID`: true when it did.
  Result<bool> Revoke(const Context& ctx, std::int64_t userID, std::string_view id) const;
  // Revokes every live session of `userID` but `keepID`; answers how many.
  Result<std::int64_t> RevokeOthers(const Context& ctx, std::int64_t userID,
                                    std::string_view keepID) const;
  // Revoke's and RevokeOthers's statements, for a caller that sends them in a batch of its own,
  // and how either answer reads: how many sessions it revoked, one row each.
  static postgres::Statement RevokeStatement(std::int64_t userID, std::string_view id);
  static postgres::Statement RevokeOthersStatement(std::int64_t userID, std::string_view keepID);
  [[nodiscard]] static Result<std::int64_t> RevokedRowsFrom(
      const Result<std::vector<postgres::Row>>& rows);
  // Revokes the live session `id` whoever holds it, for a sign-in that replaces the session its
  // request carried. Answered like Revoke's.
  static postgres::Statement RevokeIDStatement(std::string_view id);
  // Revokes the live sessions of `userID` beyond the `max` newest, `keepID` (the one just made,
  // in the same transaction) always among those kept. Answered like Revoke's.
  static postgres::Statement RevokeOldestStatement(std::int64_t userID, std::string_view keepID,
                                                   std::int64_t max);

 private:
  const postgres::Pool* pool_;  // shared and safe for concurrent use; the store holds nothing else
};

inline Store NewStore(const postgres::Pool& pool) { return Store(pool); }

}  // namespace kivaro::session
