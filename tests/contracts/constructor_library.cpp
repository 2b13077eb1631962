// A library whose constructor allocates, as C++ libraries do for their statics: it runs
// before the constructor of a preloaded library. Its first block comes from the C library
// (strdup), which allocates on the constructor's behalf; then three of its own. The program
// that links it frees the copy, resizes two of the blocks and frees the third in main.
#include <stdlib.h>
#include <string.h>

#define SITE extern "C" __attribute__((noinline, used, visibility("default")))

extern "C" {
__attribute__((visibility("default"))) void* constructor_blocks[3];
__attribute__((visibility("default"))) char* constructor_copy;
}

SITE void* constructor_site_malloc() {
  return malloc(1201);
}
SITE void* constructor_site_calloc() {
  return calloc(3, 401);
}

__attribute__((constructor)) static void allocate_at_load() {
  constructor_copy = strdup("made by the C library");
  constructor_blocks[0] = constructor_site_malloc();
  constructor_blocks[1] = constructor_site_malloc();
  constructor_blocks[2] = constructor_site_calloc();
}
