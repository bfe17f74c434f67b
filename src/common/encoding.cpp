/*
 * Converts bytes to hex, base64 and base32 text and back. Both base64 alphabets share one encoder
 * and one decoder; the public decoders strip padding first, and b64decode treats an "=" that is
 * left as an invalid character. The base32 codecs and b64decode push input into an accumulator and
 * take output from it as soon as enough bits are pending.
 */
#include "common/encoding.hpp"

#include "common/ascii.hpp"

#include <array>
#include <cstdint>

namespace kivaro::encoding {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps each byte value to its position in the alphabet, or to -1 when it is absent. Lookups must
// index with an unsigned byte, since a plain char may be negative.
std::array<int8_t, 256> reverse(const char* alphabet, int n) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; i < n; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

std::string b64encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the casts a signed char would spread its sign bits over the other bytes of v.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second completed with four zero bits: "f" (0x66) gives 25
    // and 32, so "Zg", then "==" when padding is on.
    const uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded base64 text; rejects a final group of one character and non-zero
// trailing bits, so each byte string has exactly one accepted text.
std::optional<std::string> b64decode(std::string_view in, const std::array<int8_t, 256>& rev) {
  // A lone last character carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so what the shift pushes out of acc has already been
    // written.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits belong to no byte. "TWE" decodes to "Ma" with two zero bits over; "TWF" would
  // give the same bytes and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = ascii::HexValue(hex[i]), lo = ascii::HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return b64encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return b64encode(bytes, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  static const auto rev = reverse(kStd, 64);
  if (text.size() % 4) return std::nullopt;
  // At most two "=" are stripped; a third reaches b64decode and is refused there. "Zg==" is passed
  // on as "Zg".
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return b64decode(text.substr(0, text.size() - pad), rev);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  static const auto rev = reverse(kURL, 64);
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  if (end != text.size() && text.size() % 4) return std::nullopt;  // padding, but not to a group
  return b64decode(text.substr(0, end), rev);
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // Pending bits move to the top of a last five-bit group: "f" leaves 110, which becomes 11000 or
  // "Y", giving "MY".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // No more than 12 bits are pending, so the mask drops only bits already written.
    acc = ((acc << 5) | uint64_t(v)) & 0xffffffffffULL;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace kivaro::encoding
