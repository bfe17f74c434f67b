/*
 * Wraps OpenSSL for random bytes, digests, HMAC, key derivation, authenticated encryption and
 * UUIDs, with binary data held in std::string. RandomBytes also supplies the nonce for sealing and
 * the bits of a UUID. SealAtRest puts a text form around SealAES256GCM, and OpenAtRest undoes it
 * through OpenAES256GCM, given the same key and aad. The functions keep no state of their own
 * between calls; a cipher context lives for one seal or open.
 */
#include "common/crypto.hpp"

#include "common/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace kivaro::crypto {

namespace {
// ERR_get_error removes the oldest entry from the calling thread's OpenSSL error queue, so a
// second call reports the next one. Zero means the queue was empty.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}
}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail(opensslError());
  return out;
}

std::string MustRandomBytes(std::size_t n) {
  auto b = RandomBytes(n);
  if (!b) throw std::runtime_error("crypto/rand failed: " + b.error().message());
  return *b;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       std::size_t length) {
  // RFC 5869 by hand over HMAC: extract, then expand.
  const std::string prk = HmacSha256(salt.empty() ? std::string(32, '\0') : std::string(salt), key);
  std::string out, t;
  // Block i is the HMAC of the previous block, info and the byte i, counting from 1; the first has
  // no previous block. For length 42 two rounds yield 64 bytes, cut to 42 below. The counter is a
  // single byte, so length must not exceed 255 * 32 = 8160.
  for (unsigned char i = 1; out.size() < length; ++i) {
    std::string block = t;
    block.append(info);
    block.push_back(static_cast<char>(i));
    t = HmacSha256(prk, block);
    out += t;
  }
  out.resize(length);
  return out;
}

namespace {
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

Result<std::string> SealAES256GCM(std::string_view key, std::string_view aad,
                                  std::string_view plain) {
  if (key.size() != 32) return Fail("key must be 32 bytes");
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // With 5 bytes of plaintext this is 12 + 5 + 16 = 33: nonce at 0, ciphertext at 12, tag at 17.
  // The buffer gets its full size before ct is taken, because a later resize could move it.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int len = 0, fin = 0;
  // The order matters: the nonce length is set before the key and nonce go in, aad is fed with a
  // null output before the plaintext, and the tag exists only after the final call. A null ctx
  // stops the chain before it is used.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), ct + plain.size()) != 1)
    return Fail("cipher failed");
  return out;
}

Result<std::string> OpenAES256GCM(std::string_view key, std::string_view aad,
                                  std::string_view sealed) {
  if (key.size() != 32) return Fail("key must be 32 bytes");
  // 28 bytes is the least a sealed value can have; exactly that many means an empty plaintext.
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail("malformed value");
  const auto nonce = sealed.substr(0, kNonceBytes);
  const auto ct = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Decryption fills this before the tag has been verified, so it must not leave the function
  // until the final call succeeds.
  std::string plain(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), int(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1)
    return Fail("cipher failed");
  // The tag is checked here: a changed byte anywhere, or a value moved from elsewhere, ends up here.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) return Fail("authentication failed");
  plain.resize(std::size_t(len + fin));
  return plain;
}

Result<std::string> SealAtRest(std::string_view key, std::string_view aad, std::string_view plain) {
  auto sealed = SealAES256GCM(key, aad, plain);
  if (!sealed) return Up(sealed);
  return std::string(AtRestPrefix) + encoding::Base64Encode(*sealed);
}

Result<std::string> OpenAtRest(std::string_view key, std::string_view aad, std::string_view stored) {
  if (!stored.starts_with(AtRestPrefix)) return Fail("malformed value");
  auto raw = encoding::Base64Decode(stored.substr(AtRestPrefix.size()));
  if (!raw) return Fail("malformed value");
  return OpenAES256GCM(key, aad, *raw);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Differing lengths return at once; only the contents of equal-length inputs are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> NewUUIDv4() {
  auto b = RandomBytes(16);
  if (!b) return Up(b);
  auto& r = *b;
  // Version 4 goes in the high nibble of byte 6 and the variant, binary 10, in the top two bits of
  // byte 8: 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Unsigned first, since a negative char would shift to a negative index.
    const auto c = static_cast<unsigned char>(r[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace kivaro::crypto
