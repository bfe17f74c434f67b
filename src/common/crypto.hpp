#pragma once
// Thin, total wrappers over OpenSSL for the primitives every package shares.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kivaro::crypto {

// Bytes from the system's cryptographic random source.
[[nodiscard]] Result<std::string> RandomBytes(std::size_t n);
// For callers that cannot continue without randomness (a page nonce): throws std::runtime_error
// with "crypto/rand failed: <reason>".
std::string MustRandomBytes(std::size_t n);

std::string Sha256(std::string_view data);                              // 32 raw bytes
// 20 raw bytes. For naming content where a peer asks for SHA-1 (Redis scripts), never for trust.
std::string Sha1(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);   // 32 raw bytes
// HKDF-SHA-256 (RFC 5869) with an empty salt when none is given.
std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       std::size_t length);

// AES-256-GCM under a 32-byte key: a fresh 12-byte random nonce || ciphertext || 16-byte tag.
// `aad` binds the value to where it is kept, so that a value moved elsewhere fails to open.
// Failures read "cipher failed", "malformed value" or "authentication failed".
[[nodiscard]] Result<std::string> SealAES256GCM(std::string_view key, std::string_view aad,
                                                std::string_view plain);
[[nodiscard]] Result<std::string> OpenAES256GCM(std::string_view key, std::string_view aad,
                                                std::string_view sealed);

// A secret as it is stored at rest: AtRestPrefix, then the base64 of SealAES256GCM's output.
// OpenAtRest answers "malformed value" for text not in that form.
inline constexpr std::string_view AtRestPrefix = "v1:";
[[nodiscard]] Result<std::string> SealAtRest(std::string_view key, std::string_view aad,
                                             std::string_view plain);
[[nodiscard]] Result<std::string> OpenAtRest(std::string_view key, std::string_view aad,
                                             std::string_view stored);

// Compares every byte even after a difference, so timing does not show where it was.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A random version-4 UUID in its canonical lower-case 36-character form.
[[nodiscard]] Result<std::string> NewUUIDv4();

}  // namespace kivaro::crypto
