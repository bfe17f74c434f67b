#include "totp/cipher.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::totp {
namespace {

constexpr std::string_view kLabel = "kivaro totp secret encryption v1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string associatedData(std::int64_t userID) {
  return "totp_secrets.user_id=" + std::to_string(userID);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string EncryptionKeyFrom(std::string_view material) {
  return crypto::HkdfSha256(material, {}, kLabel, EncryptionKeyBytes);
}

std::string EncryptionKey(const config::Config& cfg) {
  return EncryptionKeyFrom(cfg.AtRestKey());
}

Result<std::string> seal(std::string_view key, std::int64_t userID, std::string_view secret) {
  if (key.size() != EncryptionKeyBytes) return Fail("encrypt totp secret: key must be 32 bytes");
  auto nonce = crypto::RandomBytes(kNonceBytes);
  if (!nonce) return Up(nonce, "encrypt totp secret");
  const std::string aad = associatedData(userID);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  out.resize(kNonceBytes + secret.size() + kTagBytes);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(secret), int(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), ct + secret.size()) != 1)
    return Fail("encrypt totp secret: cipher failed");
  return std::string(SealedPrefix) + encoding::Base64Encode(out);
}

Result<std::string> open(std::string_view key, std::int64_t userID, std::string_view stored) {
  if (!stored.starts_with(SealedPrefix)) return std::string(stored);
  if (key.size() != EncryptionKeyBytes) return Fail("decrypt totp secret: key must be 32 bytes");
  auto raw = encoding::Base64Decode(stored.substr(SealedPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes)
    return Fail("decrypt totp secret: malformed value");
  const std::string_view all(*raw);
  const auto nonce = all.substr(0, kNonceBytes);
  const auto ct = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  std::string tag(all.substr(all.size() - kTagBytes));
  const std::string aad = associatedData(userID);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), int(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1)
    return Fail("decrypt totp secret: cipher failed");
  // The tag is checked here: a changed byte anywhere, or another user's value, ends up here.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1)
    return Fail("decrypt totp secret: authentication failed");
  plain.resize(std::size_t(len + fin));
  return plain;
}

}  // namespace kivaro::totp
