// A library the host links (loaded before the rewriting), bound lazily: its jump slots are
// still unresolved when they are rewritten. It also reaches the allocator through absolute
// entries, one in read-only-after-relocation data and one in writable data.
#include <stdlib.h>

using allocate_function = void* (*)(size_t);
using release_function = void (*)(void*);

extern "C" {
allocate_function const early_allocators[] = {malloc, malloc};
release_function early_release = free;
// Read at run time, so that the compiler cannot fold the table entry into a direct call.
volatile int early_allocator_index = 0;

__attribute__((visibility("default"))) void early_churn(int count) {
  for (int i = 0; i < count; ++i) free(malloc(1007));
}

__attribute__((visibility("default"))) void early_pointer_churn(int count) {
  for (int i = 0; i < count; ++i) early_release(early_allocators[early_allocator_index](1011));
}
}

#include <dlfcn.h>

// Opens the late library by its bare name, found through this library's RPATH ($ORIGIN).
extern "C" __attribute__((visibility("default"))) void* early_open_late() {
  return dlopen("libagent_only_late.so", RTLD_NOW);
}
