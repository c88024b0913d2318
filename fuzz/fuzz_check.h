#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target checks: when it fails, say which and abort, so that libFuzzer keeps
// the input as a crash.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
