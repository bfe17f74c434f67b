/*
 * Decodes, encodes and screens UTF-8 one sequence at a time. Decode is the one judge of what is
 * well formed; the check and the scrubbing both walk a string by the size it returns, which is at
 * least 1, so their loops end on any input. Append goes the other way and checks nothing.
 */
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace kivaro::utf8 {

Rune Decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  char32_t c;
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    c = b0 & 0x1F, n = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    c = b0 & 0x0F, n = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    c = b0 & 0x07, n = 4, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size() || (b(k) & 0xC0) != 0x80) return {kInvalid, 1};
    c = (c << 6) | (b(k) & 0x3F);
  }
  // The lead byte cannot rule out every bad value: E0 80 80 gives 0, below min 0x800, and ED A0 80
  // gives the surrogate D800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kInvalid, 1};
  return {c, n};
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool StorableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (r.value == kInvalid || r.value == 0) return false;
    i += r.size;
  }
  return true;
}

std::string ScrubText(std::string_view s) { return ScrubText(s, std::string::npos); }

std::string ScrubText(std::string_view s, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes));
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    const std::string_view piece =
        r.value == kInvalid || r.value == 0 ? kReplacement : s.substr(i, r.size);
    // out never grows past maxBytes, so the subtraction cannot wrap. With maxBytes 4, a 2-byte and
    // then a 3-byte character stop after the first.
    if (piece.size() > maxBytes - out.size()) break;
    out.append(piece);
    i += r.size;
  }
  return out;
}

}  // namespace kivaro::utf8
