// Checks for tests that run in a child process (the driver's library-wide
// ended flag, a process's own descriptors): a failed check prints what failed
// and ends the child with exit code 1, which the parent's test asserts on.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHILD_CHECK(condition)                                \
  do {                                                        \
    if (!(condition)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      std::_Exit(1);                                          \
    }                                                         \
  } while (0)
