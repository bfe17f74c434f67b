#include "user/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "common/utf8.hpp"
#include "user/unicode_tables.hpp"

namespace kivaro::user {
namespace {

namespace t = unicode_tables;

// The length of the white-space character that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
  // Step back over at most three continuation bytes to the lead byte of the last character.
  std::size_t start = s.size();
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const utf8::Rune r = utf8::Decode(s, start);
  // Anything else means the last byte is a stray one, which is never white space.
  if (r.value == utf8::kInvalid || start + r.size != s.size()) return 0;
  return IsSpace(r.value) ? r.size : 0;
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
    const utf8::Rune r = utf8::Decode(s, 0);
    if (r.value == utf8::kInvalid || !IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (const std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (r.value == utf8::kInvalid) out += s[i];  // kept as it is
    else utf8::Append(out, SimpleLower(r.value));
    i += r.size;
  }
  return out;
}

std::string_view UnicodeVersion() { return t::kUnicodeVersion; }

}  // namespace kivaro::user
