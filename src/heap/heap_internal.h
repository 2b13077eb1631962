// The private heap module (src/heap): one global heap in boundary-tagged chunks, exact-size
// small bins, bitwise tries for larger chunks, a designated victim, a top chunk, segments
// and direct mappings. One module with one state, kept in files by concern:
//   state.cpp      `_gm_`, `mparams`, the global lock, init_mparams, the spin lock
//   entry.cpp      the five core entry points, in front of the caches
//   cache.cpp      the per-thread caches between the entry points and the core (cache.h)
//   core.cpp       the locked work behind the entry points (core.h), dispose_chunk,
//                  try_realloc_chunk, aligned allocation, reset_on_error
//   bins.cpp       tree bins: insertion, unlinking, tmalloc_small, tmalloc_large
//   system.cpp     sys_alloc, mmap_alloc, mmap_resize, add_segment, prepend_alloc,
//                  sys_trim, release_unused_segments
//   fork.cpp       the wipe-on-fork page, first-use set-up, recovery in a forked child
//   owner_map.cpp  the lock-free address map behind heap_owns
//   stats.cpp      statistics, tuning and the further entry points; ialloc.cpp the
//                  independent and bulk calls
// Calls go front to back: entry points -> caches -> core (-> system memory), never back.
//
// Threads: any thread may call any entry point. The heap lock (`_gm_.mutex`) guards every
// field of `_gm_`, the chunks and the owner map's writers; `malloc_global_mutex` guards the
// set-up of `mparams` and every sequence of sbrk calls. The heap lock may be held when the
// global lock is taken, never the reverse. Nothing here allocates while holding a lock.
#ifndef QUORBEL_HEAP_INTERNAL_H
#define QUORBEL_HEAP_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "heap/heap.h"
#include "quorbel.h"

// ---- Sizes and bits --------------------------------------------------------------------

inline constexpr size_t kWord = sizeof(size_t);
inline constexpr size_t kAlignment = 16;
inline constexpr size_t kAlignMask = kAlignment - 1;
inline constexpr size_t kChunkOverhead = kWord;          // in-use chunk
inline constexpr size_t kMmapChunkOverhead = 2 * kWord;  // mapped chunk
inline constexpr size_t kMmapFootPad = 32;               // trailer after a mapped chunk
inline constexpr size_t kMinChunkSize = 32;
inline constexpr size_t kMaxSize = ~size_t{0};
inline constexpr size_t kHalfMaxSize = kMaxSize / 2;          // largest break change asked for
inline constexpr size_t kMaxRequest = (-kMinChunkSize) << 2;  // 2^64 - 128
inline constexpr size_t kMinRequest = kMinChunkSize - kChunkOverhead - 1;  // 23
inline constexpr size_t kTopFootSize = 80;  // reserve after top: segment record + fenceposts
inline constexpr size_t kSysAllocPadding = kTopFootSize + kAlignment;  // 96
inline constexpr size_t kSegmentRecordChunk = 48;

inline constexpr size_t kPinuse = 1;  // previous chunk in use
inline constexpr size_t kCinuse = 2;  // this chunk in use
inline constexpr size_t kFlag4 = 4;   // the agent's block mark (heap_set_block_mark)
inline constexpr size_t kInuseBits = kPinuse | kCinuse;
inline constexpr size_t kFlagBits = kInuseBits | kFlag4;
inline constexpr size_t kFencepostHead = kInuseBits | kWord;  // 11

inline constexpr unsigned kSmallBins = 32;
inline constexpr unsigned kTreeBins = 32;
inline constexpr unsigned kSmallBinShift = 3;
inline constexpr unsigned kTreeBinShift = 8;
inline constexpr size_t kMinLargeSize = size_t{1} << kTreeBinShift;  // 256
inline constexpr size_t kMaxSmallSize = kMinLargeSize - 1;
inline constexpr size_t kMaxSmallRequest = kMaxSmallSize - kAlignMask - kChunkOverhead;  // 232

inline constexpr size_t kDefaultMmapThreshold = 256 * 1024;
inline constexpr size_t kDefaultTrimThreshold = 2 * 1024 * 1024;
// The mapping threshold follows the mapped blocks that are freed up to this size (and the
// trim threshold to twice that).
inline constexpr size_t kMaxDynamicMmapThreshold = 32 * 1024 * 1024;
inline constexpr size_t kMaxDynamicTrimThreshold = 4 * kMaxDynamicMmapThreshold;
inline constexpr size_t kMaxReleaseCheckRate = 4095;

