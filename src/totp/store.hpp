#pragma once
// At most one TOTP secret per user, kept encrypted (see cipher.hpp).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "postgres/pool.hpp"

namespace kivaro::totp {

// The user has no secret row. Returned unwrapped; test with Error::is.
inline constexpr Sentinel ErrNotFound{"totp secret not found"};
// Removing the app would leave the account fewer sign-in factors than it needs.
inline constexpr Sentinel ErrLastFactor{"last sign-in factor"};

// A handle over the shared pool and the 32-byte encryption key; copies share the pool.
// Database failures come back as the pool reported them, unwrapped.
class Store {
 public:
  Store(const postgres::Pool& pool, std::string key) : pool_(&pool), key_(std::move(key)) {}

  // Stores the secret, replacing any earlier one and resetting the verified flag.
  [[nodiscard]] Status CreateOrUpdate(const Context& ctx, std::int64_t userID,
                                      std::string_view secret) const;
  // A user without a row is not an error.
  [[nodiscard]] Status MarkVerified(const Context& ctx, std::int64_t userID) const;
  // The base32 secret; ErrNotFound without a row; an error when the stored value does not
  // decrypt with this key.
  [[nodiscard]] Result<std::string> GetSecret(const Context& ctx, std::int64_t userID) const;
  // ErrNotFound without a row.
  [[nodiscard]] Result<bool> HasVerified(const Context& ctx, std::int64_t userID) const;
  // Stores the secret as verified, replacing any earlier one in the same statement, so the
  // account never passes through a moment without a working app.
  [[nodiscard]] Status ReplaceVerified(const Context& ctx, std::int64_t userID, std::string_view secret) const;

  // The app of the account an address names (`key` as user::Store::EmailKey gives it), for
  // reading it beside the account in one round trip, and how the answer reads once the account
  // is known: GetSecret's and HasVerified's answers together.
  struct App {
    std::string secret;  // base32
    bool verified = false;
    std::int64_t failures = 0;  // wrong codes in a row (see CountFailureStatement)
  };
  static postgres::Statement AppByEmailStatement(std::string_view key);
  // MarkVerified's and HasVerified's statements, and how HasVerified's answer reads.
  static postgres::Statement MarkVerifiedStatement(std::int64_t userID);
  static postgres::Statement HasVerifiedStatement(std::int64_t userID);
  // ReplaceVerified's statement, the secret sealed for `userID`.
  [[nodiscard]] Result<postgres::Statement> ReplaceVerifiedStatement(std::int64_t userID,
                                                                     std::string_view secret) const;
  [[nodiscard]] static Result<bool> HasVerifiedFrom(const Result<std::vector<postgres::Row>>& rows);
  [[nodiscard]] Result<App> AppFrom(const Result<std::vector<postgres::Row>>& rows,
                                    std::int64_t userID) const;
  // Wrong codes in a row, kept with the app: CountFailureStatement adds one and answers the count
  // after it (read by FailuresFrom; ErrNotFound without a row), so of concurrent failures exactly
  // one sees each count; ResetFailuresStatement clears it (a right code, a passkey sign-in, a
  // recovery). Failures reads the count, ResetFailures clears it and answers whether there was
  // anything to clear (the operator's unlock).
  static postgres::Statement CountFailureStatement(std::int64_t userID);
  static postgres::Statement ResetFailuresStatement(std::int64_t userID);
  [[nodiscard]] static Result<std::int64_t> FailuresFrom(
      const Result<std::vector<postgres::Row>>& rows);
  [[nodiscard]] Result<std::int64_t> Failures(const Context& ctx, std::int64_t userID) const;
  [[nodiscard]] Result<bool> ResetFailures(const Context& ctx, std::int64_t userID) const;
  // Removing the app is two statements: HasVerifiedStatement, whether there is an app, then
  // RemoveStatement, which deletes it unless it is verified and the user's passkeys number fewer
  // than `minFactors` (count and removal in one statement) and answers the app it deleted;
  // RemovedFrom reads the two as ErrNotFound or ErrLastFactor, unwrapped.
  static postgres::Statement RemoveStatement(std::int64_t userID, std::int64_t minFactors);
  [[nodiscard]] static Status RemovedFrom(const Result<std::vector<postgres::Row>>& found,
                                          const Result<std::vector<postgres::Row>>& removed);

 private:
  const postgres::Pool* pool_;
  std::string key_;
};

inline Store NewStore(const postgres::Pool& pool, std::string key) {
  return Store(pool, std::move(key));
}

}  // namespace kivaro::totp
