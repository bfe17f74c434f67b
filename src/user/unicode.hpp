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

// The Unicode version the tables were generated from.
std::string_view UnicodeVersion();

}  // namespace kivaro::user
