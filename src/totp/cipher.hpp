#pragma once
// Secrets are kept encrypted at rest: a copy of the table alone must not let anyone mint codes.
// Stored form: "v1:" + base64(12-byte nonce || AES-256-GCM ciphertext || 16-byte tag), with the
// owning user's id as associated data so that a value moved to another user's row fails to open.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace kivaro::totp {

inline constexpr std::size_t EncryptionKeyBytes = 32;
inline constexpr std::string_view SealedPrefix = crypto::AtRestPrefix;

// 32 bytes derived with HKDF-SHA-256 from TOTPEncryptionKey when it is set, else from
// SessionHMACKey; a fixed label keeps it apart from every other use of those keys.
std::string EncryptionKey(const config::Config& cfg);
std::string EncryptionKeyFrom(std::string_view material);

// A fresh random nonce on every call, so equal secrets never look equal in the table.
[[nodiscard]] Result<std::string> seal(std::string_view key, std::int64_t userID,
                                       std::string_view secret);
// A value without the "v1:" prefix predates encryption and is returned as it is.
[[nodiscard]] Result<std::string> open(std::string_view key, std::int64_t userID,
                                       std::string_view stored);

}  // namespace kivaro::totp
