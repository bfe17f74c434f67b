#pragma once
// An authenticator app being set up on an account that may already have one. It waits in Redis
// until its first code is confirmed, so the app in use keeps working meanwhile and an abandoned
// set-up simply expires. Kept sealed like the table's secrets (see cipher.hpp).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "redis/client.hpp"

namespace kivaro::totp {

inline constexpr std::chrono::minutes PendingTTL{15};

// A waiting secret that is not sealed: never put by Pending::Put.
inline constexpr Sentinel ErrPendingUnsealed{"pending secret is not sealed"};

// A handle over the shared client and the 32-byte encryption key; copies share the client.
class Pending {
 public:
  Pending(const redis::Client& rdb, std::string key) : rdb_(&rdb), key_(std::move(key)) {}

  // Replaces any set-up already waiting for `userID`.
  Status Put(std::int64_t userID, std::string_view secret) const;
  Status Drop(std::int64_t userID) const;
  // The secret is read together with other Redis work, by its caller: the key it waits under,
  // and the secret from the value kept there.
  static std::string Key(std::int64_t userID);
  // ErrPendingUnsealed for a value in the clear; a sealed one that does not open fails likewise.
  [[nodiscard]] Result<std::string> Open(std::int64_t userID, std::string_view sealed) const;

 private:
  const redis::Client* rdb_;
  std::string key_;
};

}  // namespace kivaro::totp
