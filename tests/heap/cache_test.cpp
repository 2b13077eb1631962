// The per-thread caches: eight threads that free each other's blocks, with the whole heap
// and every cache walked while they hold their blocks; the statistics back where they were
// once the threads have ended (also when the C library's thread exit allocates after the
// cache went back); fork and _Fork children of a process whose threads hold cached
// blocks; a second release of a cached block; cached blocks as room at the footprint
// limit; realloc through the cache, with the statistics exact on every way it goes, and the
// in-place resizes that take no lock for what the cache keeps. Each test runs in a child
// process (its own heap).
#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "heap/cache.h"
#include "heap/core.h"
#include "heap/heap.h"
#include "heap/heap_support.h"

namespace {

using heap_test::child_starts;
using heap_test::fill_pattern;
using heap_test::heap_check;
using heap_test::in_use;
using heap_test::pattern_intact;
using heap_test::raw_fork;
using heap_test::run_in_child;
using heap_test::warm_cache;

// Every chunk size lands in the class whose range holds it, and every request in the
// first class whose blocks are all large enough: walked over every size.
TEST(HeapCache, SizeClassesCoverEverySizeOnce) {
  for (unsigned k = 0; k + 1 < kCacheClasses; ++k)
    ASSERT_LT(_cache_class_size(k), _cache_class_size(k + 1)) << k;
  EXPECT_EQ(_cache_class_size(0), kMinChunkSize);
  EXPECT_EQ(_cache_class_size(kCacheClasses - 1), kCacheLargestClass);
  for (size_t s = kMinChunkSize; s < kCacheMaxChunk; s += kAlignment) {
    unsigned k = _cache_class_of_chunk(s);
    ASSERT_LT(k, kCacheClasses) << s;
    EXPECT_LE(_cache_class_size(k), s) << s;
    if (k + 1 < kCacheClasses) {
      EXPECT_LT(s, _cache_class_size(k + 1)) << s;
    }
  }
  for (size_t nb = kMinChunkSize; nb <= kCacheLargestClass; nb += kAlignment) {
    unsigned k = _cache_class_of_request(nb);
    ASSERT_LT(k, kCacheClasses) << nb;
    EXPECT_GE(_cache_class_size(k), nb) << nb;
    if (k > 0) {
      EXPECT_LT(_cache_class_size(k - 1), nb) << nb;
    }
  }
  EXPECT_EQ(_request2size(kCacheMaxRequest), kCacheLargestClass);
}

// Gives the heap room for everything a test allocates, so that the statistics compare
// without a new segment (whose record counts as in use) appearing on the way: the C
// library's allocator of the test program moves the break too.
void reserve_room() {
  dlmallopt(-1, -1);        // never trim
  dlmallopt(-3, 64 << 20);  // no block of its own mapping
  void* room = dlmalloc(48 << 20);
  ASSERT_NE(room, nullptr);
  dlfree(room);
}

// One cached block's facts, for the walk over all caches.
struct cached_block {
  const heap_cache* owner;
  unsigned list;
};

// Walks the caches of parked threads: every block an in-use chunk of a size its list may
// hold, no block in two places, the counts and bytes as recorded. "" when all is well.
std::string check_caches(const std::vector<const heap_cache*>& caches) {
  std::map<const void*, cached_block> seen;
  for (const heap_cache* c : caches) {
    size_t bytes = 0;
    for (unsigned k = 0; k < kCacheClasses; ++k) {
      uint32_t count = 0;
      for (const cache_block* b = c->lists[k].head; b != nullptr; b = b->next) {
        const heap_chunk* p = _mem2chunk(b);
        size_t size = _chunksize(p);
        if (!_cinuse(p)) return "a cached block is not in use";
        if (size < _cache_class_size(k) || size >= kCacheMaxChunk) return "block in a wrong list";
        if (b->mark != c->mark) return "cached block without the mark";
        if (!seen.insert({b, {c, k}}).second) return "a block cached twice";
        bytes += size;
        if (++count > kCacheLimits.blocks[k]) return "list longer than its limit";
      }
      if (count != c->lists[k].count) return "list count differs";
    }
    if (bytes != c->bytes) return "record bytes differ";
    if (bytes > kCacheMaxBytes) return "record above its limit";
  }
  return "";
}

// Blocks handed from one thread to the next, to be freed there.
struct mailbox {
  std::mutex lock;
  std::vector<std::pair<void*, size_t>> blocks;
};

size_t random_size(std::mt19937& rng) {
  switch (rng() % 16) {
    case 0:
      return 8192 + rng() % 20000;  // above the cached sizes
    case 1:
    case 2:
      return 1024 + rng() % 7000;
    default:
      return rng() % 300;
  }
}

struct park {
  std::mutex lock;
  std::condition_variable changed;
  unsigned parked = 0;
  bool released = false;

