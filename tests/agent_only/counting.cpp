// The counting replacement table (see counting.h). The wrappers live in the object that
// holds the rewriting code, which is never rewritten: their own calls of malloc and so on
// reach the C library.
#include "counting.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>

#include "elf/got_patch.h"

namespace {

// Calls counted by calling object and function. A call is counted before it reaches the C library,
// so failed allocations and frees of null count too.
std::atomic<uint64_t> _counts[ORIGIN_COUNT][FN_COUNT];
// Load base of each registered object, 0 until counting_register fills it in.
std::atomic<uintptr_t> _bases[ORIGIN_COUNT];

// Open-addressing set of live blocks; 1 marks a removed entry.
constexpr size_t kSlots = size_t{1} << 16;
// A slot goes from 0 to an address to 1 and never back to 0, so each insertion uses up a fresh
// slot. Probes end only at a 0, so a process must make fewer than kSlots insertions in all.
std::atomic<uintptr_t> _live[kSlots];

// The low four bits are dropped because malloc's blocks are 16-byte aligned. The product wraps at
// 64 bits and its top 16 bits are the slot, so the shift by 48 must change with kSlots. Address
// 0x10 gives 0x9E37, slot 40503; 0x20 gives 0x3C6E, slot 15470.
size_t _hash(uintptr_t value) {
  return (value >> 4) * 0x9E3779B97F4A7C15u >> 48;
}

void _insert(void* block) {
  if (block == nullptr) return;
  uintptr_t value = reinterpret_cast<uintptr_t>(block);
  for (size_t i = _hash(value);; i = (i + 1) & (kSlots - 1)) {
    uintptr_t expected = 0;
    if (_live[i].compare_exchange_strong(expected, value)) return;
  }
}

// Leaves 1 rather than 0, which would cut the probe chain: with A in slot 7 and B, of the same
// hash, in slot 8, a 0 in slot 7 would hide B. Null or an unknown address changes nothing.
bool _remove(uintptr_t value) {
  for (size_t i = _hash(value);; i = (i + 1) & (kSlots - 1)) {
    uintptr_t seen = _live[i].load();
    if (seen == 0) return false;
    if (seen == value && _live[i].compare_exchange_strong(seen, 1)) return true;
  }
}

// Attributes the call to the object that holds the return address, by comparing load bases.
// Callers in no registered object count as ORIGIN_OTHER, which is also the loop's bound, so
// registered origins must be numbered below it.
void _note(counting_function function, void* caller) {
  Dl_info info;
  int origin = ORIGIN_OTHER;
  if (dladdr(caller, &info) != 0) {
    for (int i = 0; i < ORIGIN_OTHER; ++i) {
      if (_bases[i].load() == reinterpret_cast<uintptr_t>(info.dli_fbase)) origin = i;
    }
  }
  _counts[origin][function].fetch_add(1);
}

// A macro, so that it expands inside the wrapper and yields the wrapper's caller; noinline keeps
// the wrapper a frame of its own.
#define CALLER __builtin_return_address(0)

__attribute__((noinline)) void* _malloc(size_t n) {
  _note(FN_MALLOC, CALLER);
  void* block = malloc(n);
  _insert(block);
  return block;
}
__attribute__((noinline)) void _free(void* block) {
  _note(FN_FREE, CALLER);
  // Taken out while the block is still allocated: after free, another thread may be given the same
  // address and insert it.
  _remove(reinterpret_cast<uintptr_t>(block));
  free(block);
}
__attribute__((noinline)) void* _calloc(size_t count, size_t n) {
  _note(FN_CALLOC, CALLER);
  void* block = calloc(count, n);
  _insert(block);
  return block;
}
// The old address is only a key of the live set once realloc has it, never dereferenced.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
__attribute__((noinline)) void* _realloc(void* old, size_t n) {
  _note(FN_REALLOC, CALLER);
  uintptr_t old_value = reinterpret_cast<uintptr_t>(old);
  void* block = realloc(old, n);
  // A failed realloc with n above 0 leaves the old block live, so its entry stays. With n of 0,
  // glibc frees the block and returns null, so the entry goes.
  if (block != nullptr || n == 0) _remove(old_value);
  _insert(block);
  return block;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
__attribute__((noinline)) void* _memalign(size_t alignment, size_t n) {
  _note(FN_MEMALIGN, CALLER);
  void* block = memalign(alignment, n);
  _insert(block);
  return block;
}
__attribute__((noinline)) int _posix_memalign(void** out, size_t alignment, size_t n) {
  _note(FN_POSIX_MEMALIGN, CALLER);
  int result = posix_memalign(out, alignment, n);
  // On failure *out holds no new block.
  if (result == 0) _insert(*out);
  return result;
}
__attribute__((noinline)) void* _aligned_alloc(size_t alignment, size_t n) {
  _note(FN_ALIGNED_ALLOC, CALLER);
  void* block = aligned_alloc(alignment, n);
  _insert(block);
  return block;
}
__attribute__((noinline)) void* _valloc(size_t n) {
  _note(FN_VALLOC, CALLER);
  void* block = valloc(n);
  _insert(block);
  return block;
}
__attribute__((noinline)) void* _pvalloc(size_t n) {
  _note(FN_PVALLOC, CALLER);
  void* block = pvalloc(n);
  _insert(block);
  return block;
}
__attribute__((noinline)) size_t _usable_size(void* block) {
  _note(FN_USABLE_SIZE, CALLER);
  return malloc_usable_size(block);
}

const got_replacement _table[] = {
    {"malloc", reinterpret_cast<void*>(&_malloc), 0},
    {"free", reinterpret_cast<void*>(&_free), 0},
    {"calloc", reinterpret_cast<void*>(&_calloc), 0},
    {"realloc", reinterpret_cast<void*>(&_realloc), 0},
    {"memalign", reinterpret_cast<void*>(&_memalign), 0},
    {"posix_memalign", reinterpret_cast<void*>(&_posix_memalign), 0},
    {"aligned_alloc", reinterpret_cast<void*>(&_aligned_alloc), 0},
    {"valloc", reinterpret_cast<void*>(&_valloc), 0},
    {"pvalloc", reinterpret_cast<void*>(&_pvalloc), 0},
    {"malloc_usable_size", reinterpret_cast<void*>(&_usable_size), 0},
};

uintptr_t _base_of(const void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
}

}  // namespace

extern "C" {
// Any address inside the object will do. Calls counted before the registration stay under
// ORIGIN_OTHER.
__attribute__((visibility("default"))) void counting_register(counting_origin origin,
                                                              const void* address) {
  _bases[origin].store(_base_of(address));
}
__attribute__((visibility("default"))) int counting_install(void) {
  return got_patch_install(_table, sizeof _table / sizeof _table[0]);
}
__attribute__((visibility("default"))) void counting_refresh(void) {
  got_patch_refresh();
}
__attribute__((visibility("default"))) uint64_t counting_get(counting_origin origin,
                                                             counting_function function) {
  return _counts[origin][function].load();
}
// Null gives 0, as the probe stops at the first empty slot.
__attribute__((visibility("default"))) int counting_owns(void* block) {
  uintptr_t value = reinterpret_cast<uintptr_t>(block);
  for (size_t i = _hash(value);; i = (i + 1) & (kSlots - 1)) {
    uintptr_t seen = _live[i].load();
    if (seen == 0) return 0;
    if (seen == value) return 1;
  }
}
// The object is looked up by l_addr, the load bias, which is 0 for an executable linked at a fixed
// address, so the base from _base_of would not do.
__attribute__((visibility("default"))) int counting_object_done(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return 0;
  return got_patch_object_done(map->l_addr) ? 1 : 0;
}
__attribute__((visibility("default"))) uint64_t counting_slots_written(void) {
  return got_patch_slots_written();
}
__attribute__((visibility("default"))) void* counting_libc_definition(const char* name) {
  return libc_definition(name);
}
}
