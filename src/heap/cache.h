// Per-thread caches in front of the heap (cache.cpp holds the slow paths). Each thread
// that uses the heap enough gets a record of its own, reached through an initial-exec
// thread-local pointer, with one singly linked list of blocks per size class. A release
// pushes the block onto the releasing thread's list, an allocation pops one: neither takes
// a lock nor makes an atomic read-modify-write, and neither touches the heap state, so
// threads do not share a cache line on this path. Cached blocks stay in-use chunks of the
// heap (their heads are left alone), so the heap's walks, heap_owns and the usable size
// see them as allocated; they go back as dlfree would release them, under the heap lock
// and in batches, when a list or the record is full, when the thread ends, when a request
// fails, and before the calling thread's statistics or trim.
//
// A block freed by another thread than the one that allocated it simply joins the
// freeing thread's cache: any chunk can go back to the heap from any thread.
//
// Layers: the entry points call cache_malloc and cache_free; their misses (cache.cpp) call
// the core (core.h), which never calls back. A record is the heap's bookkeeping, counted
// with the free bytes (heap_allocate_bookkeeping).
//
// At the footprint limit, or when the kernel refuses memory, the heap starves the caches
// (kCacheStarvedBit in the generation word): every call then misses, a thread's next call
// gives back what its record holds, and blocks freed meanwhile go straight to the heap, so
// that a request can use every byte freed on any thread. The heap feeds them again when it
// next obtains system memory or the limit changes.
//
// Fork: each record carries the generation of the process that made it; the generation
// word lives on the wipe-on-fork page, so in a child it reads 0 until the child's heap has
// recovered, and then a new value. A record of another generation is never used again: a
// child abandons the caches it inherited (their blocks stay allocated, as the blocks of
// threads the child does not have). A heap that forgets its memory (a reset) starts a new
// generation too.
#ifndef QUORBEL_HEAP_CACHE_H
#define QUORBEL_HEAP_CACHE_H

#include "heap/core.h"
#include "heap/heap_internal.h"

// Size classes: chunk sizes 32 to 256 one class per 16 bytes, then 8 classes per doubling
// up to 8 KiB. A class holds chunks from its lower bound up to the next class's; an
// allocation takes the first class whose lower bound is at least its chunk size.
inline constexpr unsigned kCacheExactClasses = 15;  // 32 .. 256
inline constexpr unsigned kCacheSteps = 8;          // classes per doubling above 256
inline constexpr unsigned kCacheClasses = kCacheExactClasses - 1 + 5 * kCacheSteps;  // 54
inline constexpr size_t kCacheMaxChunk = 8192;                // chunks below this are cached
inline constexpr size_t kCacheLargestClass = 4096 + 7 * 512;  // lower bound of the last one
// Requests whose chunk fits the last class.
inline constexpr size_t kCacheMaxRequest = kCacheLargestClass - kChunkOverhead;

// Class of a chunk of size s (32 <= s < kCacheMaxChunk): the one whose range holds it.
inline unsigned _cache_class_of_chunk(size_t s) {
  if (s <= kMinLargeSize) return (unsigned)(s >> 4) - 2;
  unsigned e = 63u - (unsigned)__builtin_clzl(s);
  unsigned sub = (unsigned)(s >> (e - 3)) & (kCacheSteps - 1);
  return kCacheExactClasses - 1 + (e - kTreeBinShift) * kCacheSteps + sub;
}
// Class that serves chunk size nb (nb <= kCacheLargestClass): the first whose lower bound
// is at least nb.
inline unsigned _cache_class_of_request(size_t nb) {
  if (nb <= kMinLargeSize) return (unsigned)(nb >> 4) - 2;
  return _cache_class_of_chunk(nb - 1) + 1;
}

// A cached block's user words: the link, and the mark that says "maybe cached already".
struct cache_block {
  cache_block* next;
  size_t mark;
};

struct cache_list {
  cache_block* head;
  uint32_t count;
  uint32_t fill;  // blocks the next refill asks for (0: one); doubles with each refill
};

struct heap_cache {
  uint32_t generation;  // of the process that made it; see _heap_fork_page
  size_t mark;          // the process's cache mark, copied here so releases read no global
  size_t bytes;         // chunk bytes held in all lists
  // One block above the cached sizes that this thread released, kept for its next request
  // of about that size (null: none); see cache_malloc_miss.
  void* large;
  cache_list lists[kCacheClasses];
};

// The calling thread's record, or null (none yet, being made, or the thread is ending).
extern __thread heap_cache* _thread_cache __attribute__((tls_model("initial-exec")));

// The fast paths' test: the record exists, is of this generation and the caches are fed.
inline bool _cache_usable(const heap_cache* c) {
  return __builtin_expect(c != nullptr, 1) &&
         __builtin_expect(
             c->generation == _heap_fork_page.cache_generation.load(std::memory_order_relaxed), 1);
}
// The slow paths' test: the record is of this generation (starved or not), so its blocks are
// this heap's to give back.
inline bool _cache_current(const heap_cache* c) {
  return c != nullptr &&
         c->generation ==
             (_heap_fork_page.cache_generation.load(std::memory_order_relaxed) & ~kCacheStarvedBit);
}

// Chunk size of a block of this thread's. Its head's P bit may change meanwhile under the
// heap lock (its predecessor is allocated or freed): read as the heap's own unlocked
// readers read it.
inline size_t _cache_block_size(const void* mem) {
  return _load_head(_mem2chunk(mem)) & ~kFlagBits;
}

