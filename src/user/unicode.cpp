#include "user/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "user/unicode_tables.hpp"

namespace kivaro::user {
namespace {

namespace t = unicode_tables;

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at s[i]; kInvalid with length 1 otherwise
// (overlong forms, surrogates, values past U+10FFFF and truncated sequences included).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  len = 1;
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return b0;
  char32_t c;
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    c = b0 & 0x1F;
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    c = b0 & 0x0F;
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    c = b0 & 0x07;
    n = 4;
    min = 0x10000;
  } else {
    return kInvalid;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!cont(k)) return kInvalid;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  len = n;
  return c;
}

void encode(char32_t c, std::string& out) {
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

// The length of the white-space character that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
  // Step back over at most three continuation bytes to the lead byte of the last character.
  std::size_t start = s.size();
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  std::size_t len;
  const char32_t c = decode(s, start, len);
  // Anything else means the last byte is a stray one, which is never white space.
  if (c == kInvalid || start + len != s.size()) return 0;
  return IsSpace(c) ? len : 0;
}

}  // namespace

bool IsSpace(char32_t c) {
  const auto* end = t::kWhiteSpace + t::kWhiteSpaceSize;
  const auto* it = std::upper_bound(t::kWhiteSpace, end, c,
                                    [](char32_t v, const t::SpaceRange& r) { return v < r.first; });
  return it != t::kWhiteSpace && c <= std::prev(it)->last;
}

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const auto* end = t::kSimpleLower + t::kSimpleLowerSize;
  const auto* it = std::lower_bound(t::kSimpleLower, end, c,
                                    [](const t::LowerPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t len;
    const char32_t c = decode(s, 0, len);
    if (c == kInvalid || !IsSpace(c)) break;
    s.remove_prefix(len);
  }
  while (const std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = decode(s, i, len);
    if (c == kInvalid) {
      out += s[i];  // kept as it is
    } else {
      encode(SimpleLower(c), out);
    }
    i += len;
  }
  return out;
}

bool StorableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = decode(s, i, len);
    if (c == kInvalid || c == 0) return false;
    i += len;
  }
  return true;
}

std::string ScrubText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = decode(s, i, len);
    if (c == kInvalid || c == 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view UnicodeVersion() { return t::kUnicodeVersion; }

}  // namespace kivaro::user
