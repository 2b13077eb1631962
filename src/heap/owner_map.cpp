// The owner map: which 4 KiB units of the address space hold memory of this heap, and
// which part of each unit (a region of the break need not start or end on a unit
// boundary). Two levels: a static table of leaf pointers, one per GiB, and leaves of one
// 32-bit entry per unit, mapped from the kernel the first time a GiB is used and kept for
// good. An entry holds the unit's owned range in 16-byte steps and the epoch of the heap
// that owns it; the epoch moves on when the heap forgets its memory (reset, or recovery
// in a forked child), so forgotten memory still counts as the heap's without being live.
//
// Writers hold the heap lock. Readers (heap_owns) take no lock: they load a leaf pointer
// (published with release ordering) and one entry.
#include <sys/mman.h>

#include <atomic>

#include "heap/heap_internal.h"

static constexpr unsigned kUnitShift = 12;
static constexpr uintptr_t kUnitSize = uintptr_t{1} << kUnitShift;
static constexpr unsigned kLeafShift = 30;
static constexpr unsigned kAddressBits = 48;
static constexpr size_t kLeafEntries = size_t{1} << (kLeafShift - kUnitShift);
static constexpr size_t kTopEntries = size_t{1} << (kAddressBits - kLeafShift);

// Entry: bits 0-8 first owned 16-byte step of the unit, bits 9-17 one past the last,
// bits 18-31 epoch. An owned unit never has entry 0 (its end step is at least 1).
static constexpr unsigned kStepShift = 4;
static constexpr uint32_t kStepMask = 0x1FF;
static constexpr unsigned kHiShift = 9;
static constexpr unsigned kEpochShift = 18;
static constexpr uint32_t kEpochMask = 0x3FFF;

static constinit std::atomic<uint32_t*> _owner_leaves[kTopEntries] = {};
static uint32_t _owner_epoch = 1;  // heap lock

static uint32_t _lo(uint32_t e) {
  return e & kStepMask;
}
static uint32_t _hi(uint32_t e) {
  return (e >> kHiShift) & kStepMask;
}
static uint32_t _epoch(uint32_t e) {
  return e >> kEpochShift;
}
static uint32_t _entry(uint32_t lo, uint32_t hi, uint32_t epoch) {
  return lo | (hi << kHiShift) | ((epoch & kEpochMask) << kEpochShift);
}

static uint32_t* _leaf(uintptr_t a, bool create) {
  std::atomic<uint32_t*>& slot = _owner_leaves[a >> kLeafShift];
  uint32_t* leaf = slot.load(std::memory_order_acquire);
  if (leaf != nullptr || !create) return leaf;
  void* mem = mmap(nullptr, kLeafEntries * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  leaf = (uint32_t*)mem;
  slot.store(leaf, std::memory_order_release);
  return leaf;
}

// The readers' path (heap_owns is asked on every free and realloc of the process): two
// loads, nothing out of line.
static inline uint32_t _load_entry(uintptr_t a) {
  if ((a >> kAddressBits) != 0) return 0;
  uint32_t* leaf = _owner_leaves[a >> kLeafShift].load(std::memory_order_acquire);
  if (leaf == nullptr) return 0;
  return __atomic_load_n(&leaf[(a >> kUnitShift) & (kLeafEntries - 1)], __ATOMIC_RELAXED);
}

static bool _entry_covers(uint32_t e, uintptr_t a) {
  uint32_t step = (uint32_t)((a & (kUnitSize - 1)) >> kStepShift);
  return e != 0 && step >= _lo(e) && step < _hi(e);
}

bool heap_owns(const void* p) {
  uintptr_t a = (uintptr_t)p;
  return _entry_covers(_load_entry(a), a);
}

bool _owner_map_live(const void* p) {
  uintptr_t a = (uintptr_t)p;
  uint32_t e = _load_entry(a);
  return _entry_covers(e, a) && _epoch(e) == (_owner_epoch & kEpochMask);
}

void _owner_map_forget_all() {
  ++_owner_epoch;
}

// Calls f(entry slot, first step, end step) for each unit that [base, base + size) touches.
template <typename F>
static bool _for_units(const void* base, size_t size, bool create, F f) {
  uintptr_t start = (uintptr_t)base;
  uintptr_t end = start + size;
  if (size == 0 || end < start || (end >> kAddressBits) != 0) return size == 0;
  for (uintptr_t unit = start & ~(kUnitSize - 1); unit < end; unit += kUnitSize) {
    uint32_t* leaf = _leaf(unit, create);
    if (leaf == nullptr) {
      if (create) return false;
      unit = ((unit >> kLeafShift) + 1) << kLeafShift;  // skip the missing GiB
      unit -= kUnitSize;
      continue;
    }
    uintptr_t lo = start > unit ? start - unit : 0;
    uintptr_t hi = end - unit < kUnitSize ? end - unit : kUnitSize;
    f(&leaf[(unit >> kUnitShift) & (kLeafEntries - 1)], (uint32_t)(lo >> kStepShift),
      (uint32_t)((hi + (1u << kStepShift) - 1) >> kStepShift));
  }
  return true;
}

bool _owner_map_add(const void* base, size_t size) {
  uint32_t epoch = _owner_epoch & kEpochMask;
  return _for_units(base, size, true, [epoch](uint32_t* slot, uint32_t lo, uint32_t hi) {
    uint32_t e = *slot;
    if (e != 0 && _epoch(e) == epoch) {  // a neighbouring region of ours shares the unit
      if (_lo(e) < lo) lo = _lo(e);
      if (_hi(e) > hi) hi = _hi(e);
    }
    __atomic_store_n(slot, _entry(lo, hi, epoch), __ATOMIC_RELAXED);
  });
}

void _owner_map_remove(const void* base, size_t size) {
  _for_units(base, size, false, [](uint32_t* slot, uint32_t lo, uint32_t hi) {
    uint32_t e = *slot;
    if (e == 0) return;
    uint32_t elo = _lo(e), ehi = _hi(e);
    if (lo <= elo && hi >= ehi) {
      e = 0;
    } else if (lo <= elo) {
      e = _entry(hi, ehi, _epoch(e));
    } else if (hi >= ehi) {
      e = _entry(elo, lo, _epoch(e));
    }
    __atomic_store_n(slot, e, __ATOMIC_RELAXED);
  });
}
