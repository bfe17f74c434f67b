#include "totp/used_codes.hpp"

#include <chrono>
#include <string>

namespace kivaro::totp {

namespace {
// Long enough to outlive every step a code is accepted in (the previous, current and next).
constexpr std::chrono::seconds kUsedStepTTL{90};
}  // namespace

Result<bool> UsedCodes::Claim(std::int64_t userID, std::uint64_t step) const {
  const std::string key = "totp:used:" + std::to_string(userID) + ":" + std::to_string(step);
  return rdb_->SetNX(key, "1", kUsedStepTTL);
}

}  // namespace kivaro::totp
