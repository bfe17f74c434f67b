/*
 * Claims a time step for a user with a Redis set-if-absent, so a second claim within the TTL
 * returns false.
 */
#include "totp/used_codes.hpp"

#include <chrono>
#include <string>

namespace kivaro::totp {

std::string UsedCodes::Key(std::int64_t userID, std::uint64_t step) {
  return "totp:used:" + std::to_string(userID) + ":" + std::to_string(step);
}

Result<bool> UsedCodes::Claim(std::int64_t userID, std::uint64_t step) const {
  return rdb_->SetNX(Key(userID, step), "1", kTTL);
}

}  // namespace kivaro::totp
