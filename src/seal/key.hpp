#pragma once
// The audit key: an Ed25519 key pair. Seals are signed with the private half, which the
// service keeps in audit_keys encrypted under a key of its own derived from the same root as
// the TOTP secrets' key; anyone holding the public half can check them.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kivaro::seal {

inline constexpr std::size_t PublicKeyBytes = 32;
inline constexpr std::size_t SignatureBytes = 64;

struct KeyPair {
  std::string Public;   // 32 raw bytes
  std::string Private;  // 32 raw bytes (the seed)
};

[[nodiscard]] Result<KeyPair> GenerateKey();
[[nodiscard]] Result<std::string> Sign(const KeyPair& key, std::string_view message);
bool SignatureValid(std::string_view publicKey, std::string_view message, std::string_view signature);

// The 32-byte AES key the private half is stored under, from the root secret
// (config::Config::AtRestKey): HKDF-SHA-256 with a label of its own.
std::string StorageKey(std::string_view root);
// The stored form of the private half ("v1:" + base64 of nonce, ciphertext, tag) and back.
[[nodiscard]] Result<std::string> SealPrivate(std::string_view storageKey, std::string_view priv);
[[nodiscard]] Result<std::string> OpenPrivate(std::string_view storageKey, std::string_view stored);

}  // namespace kivaro::seal