// Heap flags (`_gm_.mflags`).
inline constexpr uint32_t kUseMmapBit = 1;
inline constexpr uint32_t kUseLockBit = 2;
inline constexpr uint32_t kNoncontiguousBit = 4;
// Set once blocks of a forgotten heap (after a reset or a recovery in a forked child) may
// still be handed back: free and realloc then ask the owner map whether a block is live.
inline constexpr uint32_t kOwnerCheckBit = 8;

inline constexpr uint32_t kSegmentMmapped = 1;

// ---- Records ---------------------------------------------------------------------------

struct heap_chunk {
  size_t prev_foot;  // previous chunk's size when it is free; mapping lead when mapped
  size_t head;       // size | C | P
  heap_chunk* fd;    // free chunks only: bin list links
  heap_chunk* bk;
};

struct heap_tree_chunk {
  size_t prev_foot;
  size_t head;
  heap_tree_chunk* fd;  // same-size ring
  heap_tree_chunk* bk;
  heap_tree_chunk* child[2];
  heap_tree_chunk* parent;  // null inside a same-size ring; the bin slot for a root
  uint32_t index;           // tree bin
};

struct heap_segment {
  char* base;
  size_t size;
  heap_segment* next;  // next older record, null at the end
  uint32_t sflags;     // kSegmentMmapped
};

struct heap_state {
  uint32_t smallmap;
  uint32_t treemap;
  size_t dvsize;
  size_t topsize;
  char* least_addr;
  heap_chunk* dv;
  heap_chunk* top;
  size_t trim_check;
  size_t release_checks;
  size_t magic;
  heap_chunk* smallbins[(kSmallBins + 1) * 2];
  heap_tree_chunk* treebins[kTreeBins];
  size_t footprint;
  size_t max_footprint;
  size_t footprint_limit;  // 0: none
  uint32_t mflags;
  std::atomic<uint32_t> mutex;  // the heap lock
  heap_segment seg;             // the newest segment
  // Chunk bytes of the heap's own bookkeeping (heap_allocate_bookkeeping), which the
  // statistics count with the free bytes.
  size_t bookkeeping;
  size_t bookkeeping_blocks;       // one per thread that holds a cache record
  size_t most_bookkeeping_blocks;  // the most there were at once
  // Top's size before the last automatic trim while the thresholds follow the program
  // (0: none since the heap last grew); see _auto_trim.
  size_t trimmed_top;
};

struct heap_params {
  size_t magic;  // 0 until initialised; written last
  size_t page_size;
  size_t granularity;
  size_t mmap_threshold;
  size_t trim_threshold;
  uint32_t default_mflags;
  // Set once the program chose either threshold (dlmallopt): neither follows the mapped
  // blocks that are freed from then on.
  bool thresholds_fixed;
};

extern heap_state _gm_;
extern heap_params mparams;
extern std::atomic<uint32_t> malloc_global_mutex;

// ---- Locks and the entry gate ------------------------------------------------------------

// The heap's locks (the heap lock and `malloc_global_mutex`): 0 free, 1 held, 2 held while
// another thread may sleep on it. A thread that finds the lock held spins a little, since a
// holder keeps it for a short while, then sleeps on the word (a futex) until the holder
// wakes it: threads that wait do not burn the processor, nor the kernel's time in yields,
// as many threads on one lock did when every waiter called sched_yield in a loop.
inline constexpr uint32_t kLockHeld = 1;
inline constexpr uint32_t kLockContended = 2;
__attribute__((cold)) int spin_acquire_lock(std::atomic<uint32_t>* lock);
__attribute__((cold)) void _wake_lock_waiter(std::atomic<uint32_t>* lock);

inline void _acquire_lock(std::atomic<uint32_t>* lock) {
  uint32_t expected = 0;
  if (__builtin_expect(
          !lock->compare_exchange_strong(expected, kLockHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed),
          0))
    spin_acquire_lock(lock);
}
inline void _release_lock(std::atomic<uint32_t>* lock) {
  if (__builtin_expect(lock->exchange(0, std::memory_order_release) == kLockContended, 0))
    _wake_lock_waiter(lock);
}

