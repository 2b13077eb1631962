// The process's allocator entry points (libquorbel.so only). Each is a hidden function
// (qb_malloc, ...) with glibc's name as an exported alias, so that the library serves every
// allocation of a process that preloads it (or links it ahead of libc), from the first one.
//
// Until the hooks are installed (and in a child made by fork) the hook pointers are null and
// every call goes straight to the private heap, untraced (under the launcher, the first
// allocation from outside the C library and the loader starts the agent first: see
// launched.h). Once installed, malloc, realloc, free and memalign call their hook, and the
// rest reach the same four hooks the way glibc's own functions reached its hook variables:
// calloc through the malloc hook, the aligned family through the memalign hook.
//
// Contracts are glibc's: errno ENOMEM on failure, EINVAL for unusable alignments,
// realloc(p, 0) releases p and returns null, calloc's block is zeroed.
//
// Every hook is called with a real call and the entry point does work after it: a tail call
// would take this frame out of the stack that the hook captures (see hooks.cpp).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "heap/heap.h"
#include "memory_operations/memory_operations.h"
#include "quorbel.h"
#include "startup/launched.h"

#define QUORBEL_ENTRY extern "C" __attribute__((noinline))
#define QUORBEL_ALIAS(target) __attribute__((alias(#target), visibility("default")))

// The hook for an allocation; while none is installed and the launcher's start is pending,
// this allocation may start the agent first (and is then traced like every later one).
template <typename Hook>
__attribute__((always_inline)) static inline Hook _hook_or_start(Hook (*load)(),
                                                                 const void* caller) {
  Hook hook = load();
  if (__builtin_expect(hook == nullptr && start_pending(), 0) && start_at_allocation(caller)) {
    hook = load();
  }
  return hook;
}

// Keeps the preceding hook call from becoming a tail call.
static inline void _after_hook_call() {
  __asm__ volatile("" ::: "memory");
}

QUORBEL_ENTRY void* qb_malloc(size_t size) {
  malloc_hook_function hook = _hook_or_start(_malloc_hook, __builtin_return_address(0));
  if (hook == nullptr) return dlmalloc(size);
  void* block = hook(size, __builtin_return_address(0));
  _after_hook_call();
  return block;
}

QUORBEL_ENTRY void qb_free(void* block) {
  free_hook_function hook = _free_hook();
  if (hook == nullptr) {
    _release_block(block);
    return;
  }
  hook(block, __builtin_return_address(0));
  _after_hook_call();
}

QUORBEL_ENTRY void* qb_calloc(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  malloc_hook_function hook = _hook_or_start(_malloc_hook, __builtin_return_address(0));
  if (hook == nullptr) return dlcalloc(count, size);
  void* block = hook(bytes, __builtin_return_address(0));
  _after_hook_call();
  if (block != nullptr && !heap_block_is_fresh_mapping(block)) std::memset(block, 0, bytes);
  return block;
}

QUORBEL_ENTRY void* qb_realloc(void* block, size_t size) {
  if (block != nullptr && size == 0) {
    free_hook_function hook = _free_hook();
    if (hook == nullptr) {
      _release_block(block);
    } else {
      hook(block, __builtin_return_address(0));
      _after_hook_call();
    }
    return nullptr;
  }
  realloc_hook_function hook = _hook_or_start(_realloc_hook, __builtin_return_address(0));
  if (hook == nullptr) return _resize_block(block, size);
  void* resized = hook(block, size, __builtin_return_address(0));
  _after_hook_call();
  return resized;
}

// glibc rejects alignments above half the address space; others are rounded up to a power
// of two by the heap.
static inline bool _alignment_too_large(size_t alignment) {
  return alignment > SIZE_MAX / 2 + 1;
}

