#include "totp/pending.hpp"

#include "totp/cipher.hpp"

namespace kivaro::totp {

std::string Pending::Key(std::int64_t userID) { return "totp:pending:" + std::to_string(userID); }

Result<std::string> Pending::Open(std::int64_t userID, std::string_view sealed) const {
  // Every waiting app was sealed when it was put; one in the clear was put by someone else.
  if (!sealed.starts_with(SealedPrefix)) return Unexpected(ErrPendingUnsealed);
  return open(key_, userID, sealed);
}

Status Pending::Put(std::int64_t userID, std::string_view secret) const {
  auto sealed = seal(key_, userID, secret);
  if (!sealed) return std::unexpected(sealed.error());
  return rdb_->SetEX(Key(userID), *sealed, PendingTTL);
}

Status Pending::Drop(std::int64_t userID) const {
  // DEL on a key that is missing or expired is no error, so dropping nothing succeeds.
  auto r = rdb_->Command({"DEL", Key(userID)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kivaro::totp
