#pragma once
// Reads and consumes invitations for the ceremonies; creates, lists, revokes and purges them
// for the operator's commands.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "invite/invite.hpp"
#include "postgres/pool.hpp"

namespace kivaro::invite {

// A handle over the shared pool; copies share it.
class Store {
 public:
  explicit Store(const postgres::Pool& pool) : pool_(&pool) {}

  // The invitation whatever its state (used or expired included); ErrNotFound when no row can be
  // read for any reason, the database being down included.
  [[nodiscard]] Result<Invite> Get(const Context& ctx, std::string_view token) const;
  // The invitation when it may be used now; else ErrNotFound (no row, or the row could not be
  // read for any reason, the database being down included), ErrConsumed or ErrExpired.
  [[nodiscard]] Result<Invite> Validate(const Context& ctx, std::string_view token) const;
  // The same against a given reading of the application's clock.
  [[nodiscard]] Result<Invite> Validate(const Context& ctx, std::string_view token,
                                        timefmt::Time now) const;
  // Marks the invitation used. A token without a row, or one already used, changes nothing and
  // is no error; the first consumption's instant is kept. Failures: "consume invite: <cause>".
  [[nodiscard]] Status Consume(const Context& ctx, std::string_view token) const;
  // Marks the invitation used only while it is usable now, and answers whether this call did:
  // of two uses racing with one token, exactly one goes on. Failures: "claim invite: <cause>".
  [[nodiscard]] Result<bool> Claim(const Context& ctx, std::string_view token) const;
  // Get's statement, for a caller that sends it in a batch of its own, and how its answer reads.
  static postgres::Statement GetStatement(std::string_view token);
  [[nodiscard]] static Result<Invite> GetFrom(const Result<std::vector<postgres::Row>>& rows);
  // The invitation the account with WebAuthn user handle `handle` was made from, read as Get's
  // (GetFrom; ErrNotFound too for an account that recorded none).
  static postgres::Statement OfHandleStatement(std::string_view handle);
  // Claim's statement and how its answer reads. A claim that takes nothing fails the batch it is
  // in, so that nothing after it takes effect; its answer then reads false.
  static postgres::Statement ClaimStatement(std::string_view token);
  [[nodiscard]] static Result<bool> ClaimFrom(const Result<std::vector<postgres::Row>>& rows);
  // Consume's statement, for a caller that sends it in a batch of its own.
  static postgres::Statement ConsumeStatement(std::string_view token);

  // Stores Token, Email, Username, ExpiresAt and Recovery as given; the database sets CreatedAt.
  // A recovery link makes the address's older usable recovery links expire now, atomically.
  Result<Invite> Create(const Context& ctx, const Invite& inv) const;
  // Newest first; only the ones still usable unless `all`.
  Result<std::vector<Invite>> List(const Context& ctx, bool all) const;
  // Makes a usable invitation expire now and answers it. Else ErrNotFound, ErrConsumed or
  // ErrExpired unwrapped (nothing changed).
  Result<Invite> Revoke(const Context& ctx, std::string_view token) const;
  // Makes every usable invitation for the (normalised) address expire now; answers how many.
  Result<std::int64_t> RevokeForEmail(const Context& ctx, std::string_view email) const;
  // Deletes (or with `dryRun` only counts) invitations used or expired longer ago than `age`.
  Result<std::int64_t> Purge(const Context& ctx, std::chrono::seconds age, bool dryRun) const;

 private:
  const postgres::Pool* pool_;
};

inline Store NewStore(const postgres::Pool& pool) { return Store(pool); }

}  // namespace kivaro::invite