  // Waits until released; the caller's cache stays as it is meanwhile.
  void arrive() {
    std::unique_lock<std::mutex> hold(lock);
    ++parked;
    changed.notify_all();
    changed.wait(hold, [this] { return released; });
  }
  void wait_for(unsigned n) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return parked == n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  }
};

void cross_thread_worker(unsigned id, unsigned threads, std::vector<mailbox>& boxes, park& gate,
                         std::vector<const heap_cache*>& caches, std::atomic<int>& damaged) {
  std::mt19937 rng(100 + id);
  std::vector<std::pair<void*, size_t>> live;
  auto check = [&](const std::pair<void*, size_t>& b) {
    if (!pattern_intact(b.first, b.first, b.second)) ++damaged;
  };
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 8;
    if (live.empty() || op < 3) {
      size_t n = random_size(rng);
      void* p = dlmalloc(n);
      if (p == nullptr) {
        ++damaged;
        continue;
      }
      fill_pattern(p, n);
      live.push_back({p, n});
    } else if (op < 5) {  // to the next thread, which frees it
      size_t i = rng() % live.size();
      mailbox& box = boxes[(id + 1) % threads];
      std::lock_guard<std::mutex> hold(box.lock);
      box.blocks.push_back(live[i]);
      live[i] = live.back();
      live.pop_back();
    } else if (op < 6) {
      size_t i = rng() % live.size();
      check(live[i]);
      size_t n = random_size(rng);
      void* q = dlrealloc(live[i].first, n);
      if (q == nullptr) {
        ++damaged;
        continue;
      }
      size_t kept = std::min(n, live[i].second);
      if (!pattern_intact(q, live[i].first, kept)) ++damaged;
      fill_pattern(q, n);
      live[i] = {q, n};
    } else {
      size_t i = rng() % live.size();
      check(live[i]);
      dlfree(live[i].first);
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 64 == 0) {  // frees of another thread's blocks
      std::vector<std::pair<void*, size_t>> mine;
      {
        std::lock_guard<std::mutex> hold(boxes[id].lock);
        mine.swap(boxes[id].blocks);
      }
      for (auto& b : mine) {
        check(b);
        dlfree(b.first);
      }
    }
  }
  for (auto& b : live) {
    check(b);
    dlfree(b.first);
  }
  caches[id] = _thread_cache;
  gate.arrive();
  // The blocks still in the mailbox were sent after the last look; the main thread frees
  // them once all threads have ended.
}

TEST(HeapCache, EightThreadsFreeingEachOthersBlocksKeepHeapAndCachesConsistent) {
  run_in_child([] {
    reserve_room();
    warm_cache();  // this thread's record exists before the count
    size_t before = in_use();
    constexpr unsigned kThreads = 8;
    std::vector<mailbox> boxes(kThreads);
    std::vector<const heap_cache*> caches(kThreads, nullptr);
    std::atomic<int> damaged{0};
    park gate;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
      threads.emplace_back(cross_thread_worker, t, kThreads, std::ref(boxes), std::ref(gate),
                           std::ref(caches), std::ref(damaged));
    gate.wait_for(kThreads);
    // Every thread parked with its cache full of blocks: nobody is inside the heap.
    EXPECT_EQ(heap_check(), "");
    EXPECT_EQ(check_caches(caches), "");
    size_t cached = 0;
    for (const heap_cache* c : caches) cached += c != nullptr ? c->bytes : 0;
    EXPECT_GT(cached, 0u) << "the threads hold nothing cached: the test shows nothing";
    // Blocks in other threads' caches count as in use.
    size_t parked_in_use = in_use();
    EXPECT_GE(parked_in_use, before + cached);
    gate.release();
    for (auto& t : threads) t.join();
    for (mailbox& box : boxes)
      for (auto& b : box.blocks) {
        if (!pattern_intact(b.first, b.first, b.second)) ++damaged;
        dlfree(b.first);
      }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(heap_check(), "");
    // Each thread's cache went back at its exit, the record too.
    EXPECT_EQ(in_use(), before);
    EXPECT_EQ(malloc_corruption_error_count, 0);
  });
}

