// Many threads through the heap's further calls mixed with the core ones: independent
// allocations (with and without a given array, some large enough that a lone request would
// be mapped), bulk releases of random subsets (in address order now and then, so that
// neighbours merge), in-place resizes, the aligned calls, trims and statistics. Every block
// carries a pattern derived from its address, checked before it is released; every carved
// block must be an ordinary chunk of a segment. Run under the thread sanitizer too.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "heap/heap_support.h"

namespace {

struct block {
  void* p;
  size_t n;
};

size_t random_size(std::mt19937_64& rng) {
  switch (rng() % 32) {
    case 0:
      return 256 * 1024 + rng() % (256 * 1024);  // mapped when alone
    case 1:
    case 2:
      return rng() % (64 * 1024);
    default:
      return rng() % 600;
  }
}

// A block's head word changes under its owner (its P bit follows the chunk below it), so
// the test reads it under the heap lock.
size_t usable_size(void* p) {
  _acquire_lock(&_gm_.mutex);
  size_t n = dlmalloc_usable_size(p);
  _release_lock(&_gm_.mutex);
  return n;
}
bool mapped(void* p) {
  _acquire_lock(&_gm_.mutex);
  bool result = _is_mmapped(_mem2chunk(p));
  _release_lock(&_gm_.mutex);
  return result;
}

void keep(std::vector<block>& live, void* p, size_t n) {
  heap_test::fill_pattern(p, n);
  live.push_back({p, n});
}

void check_block(const block& b) {
  ASSERT_TRUE(heap_test::pattern_intact(b.p, b.p, b.n)) << b.p << " of " << b.n;
}

// Carves count blocks; the carved array, when there is one, is kept as a block as well.
void independent(std::mt19937_64& rng, std::vector<block>& live) {
  size_t count = 1 + rng() % 12;
  bool same = rng() & 1;
  bool given = rng() & 1;
  std::vector<size_t> sizes(count);
  size_t common = rng() % 8 == 0 ? 30000 + rng() % 30000 : rng() % 400;
  for (auto& s : sizes) s = same ? common : random_size(rng) / 4;
  std::vector<void*> array(count);
  void** out = same ? dlindependent_calloc(count, common, given ? array.data() : nullptr)
                    : dlindependent_comalloc(count, sizes.data(), given ? array.data() : nullptr);
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < count; ++i) {
    void* p = out[i];
    ASSERT_FALSE(mapped(p)) << "a carved block lies in a mapping";
    ASSERT_EQ((uintptr_t)p % 16, 0u);
    ASSERT_GE(usable_size(p), sizes[i]);
    if (same) {
      for (size_t k = 0; k < sizes[i]; ++k) ASSERT_EQ(((char*)p)[k], 0) << "not cleared";
    }
    keep(live, p, sizes[i]);
  }
  if (!given) keep(live, out, 0);  // its pointers are no longer needed
}

// Releases a random subset in one call; in address order now and then, so that neighbours
// are merged on the way.
void bulk_release(std::mt19937_64& rng, std::vector<block>& live) {
  std::vector<void*> array;
  size_t take = 1 + rng() % std::min<size_t>(live.size(), 40);
  for (size_t k = 0; k < take; ++k) {
    size_t i = rng() % live.size();
    check_block(live[i]);
    array.push_back(live[i].p);
    if (rng() % 4 == 0) array.push_back(nullptr);
    live[i] = live.back();
    live.pop_back();
  }
  if (rng() & 1)
    std::sort(array.begin(), array.end(),
              [](void* a, void* b) { return a != nullptr && (b == nullptr || a < b); });
  ASSERT_EQ(dlbulk_free(array.data(), array.size()), 0u);
  for (void* p : array) ASSERT_EQ(p, nullptr);
}

void aligned_allocation(std::mt19937_64& rng, std::vector<block>& live) {
  size_t n = random_size(rng);
  size_t alignment;
  void* p = nullptr;
  switch (rng() % 3) {
    case 0:
      alignment = size_t{8} << (rng() % 10);
      ASSERT_EQ(dlposix_memalign(&p, alignment, n), 0);
      break;
    case 1:
      alignment = 4096;
      p = dlvalloc(n);
      break;
    default:
      alignment = 4096;
      p = dlpvalloc(n);
      break;
  }
  ASSERT_NE(p, nullptr);
  ASSERT_EQ((uintptr_t)p % alignment, 0u);
  ASSERT_GE(usable_size(p), n);
  keep(live, p, n);
}

