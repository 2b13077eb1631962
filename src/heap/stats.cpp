// The heap's statistics and tuning, and the allocation calls built on the core: the
// statistics record and the printed statistics (one walk over every segment), the tuning
// parameters, the footprint limit, explicit trimming, in-place resizing without moving,
// page-aligned and POSIX-style aligned allocation.
//
// Threads: any. The walks, the trim, the in-place resize and the thresholds' choice run
// under the heap lock; the printed statistics are written after it is released. The
// granularity and the footprint limit are single words written without a lock (readers in
// the heap see the new value at their next system request).
#include <errno.h>

#include <cstdio>

#include "heap/cache.h"
#include "heap/core.h"
#include "heap/heap_internal.h"

namespace {

struct heap_walk {
  size_t chunk_bytes;  // every chunk of every segment, top and its reserve included
  size_t free_bytes;   // free chunks, top and its reserve
  size_t free_chunks;  // free chunks, top counted as one
};

}  // namespace

// Walks every segment chunk by chunk up to top or a fencepost. Caller holds the heap lock;
// the heap holds memory (top is set).
static heap_walk _walk_segments(heap_state* m) {
  heap_walk w{m->topsize + kTopFootSize, m->topsize + kTopFootSize, 1};
  for (heap_segment* s = &m->seg; s != nullptr; s = s->next) {
    heap_chunk* q = _align_as_chunk(s->base);
    while (_segment_holds(s, q) && q != m->top && q->head != kFencepostHead) {
      size_t size = _chunksize(q);
      w.chunk_bytes += size;
      if (!_is_inuse(q)) {
        w.free_bytes += size;
        ++w.free_chunks;
      }
      q = _chunk_plus(q, size);
    }
  }
  return w;
}

struct mallinfo dlmallinfo(void) {
  cache_flush_this_thread();
  struct mallinfo info {};
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  if (m->top != nullptr) {
    heap_walk w = _walk_segments(m);
    info.arena = w.chunk_bytes;
    info.ordblks = w.free_chunks;
    info.hblkhd = m->footprint - w.chunk_bytes;
    info.usmblks = m->max_footprint;
    // The heap's own bookkeeping counts with the free bytes, as top's reserve does.
    info.uordblks = m->footprint - w.free_bytes - m->bookkeeping;
    info.fordblks = w.free_bytes + m->bookkeeping;
    info.keepcost = m->topsize;
  }
  _heap_unlock(m, locked);
  return info;
}

void dlmalloc_stats(void) {
  size_t max_system = 0;
  size_t system = 0;
  size_t in_use = 0;
  cache_flush_this_thread();
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  if (m->top != nullptr) {
    heap_walk w = _walk_segments(m);
    max_system = m->max_footprint;
    system = m->footprint;
    in_use = m->footprint - w.free_bytes - m->bookkeeping;
  }
  _heap_unlock(m, locked);
  fprintf(stderr, "max system bytes = %10lu\n", (unsigned long)max_system);
  fprintf(stderr, "system bytes     = %10lu\n", (unsigned long)system);
  fprintf(stderr, "in use bytes     = %10lu\n", (unsigned long)in_use);
}

// dlmallopt parameter numbers.
static constexpr int kTrimThresholdParam = -1;
static constexpr int kGranularityParam = -2;
static constexpr int kMmapThresholdParam = -3;

// A threshold the program sets stays where it put it: from then on neither threshold
// follows the mapped blocks that are freed (as with glibc's mallopt). Set under the heap
// lock, which a release that raises them holds, so that no raise lands after the choice.
static void _fix_threshold(size_t* threshold, size_t val) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  __atomic_store_n(&mparams.thresholds_fixed, true, __ATOMIC_RELAXED);
  __atomic_store_n(threshold, val, __ATOMIC_RELAXED);
  _heap_unlock(m, locked);
}

