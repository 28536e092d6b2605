#pragma once
#include <cstdio>
#include <cstdlib>

// A broken invariant in a fuzz target must stop the run where libFuzzer records the input.
#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                       \
    }                                                                     \
  } while (0)
