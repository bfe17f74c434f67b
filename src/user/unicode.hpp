#pragma once
// Unicode text helpers for the normalised forms of e-mail addresses and user names.
// Bytes that are not valid UTF-8 are never rejected or replaced: they pass through unchanged,
// so a stray byte in an address cannot crash a look-up or silently turn into another address.
#include <string>
#include <string_view>

namespace kivaro::user {

// The Unicode White_Space property.
bool IsSpace(char32_t c);
// The simple (one to one, context-free) lowercase mapping; c itself when it has none.
char32_t SimpleLower(char32_t c);

// Removes leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);
// Applies SimpleLower to every character.
std::string ToLower(std::string_view s);

// True when s is well-formed UTF-8 without NUL: text a PostgreSQL text column can hold.
bool StorableText(std::string_view s);

// s with every byte that is not part of well-formed UTF-8, and every NUL, replaced by U+FFFD:
// for text from outside (request headers) that must be stored rather than refused.
std::string ScrubText(std::string_view s);

// The Unicode version the tables were generated from.
std::string_view UnicodeVersion();

}  // namespace kivaro::user