int dlmallopt(int param, int value) {
  _heap_gate();
  size_t val = value == -1 ? kMaxSize : (size_t)(long)value;
  switch (param) {
    case kTrimThresholdParam:
      _fix_threshold(&mparams.trim_threshold, val);
      return 1;
    case kGranularityParam:
      if (val >= mparams.page_size && (val & (val - 1)) == 0) {
        __atomic_store_n(&mparams.granularity, val, __ATOMIC_RELAXED);
        return 1;
      }
      return 0;
    case kMmapThresholdParam:
      _fix_threshold(&mparams.mmap_threshold, val);
      return 1;
    default:
      return 0;
  }
}

size_t dlmalloc_footprint_limit(void) {
  size_t limit = __atomic_load_n(&_gm_.footprint_limit, __ATOMIC_RELAXED);
  return limit == 0 ? kMaxSize : limit;
}

size_t dlmalloc_set_footprint_limit(size_t bytes) {
  size_t limit;
  if (bytes == 0)
    limit = _granularity_align(1);
  else if (bytes == kMaxSize)
    limit = 0;
  else
    limit = _granularity_align(bytes);  // 0 (none) before the parameters are set
  __atomic_store_n(&_gm_.footprint_limit, limit, __ATOMIC_RELAXED);
  _heap_feed_caches();  // a request refused under the old limit may be met now
  return limit;
}

int dlmalloc_trim(size_t pad) {
  cache_flush_this_thread();
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  int result = sys_trim(m, pad);
  _heap_unlock(m, locked);
  return result;
}

// The locked resize where the block stands (bytes below kMaxRequest).
static void* _realloc_in_place_locked(void* mem, size_t bytes) {
  heap_state* m = &_gm_;
  heap_chunk* oldp = _mem2chunk(mem);
  size_t nb = _request2size(bytes);
  bool locked = _heap_lock(m);
  heap_chunk* newp = try_realloc_chunk(m, oldp, nb, false);
  _heap_unlock(m, locked);
  return newp == oldp ? mem : nullptr;
}

// A block that the thread's cache keeps as it is already has room: no lock for it.
void* dlrealloc_in_place(void* mem, size_t bytes) {
  if (mem == nullptr) return nullptr;
  if (bytes >= kMaxRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  if (cache_resize_plan(mem, bytes) == kCacheKeeps) return mem;
  return _realloc_in_place_locked(mem, bytes);
}

void* heap_try_realloc_in_place(void* mem, size_t bytes) {
  if (mem == nullptr) return nullptr;
  if (bytes >= kMaxRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  cache_resize plan = cache_resize_plan(mem, bytes);
  if (plan == kCacheKeeps) return mem;
  if (plan == kCacheMoves) return nullptr;
  return _realloc_in_place_locked(mem, bytes);
}

void* dlvalloc(size_t bytes) {
  _heap_gate();
  return dlmemalign(mparams.page_size, bytes);
}

void* dlpvalloc(size_t bytes) {
  _heap_gate();
  size_t page = mparams.page_size;
  // A size that cannot be raised to whole pages fails like any request too large to serve,
  // instead of wrapping round to a minimum block.
  size_t rounded = bytes > kMaxSize - (page - 1) ? kMaxSize : (bytes + page - 1) & ~(page - 1);
  return dlmemalign(page, rounded);
}

int dlposix_memalign(void** pp, size_t alignment, size_t bytes) {
  void* mem = nullptr;
  if (alignment == kAlignment) {
    mem = dlmalloc(bytes);
  } else {
    size_t quotient = alignment / sizeof(void*);
    if (alignment % sizeof(void*) != 0 || quotient == 0 || (quotient & (quotient - 1)) != 0)
      return EINVAL;
    if (bytes <= kMaxRequest - alignment) {
      if (alignment < kMinChunkSize) alignment = kMinChunkSize;
      mem = heap_memalign(alignment, bytes);
    } else {
      errno = ENOMEM;
    }
  }
  if (mem == nullptr) return ENOMEM;
  *pp = mem;
  return 0;
}
