/*
 * Turns OpenSSL's buffer-and-status calls into functions that take string views and return owned
 * byte strings. A failure to get random bytes becomes an Error, which NewUUIDv4 passes up and
 * MustRandomBytes turns into an exception. HkdfSha256 is built on HmacSha256 alone, and no
 * function keeps state of its own between calls.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace kivaro::crypto {

namespace {
// Takes the oldest entry off OpenSSL's per-thread error queue, so it must run on the thread that
// failed; code 0 means the queue was empty.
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
  // Each block is the HMAC of the previous block, info and a counter that starts at 1; t is empty
  // in the first round. For length 42, two rounds give 64 bytes and resize cuts them to 42.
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

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be answered first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> NewUUIDv4() {
  auto b = RandomBytes(16);
  if (!b) return Up(b);
  auto& r = *b;
  // The high nibble of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f and 0xbf.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(r[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace kivaro::crypto