// A cached block for a request of bytes, or null (go to cache_malloc_miss).
__attribute__((always_inline)) inline void* _cache_take(size_t bytes) {
  heap_cache* c = _thread_cache;
  if (bytes > kCacheMaxRequest || !_cache_usable(c)) return nullptr;
  cache_list& list = c->lists[_cache_class_of_request(_request2size(bytes))];
  cache_block* b = list.head;
  if (b == nullptr) return nullptr;
  list.head = b->next;
  --list.count;
  c->bytes -= _cache_block_size(b);
  b->mark = 0;
  return b;
}

// Lower bound of class k.
constexpr size_t _cache_class_size(unsigned k) {
  if (k < kCacheExactClasses) return kMinChunkSize + 16 * (size_t)k;
  unsigned j = k - (kCacheExactClasses - 1);
  unsigned e = kTreeBinShift + j / kCacheSteps;
  return (size_t{1} << e) + (size_t)(j % kCacheSteps) * (size_t{1} << (e - 3));
}

// Limits: blocks per list (about kCacheListBytes of chunks, within the bounds below) and
// chunk bytes per record.
inline constexpr size_t kCacheListBytes = 64 * 1024;
inline constexpr uint32_t kCacheListMost = 128;
inline constexpr uint32_t kCacheListLeast = 8;
inline constexpr size_t kCacheMaxBytes = 2048 * 1024;
struct cache_limits {
  uint32_t blocks[kCacheClasses];
  constexpr cache_limits() : blocks{} {
    for (unsigned k = 0; k < kCacheClasses; ++k) {
      size_t n = kCacheListBytes / _cache_class_size(k);
      blocks[k] = n > kCacheListMost    ? kCacheListMost
                  : n < kCacheListLeast ? kCacheListLeast
                                        : (uint32_t)n;
    }
  }
};
inline constexpr cache_limits kCacheLimits{};

// Caches mem when the fast path can; false sends the release to cache_free_miss. Blocks
// that are not ordinary in-use chunks of a cached size, and blocks that carry the cache
// mark (perhaps a second release), take the slow path.
__attribute__((always_inline)) inline bool _cache_give(void* mem) {
  heap_cache* c = _thread_cache;
  if (!_cache_usable(c)) return false;
  heap_chunk* p = _mem2chunk(mem);
  size_t head = _load_head(p);
  size_t s = head & ~kFlagBits;
  if (!(head & kCinuse) || s >= kCacheMaxChunk || s < kMinChunkSize) return false;
  auto* b = (cache_block*)mem;
  if (__builtin_expect(b->mark == c->mark, 0)) return false;
  unsigned k = _cache_class_of_chunk(s);
  cache_list& list = c->lists[k];
  if (list.count >= kCacheLimits.blocks[k] || c->bytes + s > kCacheMaxBytes) return false;
  b->next = list.head;
  b->mark = c->mark;
  list.head = b;
  ++list.count;
  c->bytes += s;
  return true;
}

// Slow paths (cache.cpp). The miss refills the class from the heap in one batch (making
// the thread's record first when it is time), or serves the request from the heap alone.
// Above the cached sizes a thread keeps the block it released last (the larger of two
// released in a row), up to the mapping threshold, and takes it again for its next such
// request if that would leave at most half of it unused, else gives it back: a thread that takes a
// large workspace per request and frees it again, as a compression service does, then reuses its
// own block, still warm in its processor's caches, without the heap lock that the other threads'
// requests wait on. The rule of half bounds what a long-lived block can waste, as realloc's rule
// does for the cached sizes.
void* cache_malloc_miss(size_t bytes);
void cache_free_miss(void* mem);

// dlmalloc and dlfree (mem not null) through the calling thread's cache.
__attribute__((always_inline)) inline void* cache_malloc(size_t bytes) {
  if (void* mem = _cache_take(bytes)) return mem;
  return cache_malloc_miss(bytes);
}
__attribute__((always_inline)) inline void cache_free(void* mem) {
  if (!_cache_give(mem)) cache_free_miss(mem);
}

// How a resize of a block to bytes (below kMaxRequest) goes for the calling thread's
// cache. For a thread with a cache, a block of a cached size resized to a cached size
// keeps its chunk when it would lose at most half (or less than a minimum chunk) and
// otherwise moves: a new block from the cache, the contents copied, the old block into the
// cache. Neither takes the heap lock. Splitting and growing in place would need it, and
// every split makes one chunk more that only the heap can merge again: a thread that
// reallocs a lot would send blocks through the heap all the time. Any other resize (other
// sizes, no cache) is the heap's to decide.
enum cache_resize { kCacheKeeps, kCacheMoves, kCacheLeavesToHeap };
__attribute__((always_inline)) inline cache_resize cache_resize_plan(const void* mem,
                                                                     size_t bytes) {
  if (bytes > kCacheMaxRequest || !_cache_usable(_thread_cache)) return kCacheLeavesToHeap;
  size_t head = _load_head(_mem2chunk(mem));
  size_t oldsize = head & ~kFlagBits;
  if (!(head & kCinuse) || oldsize >= kCacheMaxChunk || oldsize < kMinChunkSize)
    return kCacheLeavesToHeap;
  size_t nb = _request2size(bytes);
  if (nb <= oldsize && (oldsize - nb < kMinChunkSize || nb >= oldsize / 2)) return kCacheKeeps;
  return kCacheMoves;
}

// dlrealloc by the cache's plan: the block itself, or the moved block. Null when the heap
// has to decide (the plan leaves it to the heap, or the cache found no memory).
void* cache_realloc(void* oldmem, size_t bytes);
// Gives every block of the calling thread's cache back to the heap.
void cache_flush_this_thread();

// Test seam: the calling thread stands as a thread that has not used the heap yet (its
// record, if any, is dropped without giving anything back). For tests that forget the
// heap and then expect the heap's own placement of blocks.
void cache_restart_this_thread_for_testing();

#endif  // QUORBEL_HEAP_CACHE_H