// A key made after the caches' own has its destructor run after theirs: what it allocates
// and frees there must not leave a cache behind that nothing returns.
pthread_key_t late_key;
std::atomic<int> late_calls_cached{0};

void late_destructor(void*) {
  if (_thread_cache != nullptr) ++late_calls_cached;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(dlmalloc(40 + i % 100));
  for (void* p : blocks) dlfree(p);
  if (_thread_cache != nullptr) ++late_calls_cached;
}

TEST(HeapCache, ThreadExitReturnsTheCacheEvenWhenLaterDestructorsAllocate) {
  run_in_child([] {
    reserve_room();
    warm_cache();  // the caches' key exists from here on
    ASSERT_EQ(pthread_key_create(&late_key, late_destructor), 0);
    size_t before = in_use();
    for (int round = 0; round < 4; ++round) {
      std::thread t([] {
        pthread_setspecific(late_key, (void*)1);
        std::vector<void*> blocks;
        for (int i = 0; i < 3000; ++i) blocks.push_back(dlmalloc((size_t)(i * 7) % 4000));
        for (void* p : blocks) dlfree(p);
        EXPECT_NE(_thread_cache, nullptr);
        EXPECT_GT(_thread_cache->bytes, 0u);
      });
      t.join();
    }
    EXPECT_EQ(late_calls_cached.load(), 0);
    EXPECT_EQ(in_use(), before);
    EXPECT_EQ(heap_check(), "");
  });
}

// Threads that end hold nothing; threads that do not end hold their caches for good in a
// child, which must still allocate and free, with fork and with _Fork.
TEST(HeapCache, ForkChildrenOfThreadsHoldingCachedBlocksAllocateAndFree) {
  run_in_child([] {
    constexpr unsigned kThreads = 4;
    park gate;
    std::vector<const heap_cache*> caches(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::vector<void*> blocks;
        for (int i = 0; i < 2000; ++i) blocks.push_back(dlmalloc((size_t)(i * 13 + t) % 3000));
        for (void* p : blocks) dlfree(p);
        caches[t] = _thread_cache;
        gate.arrive();
      });
    gate.wait_for(kThreads);
    warm_cache();
    std::vector<void*> inherited;
    for (int i = 0; i < 40; ++i) {
      inherited.push_back(dlmalloc(64 + (size_t)i * 50));
      fill_pattern(inherited.back(), 64);
    }
    const heap_cache* parents = _thread_cache;
    for (bool plain : {true, false}) {
      fflush(nullptr);
      pid_t pid = plain ? fork() : raw_fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        child_starts();
        int code = 0;
        for (void* p : inherited)
          if (!pattern_intact(p, p, 64)) code = 2;
        std::vector<void*> blocks;
        for (int i = 0; i < 3000 && code == 0; ++i) {
          void* p = dlmalloc((size_t)(i * 31) % 5000);
          if (p == nullptr) code = 3;
          blocks.push_back(p);
        }
        for (void* p : inherited) dlfree(p);
        for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = dlrealloc(blocks[i], i % 700);
        for (void* p : blocks) dlfree(p);
        // The child made a cache of its own; the inherited one is never touched again.
        if (code == 0 && (_thread_cache == nullptr || _thread_cache == parents)) code = 4;
        if (code == 0 && plain && heap_check() != "") code = 5;
        _exit(code);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (plain ? "fork" : "_Fork") << " child: status " << status;
    }
    gate.release();
    for (auto& t : threads) t.join();
    for (void* p : inherited) dlfree(p);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapCache, SecondReleaseOfACachedBlockIsIgnored) {
  run_in_child([] {
    warm_cache();
    void* p = dlmalloc(100);
    dlfree(p);
    dlfree(p);
    void* a = dlmalloc(100);
    void* b = dlmalloc(100);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a == p || b == p);
    dlfree(a);
    dlfree(b);
    EXPECT_EQ(heap_check(), "");
  });
}

