#pragma once
// ASCII-only text rules for protocol tokens (header names, cookie attributes, JSON member
// names, file extensions): bytes past 0x7F are never folded, whatever the locale says.
#include <string>
#include <string_view>

namespace kivaro::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// s with A-Z lowered.
std::string Lower(std::string_view s);

// True when a and b differ at most in the letter case of A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing spaces and tabs (what HTTP calls optional white space).
std::string_view TrimBlanks(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kivaro::ascii
