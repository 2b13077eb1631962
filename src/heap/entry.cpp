// The heap's five core entry points (dlmalloc, dlfree, dlcalloc, dlrealloc, dlmemalign)
// with the usable size and the footprint queries. The front of the heap: a request goes to
// the calling thread's cache first (cache.h), whose miss goes to the core (core.h); what the
// caches do not serve (large blocks, aligned blocks, resizes they leave alone) goes to the
// core directly. The copy of a moving realloc and the zeroing of calloc run outside any lock.
#include <errno.h>

#include <cstring>

#include "heap/cache.h"
#include "heap/core.h"
#include "heap/heap_internal.h"

// The two calls that every program makes most each start a cache line: where the linker
// happens to place them otherwise costs their fast paths several per cent.
__attribute__((aligned(64))) void* dlmalloc(size_t bytes) {
  return cache_malloc(bytes);
}

__attribute__((aligned(64))) void dlfree(void* mem) {
  if (mem != nullptr) cache_free(mem);
}

void* dlcalloc(size_t count, size_t size) {
  size_t request = 0;
  if (count != 0) {
    request = count * size;
    if (((count | size) & ~size_t{0xffff}) != 0 && request / count != size) request = kMaxSize;
  }
  if (request <= kCacheMaxRequest) {  // never a fresh mapping unless tuned so: clear it
    void* mem = cache_malloc(request);
    if (mem != nullptr) std::memset(mem, 0, request);
    return mem;
  }
  return heap_calloc(request);
}

void* dlrealloc(void* oldmem, size_t bytes) {
  if (oldmem == nullptr) return cache_malloc(bytes);
  if (void* mem = cache_realloc(oldmem, bytes)) return mem;
  if (bytes >= kMaxRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t usable = 0;
  if (void* mem = heap_resize_in_place(oldmem, bytes, &usable)) return mem;
  void* mem = cache_malloc(bytes);
  if (mem != nullptr) {
    std::memcpy(mem, oldmem, usable < bytes ? usable : bytes);
    cache_free(oldmem);
  }
  return mem;
}

void* dlmemalign(size_t alignment, size_t bytes) {
  if (alignment <= kAlignment) return cache_malloc(bytes);
  return heap_memalign(alignment, bytes);
}

size_t dlmalloc_usable_size(void* mem) {
  if (mem == nullptr) return 0;
  size_t head = _load_head(_mem2chunk(mem));
  if ((head & kInuseBits) == kPinuse) return 0;  // marked free
  return (head & ~kFlagBits) - ((head & kInuseBits) == 0 ? kMmapChunkOverhead : kChunkOverhead);
}

size_t dlmalloc_footprint(void) {
  return _gm_.footprint;
}
size_t dlmalloc_max_footprint(void) {
  return _gm_.max_footprint;
}
