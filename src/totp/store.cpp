#include "totp/store.hpp"

#include "totp/cipher.hpp"

namespace kivaro::totp {
namespace {

using postgres::Param;

constexpr std::string_view kCreateOrUpdate =
    "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, false) "
    "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, verified = false, "
    "created_at = now()";
constexpr std::string_view kMarkVerified =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1";
constexpr std::string_view kGetSecret = "SELECT secret FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kHasVerified = "SELECT verified FROM totp_secrets WHERE user_id = $1";

}  // namespace

Status Store::CreateOrUpdate(const Context& ctx, std::int64_t userID,
                             std::string_view secret) const {
  auto sealed = seal(key_, userID, secret);
  if (!sealed) return Up(sealed);
  auto n = pool_->Exec(kCreateOrUpdate, {Param::Int(userID), Param::Text(*sealed)}, ctx);
  if (!n) return Up(n);
  return {};
}

Status Store::MarkVerified(const Context& ctx, std::int64_t userID) const {
  auto n = pool_->Exec(kMarkVerified, {Param::Int(userID)}, ctx);
  if (!n) return Up(n);
  return {};
}

Result<std::string> Store::GetSecret(const Context& ctx, std::int64_t userID) const {
  auto row = pool_->QueryRow(kGetSecret, {Param::Int(userID)}, ctx);
  if (!row) return Up(row);
  if (!*row) return Unexpected(ErrNotFound);
  std::string stored;
  if (auto ok = (*row)->Scan(stored); !ok) return Up(ok);
  return open(key_, userID, stored);
}

Result<bool> Store::HasVerified(const Context& ctx, std::int64_t userID) const {
  auto row = pool_->QueryRow(kHasVerified, {Param::Int(userID)}, ctx);
  if (!row) return Up(row);
  if (!*row) return Unexpected(ErrNotFound);
  bool verified = false;
  if (auto ok = (*row)->Scan(verified); !ok) return Up(ok);
  return verified;
}

}  // namespace kivaro::totp
