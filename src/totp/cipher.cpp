/*
 * Derives the key for stored authenticator secrets, then seals and opens them with it. Both
 * directions take the associated data from one helper, since a value opens only with exactly the
 * data it was sealed with.
 */
#include "totp/cipher.hpp"

#include "common/crypto.hpp"

namespace kivaro::totp {
namespace {

// Part of the key derivation: with another label, values already sealed no longer open.
constexpr std::string_view kLabel = "kivaro totp secret encryption v1";

std::string associatedData(std::int64_t userID) {
  return "totp_secrets.user_id=" + std::to_string(userID);
}

}  // namespace

std::string EncryptionKeyFrom(std::string_view material) {
  return crypto::HkdfSha256(material, {}, kLabel, EncryptionKeyBytes);
}

std::string EncryptionKey(const config::Config& cfg) {
  return EncryptionKeyFrom(cfg.AtRestKey());
}

Result<std::string> seal(std::string_view key, std::int64_t userID, std::string_view secret) {
  auto sealed = crypto::SealAtRest(key, associatedData(userID), secret);
  if (!sealed) return Up(sealed, "encrypt totp secret");
  return sealed;
}

Result<std::string> open(std::string_view key, std::int64_t userID, std::string_view stored) {
  if (!stored.starts_with(SealedPrefix)) return std::string(stored);
  auto plain = crypto::OpenAtRest(key, associatedData(userID), stored);
  if (!plain) return Up(plain, "decrypt totp secret");
  return plain;
}

}  // namespace kivaro::totp