// The word that every entry point reads first. It holds kHeapAlive once the parameters are
// set and the word's page is marked wipe-on-fork; it reads 0 before first use and in a
// child process after fork or _Fork, which sends the caller through _heap_enter_slow.
inline constexpr uint32_t kHeapAlive = 0x51484550;
struct alignas(4096) heap_fork_page {
  std::atomic<uint32_t> state;
  // heap_mark_this_process: non-zero only in the process that set it.
  std::atomic<uint32_t> this_process;
  // The generation of the per-thread caches that may be used (cache.h); 0 before the heap
  // is alive in this process.
  std::atomic<uint32_t> cache_generation;
  // Handed out by heap_wipe_on_fork_area.
  alignas(64) unsigned char area[kHeapWipeAreaBytes];
  char rest[4096 - 64 - kHeapWipeAreaBytes];
};
static_assert(sizeof(heap_fork_page) == 4096);
extern heap_fork_page _heap_fork_page;
// In the cache generation: the caches are starved (cache.h).
inline constexpr uint32_t kCacheStarvedBit = 0x80000000u;
inline void _heap_starve_caches() {
  uint32_t g = _heap_fork_page.cache_generation.load(std::memory_order_relaxed);
  if (g != 0 && !(g & kCacheStarvedBit))
    _heap_fork_page.cache_generation.fetch_or(kCacheStarvedBit, std::memory_order_relaxed);
}
inline void _heap_feed_caches() {
  if (__builtin_expect(
          _heap_fork_page.cache_generation.load(std::memory_order_relaxed) & kCacheStarvedBit, 0))
    _heap_fork_page.cache_generation.fetch_and(~kCacheStarvedBit, std::memory_order_relaxed);
}
__attribute__((cold)) void _heap_enter_slow();
// Every per-thread cache made so far is abandoned: a new generation of them starts, fed,
// and the bookkeeping bytes start from 0 (the abandoned records stay in use, as the blocks
// of threads that a child does not have).
void _heap_new_cache_generation();

inline void _heap_gate() {
  if (__builtin_expect(_heap_fork_page.state.load(std::memory_order_acquire) != kHeapAlive, 0))
    _heap_enter_slow();
}

// Takes the heap lock (after the gate) when the heap uses one; the result goes to
// _heap_unlock.
inline bool _heap_lock(heap_state* m) {
  _heap_gate();
  // Read before the lock is held, while the independent allocations may switch bit 0 under
  // it: an atomic read, and the writers of bit 0 use atomic changes.
  bool locked = __atomic_load_n(&m->mflags, __ATOMIC_RELAXED) & kUseLockBit;
  if (locked) _acquire_lock(&m->mutex);
  return locked;
}
inline void _heap_unlock(heap_state* m, bool locked) {
  if (locked) _release_lock(&m->mutex);
}

// ---- Chunk arithmetic ----------------------------------------------------------------------

inline void* _chunk2mem(const void* p) {
  return (char*)p + 2 * kWord;
}
inline heap_chunk* _mem2chunk(const void* mem) {
  return (heap_chunk*)((char*)mem - 2 * kWord);
}
inline size_t _align_offset(const void* a) {
  return (0 - (uintptr_t)a) & kAlignMask;
}
inline heap_chunk* _align_as_chunk(char* a) {
  return (heap_chunk*)(a + _align_offset(_chunk2mem(a)));
}
inline size_t _pad_request(size_t n) {
  return (n + kChunkOverhead + kAlignMask) & ~kAlignMask;
}
inline size_t _request2size(size_t n) {
  return n < kMinRequest ? kMinChunkSize : _pad_request(n);
}

inline size_t _chunksize(const heap_chunk* p) {
  return p->head & ~kFlagBits;
}
inline bool _cinuse(const heap_chunk* p) {
  return p->head & kCinuse;
}
inline bool _pinuse(const heap_chunk* p) {
  return p->head & kPinuse;
}
inline bool _is_inuse(const heap_chunk* p) {
  return (p->head & kInuseBits) != kPinuse;
}
inline bool _is_mmapped(const heap_chunk* p) {
  return (p->head & kInuseBits) == 0;
}
inline heap_chunk* _chunk_plus(const void* p, size_t s) {
  return (heap_chunk*)((char*)p + s);
}
inline heap_chunk* _chunk_minus(const void* p, size_t s) {
  return (heap_chunk*)((char*)p - s);
}
inline heap_chunk* _next_chunk(const heap_chunk* p) {
  return _chunk_plus(p, _chunksize(p));
}
inline size_t _overhead_for(const heap_chunk* p) {
  return _is_mmapped(p) ? kMmapChunkOverhead : kChunkOverhead;
}