// What this thread holds cached is room: a request that the heap cannot serve under the
// footprint limit gets the cached blocks back first. (A refused request starves the
// caches until the limit changes: the limit is set again, so that the blocks are cached.)
TEST(HeapCache, CachedBlocksAreRoomAtTheFootprintLimit) {
  run_in_child([] {
    warm_cache();
    size_t limit = dlmalloc_set_footprint_limit(dlmalloc_footprint() + (1 << 20));
    std::vector<void*> blocks;
    while (void* p = dlmalloc(4000)) blocks.push_back(p);
    ASSERT_GT(blocks.size(), 8u);
    dlmalloc_set_footprint_limit(limit);
    for (size_t i = blocks.size() - 8; i < blocks.size(); ++i) dlfree(blocks[i]);
    ASSERT_GT(_thread_cache->bytes, 8u * 4000);
    void* big = dlmalloc(30000);  // fits only where the eight cached blocks lie
    EXPECT_NE(big, nullptr);
    EXPECT_EQ(heap_check(), "");
  });
}

// A thread's cache record is the heap's bookkeeping, not the program's bytes: a thread that
// allocates and frees everything (and so comes to have a record) leaves the bytes in use
// where they were, on this thread and on a thread that ends.
TEST(HeapCache, TheCacheRecordIsNotCountedInUse) {
  run_in_child([] {
    dlfree(dlmalloc(1));
    size_t before = in_use();
    auto allocate_and_free_all = [] {
      std::vector<void*> blocks;
      for (size_t n = 0; n < 6000; n += 37) blocks.push_back(dlmalloc(n));
      for (void* p : blocks) dlfree(p);
    };
    allocate_and_free_all();
    ASSERT_NE(_thread_cache, nullptr);
    EXPECT_EQ(in_use(), before);
    std::thread(allocate_and_free_all).join();
    EXPECT_EQ(in_use(), before);
    struct mallinfo mi = dlmallinfo();
    EXPECT_EQ(mi.uordblks + mi.fordblks, dlmalloc_footprint());
    EXPECT_EQ(heap_check(), "");
  });
}

// At the footprint limit every byte freed can be used again, whichever thread freed it:
// after four neighbouring 256-byte blocks go back, on this thread or on another one that
// has a cache of its own and stays alive, as many minimum-size blocks can be had as the
// four chunks hold, as from the heap without the caches.
TEST(HeapCache, MemoryFreedAtTheFootprintLimitIsFullyReusable) {
  struct {
    const char* name;
    bool other_thread;
    void* (*allocate)(size_t);
    void (*release)(void*);
  } ways[] = {{"caches, freed on this thread", false, dlmalloc, dlfree},
              {"caches, freed on another thread", true, dlmalloc, dlfree},
              {"heap alone, freed on another thread", true, heap_malloc, heap_free}};
  for (auto& way : ways) {
    SCOPED_TRACE(way.name);
    run_in_child([&way] {
      warm_cache();
      std::vector<void*> large, small;
      std::atomic<int> step{0};  // 1: the other thread has its cache; 2: free; 3: freed; 4: end
      std::thread other([&] {
        warm_cache();
        step = 1;
        while (step != 2) std::this_thread::yield();
        if (way.other_thread) {
          for (size_t i = large.size() / 2; i < large.size() / 2 + 4; ++i) way.release(large[i]);
        }
        step = 3;
        while (step != 4) std::this_thread::yield();
      });
      while (step != 1) std::this_thread::yield();
      dlmalloc_set_footprint_limit(dlmalloc_footprint() + (256 << 10));
      while (void* p = way.allocate(256)) large.push_back(p);
      while (void* p = way.allocate(1)) small.push_back(p);  // nothing left in the heap
      ASSERT_GT(large.size(), 100u);
      size_t freed = 0;
      for (size_t i = large.size() / 2; i < large.size() / 2 + 4; ++i)
        freed += _chunksize(_mem2chunk(large[i]));
      if (!way.other_thread) {
        for (size_t i = large.size() / 2; i < large.size() / 2 + 4; ++i) way.release(large[i]);
      }
      step = 2;
      while (step != 3) std::this_thread::yield();
      size_t got = 0;
      while (way.allocate(1) != nullptr) ++got;
      // More when the freeing thread gives back what it had cached before the limit.
      EXPECT_GE(got, freed / kMinChunkSize);
      EXPECT_LE(got, freed / kMinChunkSize + 8);
      step = 4;
      other.join();
      EXPECT_EQ(heap_check(), "");
    });
  }
}

