// The per-thread caches' slow paths (the fast paths are in cache.h): making a thread's
// record, refilling a list from the heap, giving blocks back when a list or the record is
// full, and giving the whole record back when the thread ends.
//
// Threads: a record is touched only by its own thread. The thread-exit handler is a
// pthread key destructor; the key is made once, under `malloc_global_mutex`.
#include <pthread.h>

#include <cstring>

#include "heap/cache.h"

__thread heap_cache* _thread_cache __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// A thread's standing with the caches.
enum cache_state : uint32_t {
  kCacheNone = 0,    // no record yet: counting uncached calls
  kCacheMaking = 1,  // the record is being made: calls made meanwhile go to the heap
  kCacheActive = 2,  // _thread_cache is the record
  kCacheEnded = 3,   // the record went back at thread exit (or cannot be made): never again
};

// A thread gets a record only after this many calls of its own went to the heap: threads
// that allocate little cost no record, and the frees that the C library makes at the very
// end of a thread, after the key destructors ran, do not make one that nothing returns.
constexpr uint32_t kCallsBeforeRecord = 32;

// Mixed into the heap's magic to make the mark of cached blocks.
constexpr size_t kMarkPattern = 0x43414348454D524Bull;

enum key_state : uint32_t { kKeyNone = 0, kKeyMade = 1, kKeyFailed = 2 };

__thread uint32_t _cache_state __attribute__((tls_model("initial-exec"))) = kCacheNone;
__thread uint32_t _uncached_calls __attribute__((tls_model("initial-exec"))) = 0;

constinit std::atomic<uint32_t> _key_state{kKeyNone};
pthread_key_t _cache_key;

// Detaches the first n blocks of list (n <= its count), clearing their marks; their chunk
// bytes leave the record's count. Returns the first; the n blocks stay linked.
cache_block* _detach(heap_cache* c, cache_list& list, uint32_t n) {
  cache_block* first = list.head;
  cache_block* b = first;
  for (uint32_t i = 0; i < n; ++i) {
    b->mark = 0;
    c->bytes -= _cache_block_size(b);
    cache_block* next = b->next;
    if (i + 1 == n) {
      list.head = next;
      b->next = nullptr;
    }
    b = next;
  }
  list.count -= n;
  return first;
}

// Gives back the first n blocks of every list (all when whole, the large block with them),
// in one batch.
void _give_back(heap_cache* c, bool whole) {
  cache_block* chain = nullptr;
  size_t total = 0;
  if (whole && c->large != nullptr) {
    chain = static_cast<cache_block*>(c->large);
    chain->next = nullptr;
    c->large = nullptr;
    total = 1;
  }
  for (cache_list& list : c->lists) {
    uint32_t n = whole ? list.count : list.count / 2;
    if (n == 0) continue;
    cache_block* first = _detach(c, list, n);
    cache_block* last = first;
    while (last->next != nullptr) last = last->next;
    last->next = chain;
    chain = first;
    total += n;
  }
  if (total != 0) heap_free_chain(chain, total);
}

void _give_back_half_of(heap_cache* c, cache_list& list) {
  uint32_t n = list.count / 2;
  if (n != 0) heap_free_chain(_detach(c, list, n), n);
}

bool _holds_blocks(const heap_cache* c) {
  return c->bytes != 0 || c->large != nullptr;
}

__attribute__((cold)) void _thread_ends(void* value) {
  auto* c = static_cast<heap_cache*>(value);
  _thread_cache = nullptr;
  _cache_state = kCacheEnded;
  // A record inherited from a parent process is abandoned, as its generation says.
  if (!_cache_current(c)) return;
  _give_back(c, true);
  heap_free_bookkeeping(c);
}