// The P bit of a chunk may change while its owner reads the head without the lock
// (dlmalloc_usable_size): such heads are read and written as relaxed atomics, which cost
// no more than plain moves.
inline size_t _load_head(const heap_chunk* p) {
  return __atomic_load_n(&p->head, __ATOMIC_RELAXED);
}
inline void _set_pinuse_of(heap_chunk* n) {
  __atomic_store_n(&n->head, _load_head(n) | kPinuse, __ATOMIC_RELAXED);
}
inline void _clear_pinuse_of(heap_chunk* n) {
  __atomic_store_n(&n->head, _load_head(n) & ~kPinuse, __ATOMIC_RELAXED);
}

inline void _set_foot(heap_chunk* p, size_t s) {
  _chunk_plus(p, s)->prev_foot = s;
}
inline void _set_size_and_pinuse_of_free_chunk(heap_chunk* p, size_t s) {
  p->head = s | kPinuse;
  _set_foot(p, s);
}
inline void _set_free_with_pinuse(heap_chunk* p, size_t s, heap_chunk* next) {
  _clear_pinuse_of(next);
  _set_size_and_pinuse_of_free_chunk(p, s);
}
// In use with size s, keeping p's P bit; the following chunk's P bit is set.
inline void _set_inuse(heap_chunk* p, size_t s) {
  p->head = (p->head & kPinuse) | s | kCinuse;
  _set_pinuse_of(_chunk_plus(p, s));
}
inline void _set_inuse_and_pinuse(heap_chunk* p, size_t s) {
  p->head = s | kPinuse | kCinuse;
  _set_pinuse_of(_chunk_plus(p, s));
}
inline void _set_size_and_pinuse_of_inuse_chunk(heap_chunk* p, size_t s) {
  p->head = s | kPinuse | kCinuse;
}

// ---- Bins -----------------------------------------------------------------------------------

inline bool _is_small(size_t s) {
  return (s >> kSmallBinShift) < kSmallBins;
}
inline unsigned _small_index(size_t s) {
  return (unsigned)(s >> kSmallBinShift);
}
inline size_t _small_index2size(unsigned i) {
  return (size_t)i << kSmallBinShift;
}
inline heap_chunk* _smallbin_at(heap_state* m, unsigned i) {
  return (heap_chunk*)&m->smallbins[i << 1];
}
inline heap_tree_chunk** _treebin_at(heap_state* m, unsigned i) {
  return &m->treebins[i];
}

inline unsigned _compute_tree_index(size_t s) {
  size_t x = s >> kTreeBinShift;
  if (x == 0) return 0;
  if (x > 0xFFFF) return kTreeBins - 1;
  unsigned k = 63u - (unsigned)__builtin_clzl(x);
  return (k << 1) + (unsigned)((s >> (k + (kTreeBinShift - 1))) & 1);
}
// Shift that brings the first size bit below a bin's two leading bits to the top.
inline unsigned _leftshift_for_tree_index(unsigned i) {
  return i == kTreeBins - 1 ? 0 : 63u - ((i >> 1) + kTreeBinShift - 2);
}
inline size_t _minsize_for_tree_index(unsigned i) {
  return (size_t{1} << ((i >> 1) + kTreeBinShift)) |
         ((size_t)(i & 1) << ((i >> 1) + kTreeBinShift - 1));
}

inline uint32_t _idx2bit(unsigned i) {
  return 1u << i;
}
inline uint32_t _left_bits(uint32_t x) {
  return (x << 1) | (0u - (x << 1));
}
inline unsigned _bit2idx(uint32_t x) {
  return (unsigned)__builtin_ctz(x);
}

inline bool _ok_address(const heap_state* m, const void* a) {
  return __builtin_expect((const char*)a >= m->least_addr, 1);
}
inline bool _ok_next(const void* p, const void* n) {
  return __builtin_expect((const char*)p < (const char*)n, 1);
}

