// A stand-in for another allocator preloaded ahead of glibc: it defines the process's malloc
// family (forwarding to glibc's internal entry points).
#include <stddef.h>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

__attribute__((visibility("default"))) void* malloc(size_t n) {
  return __libc_malloc(n);
}
__attribute__((visibility("default"))) void free(void* p) {
  __libc_free(p);
}
__attribute__((visibility("default"))) void* calloc(size_t c, size_t n) {
  return __libc_calloc(c, n);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  return __libc_realloc(p, n);
}
}
