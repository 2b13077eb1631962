// Host for the exported dlsym and dlvsym, run with libquorbel.so preloaded: lookups keep
// their caller (RTLD_NEXT is resolved from the application's object, not from the
// library's), and glibc's allocator functions found through a handle that bypasses
// interposition are answered with the library's.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

extern "C" int first_next_probe();
extern "C" int first_versioned_next_probe();

namespace {

int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

bool in_library(const void* address, const char* part) {
  Dl_info info;
  return address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         strstr(info.dli_fname, part) != nullptr;
}

}  // namespace

int main() {
  // The process's dlsym is the library's.
  CHECK(in_library(reinterpret_cast<void*>(&dlsym), "libquorbel.so"));
  CHECK(in_library(reinterpret_cast<void*>(&dlvsym), "libquorbel.so"));
  // Next after the first library is the second; next after this program is the first.
  CHECK(first_next_probe() == 2);
  CHECK(first_versioned_next_probe() == 2);
  auto next = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "next_probe"));
  CHECK(next != nullptr && next() == 1);
  CHECK(dlsym(RTLD_DEFAULT, "no_such_symbol_anywhere") == nullptr);
  CHECK(dlerror() != nullptr);
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  CHECK(libc != nullptr);
  CHECK(in_library(dlvsym(libc, "strlen", "GLIBC_2.2.5"), "libc.so.6"));
  CHECK(in_library(dlsym(libc, "strdup"), "libc.so.6"));
  // glibc's allocator functions, asked for through a handle whose scope holds libc but not
  // the library, or next after this program, are answered with the library's.
  void* own_malloc = dlsym(RTLD_DEFAULT, "malloc");
  CHECK(in_library(own_malloc, "libquorbel.so"));
  CHECK(dlsym(libc, "malloc") == own_malloc);
  CHECK(dlsym(RTLD_NEXT, "malloc") == own_malloc);
  CHECK(dlvsym(libc, "malloc", "GLIBC_2.2.5") == own_malloc);
  for (const char* name : {"free", "calloc", "realloc", "memalign", "posix_memalign",
                           "aligned_alloc", "valloc", "pvalloc", "malloc_usable_size"}) {
    void* found = dlsym(libc, name);
    if (!in_library(found, "libquorbel.so") || found != dlsym(RTLD_DEFAULT, name)) {
      fprintf(stderr, "dlsym(libc, %s) is not the library's\n", name);
      ++failures;
    }
  }
  // What an FFM program does: a copy made by libc's strdup, freed through the lookup.
  auto copy = reinterpret_cast<char* (*)(const char*)>(dlsym(libc, "strdup"));
  auto release = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
  for (int i = 0; i < 100; ++i) release(copy("a copy made by the C library"));
  printf("dlsym: %d failed checks\n", failures);
  return failures == 0 ? 0 : 1;
}