bool _key_ready() {
  uint32_t state = _key_state.load(std::memory_order_acquire);
  if (state != kKeyNone) return state == kKeyMade;
  _acquire_lock(&malloc_global_mutex);
  if (_key_state.load(std::memory_order_relaxed) == kKeyNone) {
    bool made = pthread_key_create(&_cache_key, _thread_ends) == 0;
    _key_state.store(made ? kKeyMade : kKeyFailed, std::memory_order_release);
  }
  _release_lock(&malloc_global_mutex);
  return _key_state.load(std::memory_order_relaxed) == kKeyMade;
}

__attribute__((cold)) heap_cache* _make_record() {
  _cache_state = kCacheMaking;
  if (!_key_ready()) {
    _cache_state = kCacheEnded;
    return nullptr;
  }
  _heap_gate();  // the generation of this process is set from here on
  auto* c = static_cast<heap_cache*>(heap_allocate_bookkeeping(sizeof(heap_cache)));
  if (c == nullptr) {
    _cache_state = kCacheNone;
    _uncached_calls = 0;
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  c->generation =
      _heap_fork_page.cache_generation.load(std::memory_order_relaxed) & ~kCacheStarvedBit;
  c->mark = (mparams.magic ^ kMarkPattern) | 1;
  // Without the thread-exit handler the blocks would outlive the thread: no record then.
  // The call may allocate (the key's slot array); that allocation goes to the heap.
  if (pthread_setspecific(_cache_key, c) != 0) {
    heap_free_bookkeeping(c);
    _cache_state = kCacheEnded;
    return nullptr;
  }
  _thread_cache = c;
  _cache_state = kCacheActive;
  return c;
}

// The calling thread's record, made when it is time; null while the thread has none or the
// caches are starved.
heap_cache* _record() {
  heap_cache* c = _thread_cache;
  if (c != nullptr) {
    if (_cache_usable(c)) return c;
    if (_cache_current(c)) {  // starved: hold nothing
      if (_holds_blocks(c)) _give_back(c, true);
      return nullptr;
    }
    // Inherited over a fork: abandoned with its blocks; a new one replaces it at once.
    _thread_cache = nullptr;
    _cache_state = kCacheNone;
    _uncached_calls = kCallsBeforeRecord;
  }
  if (_cache_state != kCacheNone) return nullptr;
  if (++_uncached_calls < kCallsBeforeRecord) return nullptr;
  heap_cache* made = _make_record();
  return _cache_usable(made) ? made : nullptr;
}

bool _holds(const heap_cache* c, unsigned k, const cache_block* b) {
  for (const cache_block* x = c->lists[k].head; x != nullptr; x = x->next)
    if (x == b) return true;
  return false;
}

void _push(heap_cache* c, cache_list& list, cache_block* b, size_t s) {
  b->next = list.head;
  b->mark = c->mark;
  list.head = b;
  ++list.count;
  c->bytes += s;
}

// The request from the heap alone; when the heap cannot serve it (footprint limit, no
// memory), the blocks this thread holds go back first and the heap is asked again.
void* _from_heap(size_t bytes) {
  void* mem = heap_malloc(bytes);
  if (__builtin_expect(mem != nullptr, 1)) return mem;
  heap_cache* c = _thread_cache;
  if (!_cache_current(c) || !_holds_blocks(c)) return nullptr;
  _give_back(c, true);
  return heap_malloc(bytes);
}

// Fills list k with blocks of the class's size in one batch; the first one serves the
// request. A list's first refill takes one block, each further one twice as many as the
// last, up to half its limit: a class that a thread uses little costs it little.
void* _refill(heap_cache* c, unsigned k, size_t bytes) {
  size_t size = _cache_class_size(k);
  cache_list& list = c->lists[k];
  uint32_t want = list.fill == 0 ? 1 : list.fill;
  uint32_t most = kCacheLimits.blocks[k] / 2;
  list.fill = want * 2 < most ? want * 2 : most;
  while (want > 1 && c->bytes + want * size > kCacheMaxBytes) want /= 2;
  void* blocks[kCacheListMost / 2];
  size_t got = heap_allocate_many(size - kChunkOverhead, want, blocks);
  if (got == 0) return _from_heap(bytes);
  for (size_t i = 1; i < got; ++i)
    _push(c, list, static_cast<cache_block*>(blocks[i]), _cache_block_size(blocks[i]));
  return blocks[0];
}

// A request above the cached sizes: the thread's large block when it fits, else the heap's
// block; a large block that does not fit goes back as the request is served, under one
// acquisition of the lock, so that the heap may use its memory for it.
void* _large_miss(size_t bytes) {
  heap_cache* c = _thread_cache;
  if (_cache_usable(c) && c->large != nullptr && bytes < kMaxRequest) {
    void* held = c->large;
    c->large = nullptr;
    size_t size = _cache_block_size(held);
    size_t nb = _pad_request(bytes);
    if (nb <= size && nb >= size / 2) return held;
    if (void* mem = heap_free_and_malloc(held, bytes)) return mem;
  }
  return _from_heap(bytes);
}

// Keeps mem (an in-use chunk of size s above the cached sizes) as the thread's large block
// when it is the larger; the block it replaces goes back to the heap. False: mem goes back.
bool _hold_large(void* mem, size_t s) {
  heap_cache* c = _thread_cache;
  if (!_cache_usable(c) || s > __atomic_load_n(&mparams.mmap_threshold, __ATOMIC_RELAXED))
    return false;
  void* old = c->large;
  if (old == mem) return true;  // released twice while kept: ignored, as the heap ignores it
  if (old != nullptr && _cache_block_size(old) >= s) return false;
  c->large = mem;
  if (old != nullptr) heap_free(old);
  return true;
}

}  // namespace

