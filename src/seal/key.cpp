/*
 * Makes the audit key pair, signs and checks messages with it through OpenSSL's EVP interface, and
 * encrypts the private half for storage. StorageKey turns the root secret into the key that
 * SealPrivate and OpenPrivate take, so both must be given the same root. Handles are owned by
 * unique_ptr, and a failed allocation or parse shows up as a null that is tested before use.
 */
#include "seal/key.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/crypto.hpp"

namespace kivaro::seal {
namespace {

// Changing this label changes the derived key, and private halves already stored would no longer
// open.
constexpr std::string_view kStorageLabel = "kivaro audit key encryption v1";
// Binds the stored value to its row: it opens nowhere else.
constexpr std::string_view kAssociated = "audit_keys.id=1";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<KeyPair> GenerateKey() {
  auto seed = crypto::RandomBytes(32);
  if (!seed) return Up(seed, "generate audit key");
  PKey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(*seed), seed->size()),
          &EVP_PKEY_free);
  std::string pub(PublicKeyBytes, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so it is compared with
  // the expected size afterwards.
  std::size_t len = pub.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                         &len) != 1 || len != PublicKeyBytes)
    return Fail("generate audit key: ed25519 failed");
  return KeyPair{std::move(pub), std::move(*seed)};
}

Result<std::string> Sign(const KeyPair& key, std::string_view message) {
  PKey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(key.Private),
                                       key.Private.size()),
          &EVP_PKEY_free);
  MDCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(SignatureBytes, '\0');
  std::size_t len = sig.size();
  // Ed25519 hashes internally, so the digest argument stays null and the whole message goes
  // through one EVP_DigestSign call.
  if (!pk || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 || len != SignatureBytes)
    return Fail("sign seal: ed25519 failed");
  return sig;
}

bool SignatureValid(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != PublicKeyBytes || signature.size() != SignatureBytes) return false;
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()),
          &EVP_PKEY_free);
  MDCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // OpenSSL answers 0 for a mismatch and may answer a negative value for an error, so only exactly
  // 1 counts as valid.
  return pk && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
         EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

std::string StorageKey(std::string_view root) {
  return crypto::HkdfSha256(root, {}, kStorageLabel, 32);
}

Result<std::string> SealPrivate(std::string_view storageKey, std::string_view priv) {
  auto sealed = crypto::SealAtRest(storageKey, kAssociated, priv);
  if (!sealed) return Up(sealed, "encrypt audit key");
  return sealed;
}

Result<std::string> OpenPrivate(std::string_view storageKey, std::string_view stored) {
  auto plain = crypto::OpenAtRest(storageKey, kAssociated, stored);
  if (!plain) return Up(plain, "decrypt audit key");
  return plain;
}

}  // namespace kivaro::seal
