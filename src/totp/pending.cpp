#include "totp/pending.hpp"

#include "totp/cipher.hpp"

namespace kivaro::totp {

namespace {
std::string keyOf(std::int64_t userID) { return "totp:pending:" + std::to_string(userID); }
}  // namespace

Status Pending::Put(std::int64_t userID, std::string_view secret) const {
  auto sealed = seal(key_, userID, secret);
  if (!sealed) return std::unexpected(sealed.error());
  return rdb_->SetEX(keyOf(userID), *sealed, PendingTTL);
}

Result<std::string> Pending::Get(std::int64_t userID) const {
  auto r = rdb_->Command({"GET", keyOf(userID)});
  if (!r) return std::unexpected(r.error());
  if (r->IsNil()) return Unexpected(ErrNoPending);
  const std::string* s = r->Str();
  if (!s) return Fail("GET: unexpected reply");
  return open(key_, userID, *s);
}

Status Pending::Drop(std::int64_t userID) const {
  auto r = rdb_->Command({"DEL", keyOf(userID)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kivaro::totp