void resize_in_place(std::mt19937_64& rng, std::vector<block>& live) {
  block& b = live[rng() % live.size()];
  check_block(b);
  size_t n = random_size(rng);
  void* q = dlrealloc_in_place(b.p, n);
  if (q == nullptr) return;  // no room where it stands: unchanged
  ASSERT_EQ(q, b.p);
  ASSERT_GE(usable_size(q), n);
  heap_test::fill_pattern(q, n);
  b.n = n;
}

void check_statistics() {
  struct mallinfo mi = dlmallinfo();
  // Both sums are the footprint of one moment.
  ASSERT_EQ(mi.uordblks + mi.fordblks, mi.arena + mi.hblkhd);
  ASSERT_GE(mi.ordblks, 1u);
  ASSERT_GE(mi.fordblks, mi.keepcost + 80);
  ASSERT_GE(mi.usmblks, mi.uordblks + mi.fordblks);
}

void worker(unsigned seed, int steps) {
  std::mt19937_64 rng(seed);
  std::vector<block> live;
  for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
    unsigned op = rng() % 32;
    if (live.empty() || op < 8) {
      size_t n = random_size(rng);
      void* p = dlmalloc(n);
      ASSERT_NE(p, nullptr);
      keep(live, p, n);
    } else if (op < 13) {
      size_t i = rng() % live.size();
      check_block(live[i]);
      dlfree(live[i].p);
      live[i] = live.back();
      live.pop_back();
    } else if (op < 15) {
      size_t i = rng() % live.size();
      check_block(live[i]);
      size_t n = random_size(rng);
      void* q = dlrealloc(live[i].p, n);
      ASSERT_NE(q, nullptr);
      live[i] = live.back();
      live.pop_back();
      keep(live, q, n);
    } else if (op < 19) {
      independent(rng, live);
    } else if (op < 23) {
      bulk_release(rng, live);
    } else if (op < 26) {
      aligned_allocation(rng, live);
    } else if (op < 29) {
      resize_in_place(rng, live);
    } else if (op < 31) {
      check_statistics();
    } else {
      dlmalloc_trim(rng() % (1 << 20));
    }
  }
  for (auto& b : live) check_block(b);
  std::vector<void*> rest;
  for (auto& b : live) rest.push_back(b.p);
  dlbulk_free(rest.data(), rest.size());
}

TEST(HeapStatsStress, FurtherCallsMixWithTheCoreAcrossThreads) {
  constexpr unsigned kThreads = 8;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, 500 + t, 12000);
  for (auto& t : threads) t.join();
  EXPECT_EQ(heap_test::heap_check(), "");
  EXPECT_EQ(malloc_corruption_error_count, 0);
  EXPECT_TRUE(_gm_.mflags & kUseMmapBit) << "direct mappings left switched off";
}

// A child forked while a parent thread carves inherits a count of carvers it does not have:
// its own carving must still switch direct mappings back on when it ends.
TEST(HeapStatsStress, ForkedChildrenSwitchMappingsBackOn) {
  dlfree(dlmalloc(64));
  std::atomic<bool> stop{false};
  std::vector<std::thread> carvers;
  for (int t = 0; t < 4; ++t) {
    carvers.emplace_back([&] {
      while (!stop.load()) {
        void** blocks = dlindependent_calloc(4, 100000, nullptr);  // a mapping when alone
        dlbulk_free(blocks, 4);
        dlfree(blocks);
      }
    });
  }
  int failures = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(60);
      void** blocks = dlindependent_calloc(4, 100000, nullptr);
      bool ok = blocks != nullptr && !_is_mmapped(_mem2chunk(blocks[0])) &&
                (_gm_.mflags & kUseMmapBit) != 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  for (auto& t : carvers) t.join();
  EXPECT_EQ(failures, 0) << "children left without direct mappings";
}

}  // namespace
