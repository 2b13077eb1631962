// A heap kept off the program break (as in a process where the C library's allocator serves
// the rest of the program), beside that allocator on several threads: the heap grows by
// mappings, trims their tails and gives whole segments back while the C library maps and
// unmaps its own memory around them. Every block of either allocator keeps its contents,
// and heap_owns is true for every block of the heap's and false for every one of the C
// library's, also for memory the heap has given back and the C library took since.
#include <stdlib.h>

#include <random>
#include <thread>
#include <vector>

#include "heap/heap_support.h"

namespace {

struct mixed_block {
  void* p = nullptr;
  size_t n = 0;
  bool ours = false;
};

// Sizes that make the heap grow by new mappings and give them back: many mid-sized blocks
// (segments fill and empty), some above the mapping threshold, and small ones between.
size_t mixed_size(std::mt19937_64& rng) {
  switch (rng() % 16) {
    case 0:
      return 200000 + rng() % (2u << 20);
    case 1:
    case 2:
    case 3:
      return 20000 + rng() % 120000;
    default:
      return 16 + rng() % 2000;
  }
}

bool intact(const mixed_block& b) {
  return heap_test::pattern_intact(b.p, b.p, b.n);
}

void mixed_worker(unsigned seed, int steps) {
  std::mt19937_64 rng(seed);
  std::vector<mixed_block> live;
  for (int step = 0; step < steps; ++step) {
    // Phases: grow to a few MiB live, then empty almost all, so that tops and segments go.
    bool shrinking = (step / 2000) % 2 == 1;
    if ((!shrinking && rng() % 3 != 0) || live.empty()) {
      mixed_block b;
      b.n = mixed_size(rng);
      b.ours = rng() % 2 == 0;
      b.p = b.ours ? dlmalloc(b.n) : malloc(b.n);
      ASSERT_NE(b.p, nullptr);
      heap_test::fill_pattern(b.p, b.n);
      live.push_back(b);
    } else {
      size_t i = rng() % live.size();
      mixed_block b = live[i];
      live[i] = live.back();
      live.pop_back();
      ASSERT_TRUE(intact(b)) << b.p << " of " << b.n << (b.ours ? " (heap)" : " (C library)");
      ASSERT_EQ(heap_owns(b.p), b.ours) << b.p << " of " << b.n;
      ASSERT_EQ(heap_owns((char*)b.p + b.n - 1), b.ours) << b.p << " of " << b.n;
      if (b.ours) {
        dlfree(b.p);
      } else {
        free(b.p);
      }
    }
    if (step % 512 == 0) {
      for (const mixed_block& b : live) {
        ASSERT_TRUE(intact(b)) << b.p << " of " << b.n << (b.ours ? " (heap)" : " (C library)");
        ASSERT_EQ(heap_owns(b.p), b.ours) << b.p << " of " << b.n;
      }
    }
  }
  for (const mixed_block& b : live) {
    ASSERT_TRUE(intact(b)) << b.p << " of " << b.n;
    if (b.ours) {
      dlfree(b.p);
    } else {
      free(b.p);
    }
  }
}

TEST(HeapOffBreak, SharesTheMappingAreaWithTheCLibrary) {
  heap_test::run_in_child(
      [] {
        heap_avoid_break();
        dlmallopt(-2, 64 * 1024);  // the agent's granularity
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 6; ++t) threads.emplace_back(mixed_worker, 500 + t, 40000);
        for (auto& t : threads) t.join();
        EXPECT_EQ(heap_test::heap_check(), "");
        EXPECT_EQ(malloc_corruption_error_count, 0);
      },
      240);
}

}  // namespace