// memalign and aligned_alloc alike. Inlined into each, so that the entry point stays the
// one frame between the hook and the application.
__attribute__((always_inline)) static inline void* _aligned_through_hook(size_t alignment,
                                                                         size_t size,
                                                                         const void* caller) {
  if (_alignment_too_large(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  memalign_hook_function hook = _hook_or_start(_memalign_hook, caller);
  if (hook == nullptr) return dlmemalign(alignment, size);
  void* block = hook(alignment, size, caller);
  _after_hook_call();
  return block;
}

QUORBEL_ENTRY void* qb_memalign(size_t alignment, size_t size) {
  return _aligned_through_hook(alignment, size, __builtin_return_address(0));
}

QUORBEL_ENTRY void* qb_aligned_alloc(size_t alignment, size_t size) {
  return _aligned_through_hook(alignment, size, __builtin_return_address(0));
}

QUORBEL_ENTRY int qb_posix_memalign(void** result, size_t alignment, size_t size) {
  size_t words = alignment / sizeof(void*);
  if (alignment % sizeof(void*) != 0 || words == 0 || (words & (words - 1)) != 0) {
    return EINVAL;
  }
  memalign_hook_function hook = _hook_or_start(_memalign_hook, __builtin_return_address(0));
  void* block;
  if (hook == nullptr) {
    block = dlmemalign(alignment, size);
  } else {
    block = hook(alignment, size, __builtin_return_address(0));
    _after_hook_call();
  }
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

QUORBEL_ENTRY void* qb_valloc(size_t size) {
  size_t page = static_cast<size_t>(getpagesize());
  memalign_hook_function hook = _hook_or_start(_memalign_hook, __builtin_return_address(0));
  if (hook == nullptr) return dlmemalign(page, size);
  void* block = hook(page, size, __builtin_return_address(0));
  _after_hook_call();
  return block;
}

QUORBEL_ENTRY void* qb_pvalloc(size_t size) {
  size_t page = static_cast<size_t>(getpagesize());
  size_t rounded;
  if (__builtin_add_overflow(size, page - 1, &rounded)) {
    errno = ENOMEM;
    return nullptr;
  }
  rounded &= ~(page - 1);
  memalign_hook_function hook = _hook_or_start(_memalign_hook, __builtin_return_address(0));
  if (hook == nullptr) return dlmemalign(page, rounded);
  _pvalloc_asked_size = size + 1;  // cannot wrap: size + page - 1 did not
  void* block = hook(page, rounded, __builtin_return_address(0));
  _pvalloc_asked_size = 0;
  return block;
}

QUORBEL_ENTRY size_t qb_malloc_usable_size(void* block) {
  return _usable_size(block);
}

// ---- Statistics and tuning: answered by the private heap --------------------------------

// glibc's older statistics record: the same ten fields as int.
struct int_mallinfo {
  int arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};

QUORBEL_ENTRY struct mallinfo qb_mallinfo2(void) {
  return dlmallinfo();
}

QUORBEL_ENTRY int_mallinfo qb_mallinfo(void) {
  struct mallinfo wide = dlmallinfo();
  // Truncated to int, as glibc's own mallinfo does for large heaps.
  return int_mallinfo{static_cast<int>(wide.arena),    static_cast<int>(wide.ordblks),
                      static_cast<int>(wide.smblks),   static_cast<int>(wide.hblks),
                      static_cast<int>(wide.hblkhd),   static_cast<int>(wide.usmblks),
                      static_cast<int>(wide.fsmblks),  static_cast<int>(wide.uordblks),
                      static_cast<int>(wide.fordblks), static_cast<int>(wide.keepcost)};
}

QUORBEL_ENTRY int qb_malloc_trim(size_t pad) {
  return dlmalloc_trim(pad);
}

QUORBEL_ENTRY void qb_malloc_stats(void) {
  dlmalloc_stats();
}

// glibc's parameter numbers. The trim and mapping thresholds mean the same to the private
// heap; the rest tune arenas, caches and checks that a single heap does not have, and are
// accepted without effect. Unknown numbers fail, as in glibc.
QUORBEL_ENTRY int qb_mallopt(int param, int value) {
  switch (param) {
    case -1:  // M_TRIM_THRESHOLD
    case -3:  // M_MMAP_THRESHOLD
      return dlmallopt(param, value);
    case 1:   // M_MXFAST
    case -2:  // M_TOP_PAD
    case -4:  // M_MMAP_MAX
    case -5:  // M_CHECK_ACTION
    case -6:  // M_PERTURB
    case -7:  // M_ARENA_TEST
    case -8:  // M_ARENA_MAX
      return 1;
    default:
      return 0;
  }
}

// ---- Exported names ----------------------------------------------------------------------

extern "C" {
void* malloc(size_t) QUORBEL_ALIAS(qb_malloc);
void free(void*) QUORBEL_ALIAS(qb_free);
void* calloc(size_t, size_t) QUORBEL_ALIAS(qb_calloc);
void* realloc(void*, size_t) QUORBEL_ALIAS(qb_realloc);
void* memalign(size_t, size_t) QUORBEL_ALIAS(qb_memalign);
void* aligned_alloc(size_t, size_t) QUORBEL_ALIAS(qb_aligned_alloc);
int posix_memalign(void**, size_t, size_t) QUORBEL_ALIAS(qb_posix_memalign);
void* valloc(size_t) QUORBEL_ALIAS(qb_valloc);
void* pvalloc(size_t) QUORBEL_ALIAS(qb_pvalloc);
size_t malloc_usable_size(void*) QUORBEL_ALIAS(qb_malloc_usable_size);
struct mallinfo mallinfo2(void) QUORBEL_ALIAS(qb_mallinfo2);
int_mallinfo mallinfo(void) QUORBEL_ALIAS(qb_mallinfo);
int malloc_trim(size_t) QUORBEL_ALIAS(qb_malloc_trim);
void malloc_stats(void) QUORBEL_ALIAS(qb_malloc_stats);
int mallopt(int, int) QUORBEL_ALIAS(qb_mallopt);
}

static const interposed_function _table[] = {
    {"malloc", reinterpret_cast<void*>(qb_malloc)},
    {"free", reinterpret_cast<void*>(qb_free)},
    {"calloc", reinterpret_cast<void*>(qb_calloc)},
    {"realloc", reinterpret_cast<void*>(qb_realloc)},
    {"memalign", reinterpret_cast<void*>(qb_memalign)},
    {"aligned_alloc", reinterpret_cast<void*>(qb_aligned_alloc)},
    {"posix_memalign", reinterpret_cast<void*>(qb_posix_memalign)},
    {"valloc", reinterpret_cast<void*>(qb_valloc)},
    {"pvalloc", reinterpret_cast<void*>(qb_pvalloc)},
    {"malloc_usable_size", reinterpret_cast<void*>(qb_malloc_usable_size)},
    {"mallinfo", reinterpret_cast<void*>(qb_mallinfo)},
    {"mallinfo2", reinterpret_cast<void*>(qb_mallinfo2)},
    {"malloc_trim", reinterpret_cast<void*>(qb_malloc_trim)},
    {"malloc_stats", reinterpret_cast<void*>(qb_malloc_stats)},
    {"mallopt", reinterpret_cast<void*>(qb_mallopt)},
};

const interposed_function* _interposed_function_table(size_t* count) {
  *count = sizeof(_table) / sizeof(_table[0]);
  return _table;
}