void* cache_malloc_miss(size_t bytes) {
  if (bytes > kCacheMaxRequest) return _large_miss(bytes);
  heap_cache* c = _record();
  if (c == nullptr) return heap_malloc(bytes);
  return _refill(c, _cache_class_of_request(_request2size(bytes)), bytes);
}

void cache_free_miss(void* mem) {
  heap_chunk* p = _mem2chunk(mem);
  size_t head = _load_head(p);
  size_t s = head & ~kFlagBits;
  heap_cache* c = nullptr;
  if ((head & kCinuse) && s >= kCacheMaxChunk) {
    if (!_hold_large(mem, s)) heap_free(mem);
    return;
  }
  // Only a block that could be cached counts towards (and makes) a record.
  if ((head & kCinuse) && s < kCacheMaxChunk && s >= kMinChunkSize) c = _record();
  if (c == nullptr) {
    heap_free(mem);
    return;
  }
  auto* b = static_cast<cache_block*>(mem);
  unsigned k = _cache_class_of_chunk(s);
  // Released twice while still cached: ignored, as the heap ignores a second release.
  if (b->mark == c->mark && _holds(c, k, b)) return;
  cache_list& list = c->lists[k];
  if (list.count >= kCacheLimits.blocks[k]) _give_back_half_of(c, list);
  if (c->bytes + s > kCacheMaxBytes) _give_back(c, false);
  _push(c, list, b, s);
}

void* cache_realloc(void* oldmem, size_t bytes) {
  cache_resize plan = cache_resize_plan(oldmem, bytes);
  if (plan == kCacheKeeps) return oldmem;
  if (plan == kCacheLeavesToHeap) return nullptr;
  void* mem = cache_malloc(bytes);
  if (mem == nullptr) return nullptr;
  size_t kept = _cache_block_size(oldmem) - kChunkOverhead;
  std::memcpy(mem, oldmem, kept < bytes ? kept : bytes);
  cache_free(oldmem);
  return mem;
}

void cache_flush_this_thread() {
  heap_cache* c = _thread_cache;
  if (_cache_current(c)) _give_back(c, true);
}

void cache_restart_this_thread_for_testing() {
  _thread_cache = nullptr;
  _cache_state = kCacheNone;
  _uncached_calls = 0;
}
