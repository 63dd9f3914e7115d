// What a fuzz target asserts: a broken property stops the run like a sanitizer report does, with
// the line that says which one.
#pragma once
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(Condition)                                                                \
  do {                                                                                       \
    if (!(Condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #Condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
