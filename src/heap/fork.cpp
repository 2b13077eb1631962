// First use and fork safety. Every entry point reads `_heap_fork_page.state` before it
// takes the heap lock; anything but kHeapAlive sends it here. That happens on the first
// call of the process, which sets up the parameters and the page, and in a child process
// after fork or _Fork: the page is a private anonymous mapping marked wipe-on-fork, so
// the kernel hands the child a page of zeros, whether or not the C library ran any fork
// handler. The child's first heap call then recovers the heap before it touches it:
// locks held at the fork by threads that do not exist in the child are cleared, and a heap
// that was in the middle of an update (its lock was held) is forgotten as a whole (its
// memory stays mapped and its blocks stay readable, but it is never touched again) and
// the child starts from fresh system memory. The page also holds the generation of the
// per-thread caches, which a child moves on: the caches it inherited are never used
// again, and an area that the rest of the agent keeps there for state of its own that no
// child may inherit (heap_wipe_on_fork_area). No fork handler runs in the parent, so a fork
// never waits for the heap, and the heap never waits for a fork.
//
// Threads: any. The set-up runs under `malloc_global_mutex`; the recovery is claimed by a
// compare-and-swap on the state word, so a child thread that arrives second waits for it.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "heap/heap_internal.h"

constinit heap_fork_page _heap_fork_page{};

static constexpr uint32_t kStateFresh = 0;  // before first use, or wiped in a child
static constexpr uint32_t kStateRecovering = 1;

// Set once the page is in place (wipe-on-fork, or the fallback handler below); inherited.
static constinit std::atomic<bool> _fork_armed{false};
// Where the kernel cannot wipe the page, a child handler does (fork only, not _Fork).
static constinit std::atomic<bool> _fork_needs_handler{false};

static constinit std::atomic<bool> _fork_handler_registered{false};

static void _fork_child_handler() {
  _heap_fork_page.state.store(kStateFresh, std::memory_order_relaxed);
  _heap_fork_page.this_process.store(0, std::memory_order_relaxed);
  _heap_fork_page.cache_generation.store(0, std::memory_order_relaxed);
  memset(_heap_fork_page.area, 0, sizeof _heap_fork_page.area);
}

// Generations handed out so far, in this process and its ancestors (inherited, so a
// child's generation differs from every one its parent used). Moved on at first use, by a
// child's recovery and whenever the heap forgets its memory.
static constinit std::atomic<uint32_t> _cache_generations{0};

void _heap_new_cache_generation() {
  uint32_t g = 0;
  while (g == 0)
    g = (_cache_generations.fetch_add(1, std::memory_order_relaxed) + 1) & ~kCacheStarvedBit;
  _gm_.bookkeeping = 0;
  _gm_.bookkeeping_blocks = 0;
  _gm_.most_bookkeeping_blocks = 0;
  _heap_fork_page.cache_generation.store(g, std::memory_order_relaxed);
}

// Replaces the page of `_heap_fork_page` by a fresh anonymous mapping of its own and marks
// it wipe-on-fork. False when the kernel or the page size does not allow it.
static bool _map_wipe_page() {
  if (mparams.page_size != sizeof(heap_fork_page)) return false;
  void* page = &_heap_fork_page;
  void* r = mmap(page, sizeof(heap_fork_page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (r != page) return false;
  return madvise(page, sizeof(heap_fork_page), MADV_WIPEONFORK) == 0;
}

// The heap as a forked child finds it: its only thread runs here.
static void _recover_child() {
  // Held locks belong to threads the child does not have.
  malloc_global_mutex.store(0, std::memory_order_relaxed);
  // A parent thread may have been between the kernel's break change and the C library's
  // note of it (ours under the global lock, or anyone's under _Fork): the cached break
  // then lies, and sbrk would hand out pages that are not there. brk(0) only asks the
  // kernel and refreshes the cache.
  brk(nullptr);
  heap_state* m = &_gm_;
  if (m->mutex.load(std::memory_order_relaxed) != 0) {
    m->mutex.store(0, std::memory_order_relaxed);
    _heap_forget(m);
  }
  // A parent thread may have switched direct mappings off for a moment (the independent
  // allocations do); it cannot switch them on again here.
  m->mflags |= mparams.default_mflags & kUseMmapBit;
}

static void _first_use() {
  _ensure_initialization();
  _acquire_lock(&malloc_global_mutex);
  if (!_fork_armed.load(std::memory_order_relaxed)) {
    if (!_map_wipe_page()) _fork_needs_handler.store(true, std::memory_order_relaxed);
    _heap_new_cache_generation();
    _heap_fork_page.state.store(kHeapAlive, std::memory_order_release);
    _fork_armed.store(true, std::memory_order_release);
  }
  _release_lock(&malloc_global_mutex);
  if (_fork_needs_handler.load(std::memory_order_relaxed) &&
      !_fork_handler_registered.exchange(true, std::memory_order_relaxed))
    pthread_atfork(nullptr, nullptr, _fork_child_handler);
}

void _heap_enter_slow() {
  for (;;) {
    uint32_t state = _heap_fork_page.state.load(std::memory_order_acquire);
    if (state == kHeapAlive) return;
    if (!_fork_armed.load(std::memory_order_acquire)) {
      _first_use();
      continue;
    }
    if (state == kStateFresh) {
      uint32_t expected = kStateFresh;
      if (_heap_fork_page.state.compare_exchange_strong(expected, kStateRecovering,
                                                        std::memory_order_acquire)) {
        _recover_child();
        _ensure_initialization();
        _heap_new_cache_generation();
        _heap_fork_page.state.store(kHeapAlive, std::memory_order_release);
        return;
      }
      continue;
    }
    sched_yield();  // another thread of the child is recovering
  }
}

void heap_mark_this_process() {
  _heap_gate();  // the page is in place from here on
  _heap_fork_page.this_process.store(1, std::memory_order_release);
}

// Bytes of the area handed out so far (under `malloc_global_mutex`); inherited, like the
// pieces themselves.
static constinit size_t _area_used = 0;

void* heap_wipe_on_fork_area(size_t bytes) {
  _heap_gate();  // the page is in place from here on
  size_t rounded = (bytes + 63) & ~size_t{63};
  void* piece = nullptr;
  _acquire_lock(&malloc_global_mutex);
  if (rounded >= bytes && rounded <= kHeapWipeAreaBytes - _area_used) {
    piece = _heap_fork_page.area + _area_used;
    _area_used += rounded;
  }
  _release_lock(&malloc_global_mutex);
  return piece;
}

bool heap_in_marked_process() {
  return _heap_fork_page.this_process.load(std::memory_order_acquire) != 0;
}