// Small-bin list operations. A failed link test resets the heap (reset_on_error) and
// returns false; the caller then stops touching the forgotten chunks.
__attribute__((cold)) void reset_on_error(heap_state* m);

inline bool _insert_small_chunk(heap_state* m, heap_chunk* p, size_t s) {
  unsigned i = _small_index(s);
  heap_chunk* b = _smallbin_at(m, i);
  heap_chunk* f = b;
  if (!(m->smallmap & _idx2bit(i))) {
    m->smallmap |= _idx2bit(i);
  } else if (_ok_address(m, b->fd)) {
    f = b->fd;
  } else {
    reset_on_error(m);
    return false;
  }
  b->fd = p;
  f->bk = p;
  p->fd = f;
  p->bk = b;
  return true;
}

inline bool _unlink_small_chunk(heap_state* m, heap_chunk* p, size_t s) {
  heap_chunk* f = p->fd;
  heap_chunk* b = p->bk;
  unsigned i = _small_index(s);
  heap_chunk* bin = _smallbin_at(m, i);
  if (__builtin_expect(f != bin && !(_ok_address(m, f) && f->bk == p), 0)) {
    reset_on_error(m);
    return false;
  }
  if (b == f) {
    m->smallmap &= ~_idx2bit(i);
    return true;
  }
  if (__builtin_expect(b != bin && !(_ok_address(m, b) && b->fd == p), 0)) {
    reset_on_error(m);
    return false;
  }
  f->bk = b;
  b->fd = f;
  return true;
}

// Unlinks p, the first chunk of bin b (index i).
inline bool _unlink_first_small_chunk(heap_state* m, heap_chunk* b, heap_chunk* p, unsigned i) {
  heap_chunk* f = p->fd;
  if (b == f) {
    m->smallmap &= ~_idx2bit(i);
    return true;
  }
  if (__builtin_expect(!(_ok_address(m, f) && f->bk == p), 0)) {
    reset_on_error(m);
    return false;
  }
  f->bk = b;
  b->fd = f;
  return true;
}

// The old dv goes to its small bin; p of size s becomes the dv.
inline bool _replace_dv(heap_state* m, heap_chunk* p, size_t s) {
  if (m->dvsize != 0 && !_insert_small_chunk(m, m->dv, m->dvsize)) return false;
  m->dvsize = s;
  m->dv = p;
  return true;
}

// ---- Operations shared by the heap's files --------------------------------------------------

bool insert_large_chunk(heap_state* m, heap_tree_chunk* x, size_t s);
bool unlink_large_chunk(heap_state* m, heap_tree_chunk* x);
void* tmalloc_small(heap_state* m, size_t nb);
void* tmalloc_large(heap_state* m, size_t nb);
void init_bins(heap_state* m);

inline bool _insert_chunk(heap_state* m, heap_chunk* p, size_t s) {
  if (_is_small(s)) return _insert_small_chunk(m, p, s);
  return insert_large_chunk(m, (heap_tree_chunk*)p, s);
}
inline bool _unlink_chunk(heap_state* m, heap_chunk* p, size_t s) {
  if (_is_small(s)) return _unlink_small_chunk(m, p, s);
  return unlink_large_chunk(m, (heap_tree_chunk*)p);
}

__attribute__((cold)) void init_mparams();
inline void _ensure_initialization() {
  if (__builtin_expect(__atomic_load_n(&mparams.magic, __ATOMIC_ACQUIRE) == 0, 0)) init_mparams();
}

// Core (locked: the caller holds the heap lock unless said otherwise).
void dispose_chunk(heap_state* m, heap_chunk* p, size_t psize);
heap_chunk* try_realloc_chunk(heap_state* m, heap_chunk* p, size_t nb, bool can_move);
// Forgets every chunk the heap holds without returning memory (reset_on_error without the
// count): the bins, dv, top and segment list are emptied and the owner map's entries of the
// old memory stop counting as live.
__attribute__((cold)) void _heap_forget(heap_state* m);