// realloc of cached sizes: a block that would lose at most half stays, any other change
// moves it with its contents; sizes beyond the caches go to the heap as before.
TEST(HeapCache, ReallocKeepsOrMovesThroughTheCache) {
  run_in_child([] {
    warm_cache();
    void* p = dlmalloc(1000);
    fill_pattern(p, 1000);
    size_t usable = dlmalloc_usable_size(p);
    EXPECT_EQ(dlrealloc(p, 600), p);
    EXPECT_EQ(dlmalloc_usable_size(p), usable);
    void* q = dlrealloc(p, 100);
    EXPECT_NE(q, p);
    EXPECT_TRUE(pattern_intact(q, p, 100));
    EXPECT_EQ(dlmalloc_usable_size(q), 104u);
    void* r = dlrealloc(q, 3000);
    EXPECT_TRUE(pattern_intact(r, p, 100));
    EXPECT_GE(dlmalloc_usable_size(r), 3000u);
    fill_pattern(r, 3000);
    void* s = dlrealloc(r, 100000);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(pattern_intact(s, r, 3000));
    dlfree(s);
    EXPECT_EQ(heap_check(), "");
  });
}

// Every way a realloc goes (kept, moved through the cache, resized or moved by the heap)
// leaves the program's bytes in use at exactly the chunk it holds, before and after the
// block is freed again.
TEST(HeapCache, StatisticsStayExactOnEveryWayARealloc) {
  run_in_child([] {
    warm_cache();
    size_t base = in_use();
    struct {
      const char* name;
      size_t from, to;
    } cases[] = {
        {"kept: loses at most half", 1000, 600},
        {"kept: loses less than a minimum chunk", 1000, 990},
        {"moved: shrinks by more than half", 1000, 100},
        {"moved: grows within the cached sizes", 100, 3000},
        {"heap: grows beyond the cached sizes", 3000, 100000},
        {"heap: shrinks into the cached sizes", 100000, 2000},
        {"heap: shrinks a large block where it stands", 100000, 60000},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      void* p = dlmalloc(c.from);
      fill_pattern(p, c.from);
      void* q = dlrealloc(p, c.to);
      ASSERT_NE(q, nullptr);
      EXPECT_TRUE(pattern_intact(q, p, std::min(c.from, c.to)));
      EXPECT_EQ(in_use(), base + heap_test::chunk_size_of(q));
      dlfree(q);
      EXPECT_EQ(in_use(), base);
    }
    EXPECT_EQ(heap_check(), "");
  });
}

