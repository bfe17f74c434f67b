/*
 * Applies the header's single-character Lower across whole strings, and trims blanks by narrowing
 * the view without copying.
 */
#include "common/ascii.hpp"

namespace kivaro::ascii {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle the answer early and keep `b[i]` in
  // range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Points into the caller's text, which must outlive it.
  return s;
}

}  // namespace kivaro::ascii
