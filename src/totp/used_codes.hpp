#pragma once
// The time steps of codes already used to sign in, so that each code signs in once: whoever
// watched it being typed cannot use it in the same window.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "redis/client.hpp"

namespace kivaro::totp {

// A handle over the shared client; copies share it.
class UsedCodes {
 public:
  explicit UsedCodes(const redis::Client& rdb) : rdb_(&rdb) {}

  // Records the code of time step `step` as used by `userID`: true when it was not used before.
  // Errors are the client's, unwrapped.
  [[nodiscard]] Result<bool> Claim(std::int64_t userID, std::uint64_t step) const;
  // The key Claim sets and how long it stands, for a caller that claims within a script of its
  // own.
  static std::string Key(std::int64_t userID, std::uint64_t step);
  // Long enough to outlive every step a code is accepted in (the previous, current and next).
  static constexpr std::chrono::seconds kTTL{90};

 private:
  const redis::Client* rdb_;
};

}  // namespace kivaro::totp
