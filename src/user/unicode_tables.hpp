#pragma once
// Tables generated from the Unicode Character Database (see tools/gen_unicode_tables.py).
#include <cstddef>

namespace kivaro::user::unicode_tables {

struct LowerPair {
  char32_t from, to;
};
struct SpaceRange {
  char32_t first, last;
};

extern const char kUnicodeVersion[];
extern const LowerPair kSimpleLower[];
extern const std::size_t kSimpleLowerSize;
extern const SpaceRange kWhiteSpace[];
extern const std::size_t kWhiteSpaceSize;

}  // namespace kivaro::user::unicode_tables
