#pragma once
// The seals, the audit key and the events they cover, as stored in PostgreSQL.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "postgres/pool.hpp"
#include "seal/canonical.hpp"
#include "seal/key.hpp"

namespace kivaro::seal {

// Another sealer stored a seal for the same events first.
inline constexpr Sentinel ErrRaced{"audit seal: another sealer was first"};
// No audit key yet: no instance with sealing on has run against this database.
inline constexpr Sentinel ErrNoKey{"no audit key yet: the service makes one when it first seals"};

class Store {
 public:
  explicit Store(const postgres::Pool& pool) : pool_(pool) {}

  // The key pair, made and stored first when there is none (a racing maker's key wins).
  Result<KeyPair> EnsureKey(const Context& ctx, std::string_view storageKey) const;
  // The public half; ErrNoKey when there is none.
  Result<std::string> PublicKey(const Context& ctx) const;

  Result<std::optional<Seal>> Last(const Context& ctx) const;
  // Seals with last_id >= fromLastID, in chain order.
  Result<std::vector<Seal>> Seals(const Context& ctx, std::int64_t fromLastID) const;
  // The newest seal whose last id is below `id`, the start of a check from there.
  Result<std::optional<Seal>> Before(const Context& ctx, std::int64_t id) const;
  // The first id of an event at or after `t`; nullopt when there is none.
  Result<std::optional<std::int64_t>> FirstIDSince(const Context& ctx, timefmt::Time t) const;
  // Events with after < id <= upto, in id order, at most `limit`.
  Result<std::vector<Event>> Events(const Context& ctx, std::int64_t after, std::int64_t upto,
                                    std::int64_t limit) const;
  // Stores a seal and answers its id; ErrRaced when its number or first id was taken already.
  Result<std::int64_t> Insert(const Context& ctx, const Seal& s) const;
  // The last id handed out for an event, committed or not; 0 before the first.
  Result<std::int64_t> LastAssignedID(const Context& ctx) const;
  // Events with an id above `id`.
  Result<std::int64_t> CountAfter(const Context& ctx, std::int64_t id) const;

 private:
  const postgres::Pool& pool_;
};

// Where a check or an export starts: an event id, an instant, or the first kept seal.
struct Since {
  std::optional<std::int64_t> ID{};
  std::optional<timefmt::Time> At{};
};
// The seals from the start (the newest seal below it, which then stands as the boundary) and
// every event after that seal; from the first kept seal with every event when neither is given.
[[nodiscard]] Result<Trail> Load(const Store& store, const Context& ctx, const Since& since);

}  // namespace kivaro::seal