// dlrealloc_in_place keeps its contract on a thread with a cache (the block with room for
// the new size, or null with the block unchanged), and heap_try_realloc_in_place gives up
// where the cache would move the block. What the cache keeps is answered with the heap
// lock held by this very thread: a call that took it would never return.
TEST(HeapCache, InPlaceResizesKeepTheirContractAndTakeNoLockForWhatTheCacheKeeps) {
  enum result { kSame, kNull };
  struct {
    const char* name;
    size_t from, to;
    bool free_after;  // the chunk after the block is free (else in use)
    result in_place, tried;
    bool unlocked;
  } cases[] = {
      {"loses at most half", 1000, 600, false, kSame, kSame, true},
      {"loses less than a minimum chunk", 1000, 990, false, kSame, kSame, true},
      {"loses more than half", 1000, 100, false, kSame, kNull, false},
      {"grows into a free chunk", 100, 400, true, kSame, kNull, false},
      {"grows before a block in use", 100, 400, false, kNull, kNull, false},
      {"grows beyond the cached sizes", 100, 9000, true, kSame, kSame, false},
      {"shrinks a block beyond the cached sizes", 20000, 10000, false, kSame, kSame, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_in_child(
        [&c] {
          warm_cache();
          for (bool tried : {false, true}) {
            SCOPED_TRACE(tried ? "heap_try_realloc_in_place" : "dlrealloc_in_place");
            // From the heap alone, so that what follows the block is known.
            char* p = (char*)heap_malloc(c.from);
            void* next = heap_malloc(c.to + 100);
            void* guard = heap_malloc(16);
            if (c.free_after) heap_free(next);
            fill_pattern(p, c.from);
            size_t base = in_use();  // gives the cache back first: p's P bit may change
            size_t head = _mem2chunk(p)->head;
            if (c.unlocked) _acquire_lock(&_gm_.mutex);
            void* q = tried ? heap_try_realloc_in_place(p, c.to) : dlrealloc_in_place(p, c.to);
            if (c.unlocked) _release_lock(&_gm_.mutex);
            result expected = tried ? c.tried : c.in_place;
            if (expected == kSame) {
              EXPECT_EQ(q, p);
              EXPECT_GE(dlmalloc_usable_size(p), c.to);
            } else {
              EXPECT_EQ(q, nullptr);
              EXPECT_EQ(_mem2chunk(p)->head, head) << "the block changed";
            }
            EXPECT_TRUE(pattern_intact(p, p, std::min(c.from, c.to)));
            EXPECT_EQ(in_use(), base + heap_test::chunk_size_of(p) - (head & ~kFlagBits));
            dlfree(p);
            if (!c.free_after) dlfree(next);
            dlfree(guard);
          }
          errno = 0;
          EXPECT_EQ(heap_try_realloc_in_place(dlmalloc(10), kMaxRequest), nullptr);
          EXPECT_EQ(errno, ENOMEM);
          EXPECT_EQ(heap_try_realloc_in_place(nullptr, 10), nullptr);
          EXPECT_EQ(heap_check(), "");
        },
        20);
  }
}

// Above the cached sizes a thread keeps the block it released last and takes it again,
// without the heap lock, for a request that leaves at most half of it unused; any other
// request gets a block of its own while the kept one goes back. The statistics count the
// kept block in use only until the thread gives its cache back (dlmallinfo on the thread
// itself, or the thread's end); a second release of it is ignored; of two released in a
// row the larger stays.
TEST(HeapCache, AThreadKeepsItsLastLargeBlockForItsNextRequestOfAboutItsSize) {
  struct {
    const char* name;
    size_t first, next;
    bool same;
  } cases[] = {
      {"the same size", 100000, 100000, true},
      {"half of it", 100000, 50000, true},
      {"less than half", 100000, 40000, false},
      {"larger", 100000, 100100, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_in_child(
        [&c] {
          warm_cache();
          size_t base = in_use();
          void* p = dlmalloc(c.first);
          size_t kept = heap_test::chunk_size_of(p);
          dlfree(p);
          if (c.same) _acquire_lock(&_gm_.mutex);
          void* q = dlmalloc(c.next);
          if (c.same) _release_lock(&_gm_.mutex);
          // The heap may place a block of its own where the kept one was.
          if (c.same) {
            EXPECT_EQ(q, p);
            EXPECT_EQ(heap_test::chunk_size_of(q), kept);
          } else {
            EXPECT_EQ(heap_test::chunk_size_of(q), _request2size(c.next));
          }
          EXPECT_GE(dlmalloc_usable_size(q), c.next);
          EXPECT_EQ(in_use(), base + heap_test::chunk_size_of(q));
          dlfree(q);
          EXPECT_EQ(in_use(), base);
          EXPECT_EQ(heap_check(), "");
        },
        20);
  }
  run_in_child([] {
    warm_cache();
    size_t base = in_use();
    void* small = dlmalloc(50000);
    void* large = dlmalloc(90000);
    dlfree(large);
    dlfree(large);  // ignored
    dlfree(small);  // the smaller of two in a row goes back
    void* again = dlmalloc(90000);
    EXPECT_EQ(again, large);
    void* other = dlmalloc(90000);
    EXPECT_NE(other, large);
    dlfree(again);
    std::thread([] {
      warm_cache();
      dlfree(dlmalloc(100000));
    }).join();
    EXPECT_EQ(in_use(), base + heap_test::chunk_size_of(other)) << "kept after the thread ended";
    dlfree(other);
    EXPECT_EQ(in_use(), base);
    EXPECT_EQ(heap_check(), "");
  });
}

}  // namespace
