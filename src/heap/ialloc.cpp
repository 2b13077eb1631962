// Independent and bulk allocation: dlindependent_calloc and dlindependent_comalloc carve
// many blocks (and, unless the caller gives one, their pointer array) out of one
// allocation; dlbulk_free releases an array of blocks, merging neighbours that follow each
// other in the array and in memory.
//
// Threads: any. The carving and the bulk release run under the heap lock. While any thread
// carves, direct mappings are switched off (heap flags bit 0) so that no aggregate is ever a
// mapping of its own: its elements must be ordinary chunks of a segment, each released
// alone. The switch is counted and changed under the heap lock, so that two threads
// carving at once never switch it back on under each other, and no other flag bit changed
// meanwhile by the heap is lost; a forked child does not inherit the parent's count.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "heap/core.h"
#include "heap/heap_internal.h"

// Carving callers in progress; guarded by the heap lock.
static constinit size_t _carvers = 0;

// The process that counted them: a forked child inherits the count of threads it does not
// have, and starts counting afresh.
static constinit pid_t _carvers_pid = 0;

// The flag word is read without the lock by every entry point (for its lock bit), so bit 0
// changes atomically.
static void _begin_carving(heap_state* m) {
  pid_t self = getpid();
  bool locked = _heap_lock(m);
  if (_carvers != 0 && _carvers_pid != self) _carvers = 0;
  if (_carvers++ == 0) _carvers_pid = self;
  __atomic_fetch_and(&m->mflags, ~kUseMmapBit, __ATOMIC_RELAXED);
  _heap_unlock(m, locked);
}

static void _end_carving(heap_state* m) {
  bool locked = _heap_lock(m);
  if (--_carvers == 0)
    __atomic_fetch_or(&m->mflags, mparams.default_mflags & kUseMmapBit, __ATOMIC_RELAXED);
  _heap_unlock(m, locked);
}

// Chunk size of a request, or 0 when the request is too large for any chunk.
static size_t _chunk_size_or_zero(size_t bytes) {
  return bytes >= kMaxRequest ? 0 : _request2size(bytes);
}

// Sum of the element chunk sizes, or 0 when one is too large or the sum does not fit.
static size_t _contents_size(size_t n, const size_t* sizes, bool same_size) {
  if (same_size) {
    size_t each = _chunk_size_or_zero(sizes[0]);
    size_t total;
    if (each == 0 || __builtin_mul_overflow(n, each, &total)) return 0;
    return total;
  }
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t each = _chunk_size_or_zero(sizes[i]);
    if (each == 0 || __builtin_add_overflow(total, each, &total)) return 0;
  }
  return total;
}

// Splits the aggregate chunk p into the n element chunks (and the array chunk when the
// array is carved too) and fills in marray. Caller holds the heap lock.
static void** _carve(heap_chunk* p, size_t n, const size_t* sizes, bool same_size,
                     size_t contents_size, void** marray) {
  size_t remainder = _chunksize(p);
  if (marray == nullptr) {
    heap_chunk* array_chunk = _chunk_plus(p, contents_size);
    _set_size_and_pinuse_of_inuse_chunk(array_chunk, remainder - contents_size);
    marray = (void**)_chunk2mem(array_chunk);
    remainder = contents_size;
  }
  for (size_t i = 0;; ++i) {
    marray[i] = _chunk2mem(p);
    if (i == n - 1) {
      _set_size_and_pinuse_of_inuse_chunk(p, remainder);  // takes any excess
      return marray;
    }
    size_t size = _request2size(same_size ? sizes[0] : sizes[i]);
    remainder -= size;
    _set_size_and_pinuse_of_inuse_chunk(p, size);
    p = _chunk_plus(p, size);
  }
}

static void** _too_large() {
  errno = ENOMEM;
  return nullptr;
}

// Shared by both calls: same_size takes sizes[0] for every element, clear zero-fills them.
// A total that does not fit in a word fails as any allocation that cannot be had.
static void** _ialloc(size_t n, const size_t* sizes, bool same_size, bool clear, void** chunks) {
  heap_state* m = &_gm_;
  _heap_gate();
  size_t array_size = 0;
  if (chunks != nullptr) {
    if (n == 0) return chunks;
  } else {
    if (n == 0) return (void**)dlmalloc(0);
    if (n > kMaxSize / sizeof(void*)) return _too_large();
    array_size = _chunk_size_or_zero(n * sizeof(void*));
    if (array_size == 0) return _too_large();
  }
  size_t contents_size = _contents_size(n, sizes, same_size);
  size_t size;
  if (contents_size == 0 || __builtin_add_overflow(contents_size, array_size, &size))
    return _too_large();

  _begin_carving(m);
  // Straight from the heap, not from a thread's cache: the carving marks the first element's
  // predecessor in use, which holds for a chunk the heap has just split off, not for a
  // cached one.
  void* mem = heap_malloc(size - kChunkOverhead);
  _end_carving(m);
  if (mem == nullptr) return nullptr;

  heap_chunk* p = _mem2chunk(mem);
  bool locked = _heap_lock(m);
  if (clear) std::memset(mem, 0, _chunksize(p) - kChunkOverhead - array_size);
  void** marray = _carve(p, n, sizes, same_size, contents_size, chunks);
  _heap_unlock(m, locked);
  return marray;
}

void** dlindependent_calloc(size_t n, size_t elem_size, void** chunks) {
  size_t size = elem_size;
  return _ialloc(n, &size, true, true, chunks);
}

void** dlindependent_comalloc(size_t n, size_t* sizes, void** chunks) {
  return _ialloc(n, sizes, false, false, chunks);
}

// The bulk release under the heap lock. A block that fails its tests is corruption: the
// heap is reset and the walk stops, leaving the later entries as they are.
static void _bulk_free_locked(heap_state* m, void** array, size_t n) {
  void** fence = array + n;
  for (void** a = array; a != fence; ++a) {
    void* mem = *a;
    if (mem == nullptr) continue;
    *a = nullptr;
    // A block of a heap that was forgotten is left alone, as dlfree leaves it.
    if (_block_forgotten(m, mem)) continue;
    heap_chunk* p = _mem2chunk(mem);
    if (!_ok_address(m, p) || !_is_inuse(p)) {
      reset_on_error(m);
      return;
    }
    size_t psize = _chunksize(p);
    heap_chunk* next = _chunk_plus(p, psize);
    void** b = a + 1;
    // Only an in-use neighbour is absorbed: a block already free in the array (released
    // twice) keeps its entry, and its own test then finds the damage.
    if (b != fence && *b == _chunk2mem(next) && !_is_mmapped(p) && _cinuse(next)) {
      // Released when the walk reaches b, together with its neighbour.
      _set_inuse(p, psize + _chunksize(next));
      *b = mem;
    } else {
      dispose_chunk(m, p, psize);
    }
  }
}

size_t dlbulk_free(void** array, size_t n) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  _bulk_free_locked(m, array, n);
  if (_should_trim(m, m->topsize)) _auto_trim(m);
  _heap_unlock(m, locked);
  return 0;
}
