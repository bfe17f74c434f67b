#pragma once
// UTF-8 as every package reads it: one decoder, so that the database, the logs and the JSON
// answers agree on which bytes are text. A stray byte is always one unit on its own, so a caller
// that replaces it replaces it once and resumes on the very next byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivaro::utf8 {

// What Decode gives for bytes that are not well-formed UTF-8; never a code point.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Rune {
  char32_t value;    // kInvalid when the bytes are not one well-formed sequence
  std::size_t size;  // bytes taken: 1 for a stray byte
};

// The sequence starting at s[i] (i < s.size()). Overlong forms, surrogates, values past
// U+10FFFF and truncated sequences are kInvalid.
Rune Decode(std::string_view s, std::size_t i);

// Appends the encoding of c, a code point (not a surrogate, at most U+10FFFF).
void Append(std::string& out, char32_t c);

// True when s is well-formed UTF-8 without NUL: text a PostgreSQL text column can hold.
bool StorableText(std::string_view s);

// s with every byte that is not part of well-formed UTF-8, and every NUL, replaced by U+FFFD:
// for text from outside (request headers) that must be stored rather than refused.
std::string ScrubText(std::string_view s);
// The longest start of ScrubText(s) that fits in `maxBytes` without splitting a character: for
// text from outside whose length the sender chooses.
std::string ScrubText(std::string_view s, std::size_t maxBytes);

}  // namespace kivaro::utf8
