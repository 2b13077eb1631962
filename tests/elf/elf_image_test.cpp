// The C library's own definitions read from its dynamic symbol table, compared with what
// the loader answers for the same names and versions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "elf/got_patch.h"

namespace {

struct versioned_case {
  const char* name;
  const char* version;  // the default version; null: no definition expected
};

TEST(LibcDefinition, MatchesTheLoadersDefaultVersion) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  const versioned_case cases[] = {
      {"malloc", "GLIBC_2.2.5"},  {"free", "GLIBC_2.2.5"},
      {"realloc", "GLIBC_2.2.5"}, {"aligned_alloc", "GLIBC_2.16"},
      {"dlsym", "GLIBC_2.34"},    {"dlvsym", "GLIBC_2.34"},
      {"dlopen", "GLIBC_2.34"},   {"no_such_function_here", nullptr},
  };
  for (const versioned_case& c : cases) {
    void* expected = c.version != nullptr ? dlvsym(libc, c.name, c.version) : nullptr;
    if (c.version != nullptr) {
      ASSERT_NE(expected, nullptr) << c.name;
    }
    EXPECT_EQ(libc_definition(c.name), expected) << c.name;
  }
  dlclose(libc);
}

TEST(LibcDefinition, PassesOverIndirectFunctions) {
  // memcpy is chosen by a resolver at load time; the table holds the resolver, not it.
  EXPECT_EQ(libc_definition("memcpy"), nullptr);
}

}  // namespace