// System memory (locked).
__attribute__((cold)) void* sys_alloc(heap_state* m, size_t nb);
void* mmap_alloc(heap_state* m, size_t nb);
heap_chunk* mmap_resize(heap_state* m, heap_chunk* oldp, size_t nb, bool can_move);
void add_segment(heap_state* m, char* tbase, size_t tsize, uint32_t mmapped);
void* prepend_alloc(heap_state* m, char* newbase, char* oldbase, size_t nb);
__attribute__((cold)) int sys_trim(heap_state* m, size_t pad);
__attribute__((cold)) size_t release_unused_segments(heap_state* m);
void init_top(heap_state* m, heap_chunk* p, size_t psize);
heap_segment* segment_holding(heap_state* m, const char* addr);
bool has_segment_link(heap_state* m, const heap_segment* ss);
// Unmaps the mapped chunk p (its lead is in prev_foot); the footprint follows on success.
void _unmap_chunk(heap_state* m, heap_chunk* p);
// A program that frees a mapped block of a size above the mapping threshold (up to
// kMaxDynamicMmapThreshold) will likely ask for that size again: from now on such blocks
// come from the segments, and top keeps twice that size before it is trimmed, so that a
// block allocated and freed over and over costs no mapping, fault and unmapping each time.
// Unless the program fixed the thresholds. Heap lock held.
__attribute__((cold)) void _raise_thresholds(heap_state* m, size_t size);
// The trim of a release that leaves top above the trim check. While the thresholds follow
// the program, memory trimmed and then needed again (the heap grows before it trims next)
// raises the trim threshold to twice the top that was trimmed, up to
// kMaxDynamicTrimThreshold: one heap serves all threads, where glibc gives each its arena
// that keeps up to the trim threshold for itself. For the same reason, once the mapping
// threshold has risen, top is left alone while it holds no more than the trim threshold for
// each thread that held a cache record at once, at the most so far (up to
// kMaxDynamicTrimThreshold), as glibc's arenas outlive their threads: threads that each
// free a large block at about the same time, or a thread's last release, would otherwise
// send top back to the kernel while the other threads fault it in again a moment later.
__attribute__((cold)) void _auto_trim(heap_state* m);
inline void _note_mapped_release(heap_state* m, size_t size) {
  if (__builtin_expect(size > __atomic_load_n(&mparams.mmap_threshold, __ATOMIC_RELAXED), 0))
    _raise_thresholds(m, size);
}

inline bool _segment_holds(const heap_segment* s, const void* a) {
  return (const char*)a >= s->base && (const char*)a < s->base + s->size;
}
inline bool _is_mmapped_segment(const heap_segment* s) {
  return s->sflags & kSegmentMmapped;
}
inline bool _should_trim(const heap_state* m, size_t s) {
  return s > m->trim_check;
}
inline size_t _page_align(size_t s) {
  return (s + (mparams.page_size - 1)) & ~(mparams.page_size - 1);
}
inline size_t _granularity_align(size_t s) {
  return (s + (mparams.granularity - 1)) & ~(mparams.granularity - 1);
}
inline void _note_footprint(heap_state* m, size_t added) {
  m->footprint += added;
  if (m->footprint > m->max_footprint) m->max_footprint = m->footprint;
}

// Calls f(chunk) for every chunk of every segment, newest segment first and in address
// order inside one, stopping at top and at a segment's fenceposts. Heap lock held; only
// while the heap holds memory (top not null).
template <typename F>
void _for_each_segment_chunk(heap_state* m, F f) {
  for (heap_segment* s = &m->seg; s != nullptr; s = s->next) {
    heap_chunk* q = _align_as_chunk(s->base);
    while (_segment_holds(s, q) && q != m->top && q->head != kFencepostHead) {
      f(q);
      q = _next_chunk(q);
    }
  }
}

// ---- Owner map (owner_map.cpp) ----------------------------------------------------------------

// Marks [base, base + size) as held by the live heap; false if the map could not grow.
bool _owner_map_add(const void* base, size_t size);
// Forgets [base, base + size).
void _owner_map_remove(const void* base, size_t size);
// True when p lies in memory the current heap holds (not in memory of a forgotten heap).
bool _owner_map_live(const void* p);
// The live heap's memory becomes forgotten memory: heap_owns stays true for it, and
// _owner_map_live false.
void _owner_map_forget_all();

// Free and realloc skip a block that the heap holds no longer (kOwnerCheckBit set).
inline bool _block_forgotten(const heap_state* m, const void* mem) {
  return __builtin_expect(m->mflags & kOwnerCheckBit, 0) && !_owner_map_live(mem);
}

#endif  // QUORBEL_HEAP_INTERNAL_H
