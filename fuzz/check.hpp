#pragma once
// Property checks inside fuzz targets. A failed check aborts, which libFuzzer records as a crash
// with its input and the replay test reports as a failure, so both modes see the same thing.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
