// A program linked without position independence that takes the addresses of malloc and
// free, as a non-PIE python3 does: the loader then binds every object's references to the
// program's own linkage entries, and dlsym names those entries rather than a definition.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Kept where the compiler cannot fold them into direct calls.
void* (*volatile allocate)(size_t) = &malloc;
void (*volatile release)(void*) = &free;
}

extern "C" __attribute__((noinline)) void* site_position_dependent_malloc(size_t size) {
  return allocate(size);
}

int main() {
  for (int i = 0; i < 3; ++i) {
    char* block = static_cast<char*>(site_position_dependent_malloc(1000));
    std::memset(block, 1, 1000);
    if (i == 0) release(block);
  }
  std::puts("position-dependent host done");
  return 0;
}
