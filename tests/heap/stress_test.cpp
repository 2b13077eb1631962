// Many threads through all five calls at once, with blocks handed between threads: every
// block is filled with a pattern derived from its address and checked before each free and
// realloc; alignment, usable size and ownership are checked on every block. Run under the
// thread sanitizer too.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "heap/heap_support.h"

namespace {

struct block {
  void* p = nullptr;
  size_t n = 0;
  void* origin = nullptr;  // where its pattern was written
};

size_t random_size(std::mt19937_64& rng) {
  switch (rng() % 64) {
    case 0:
      return rng() % (4u << 20);  // up to 4 MiB, mostly mapped
    case 1:
    case 2:
      return rng() % (512u << 10);
    default:
      return rng() % ((rng() & 1) ? 256 : 8192);
  }
}

// Blocks parked for another thread to take over.
constexpr size_t kExchangeSlots = 64;
std::atomic<block*> exchange_slots[kExchangeSlots];

void check_block(const block& b) {
  ASSERT_TRUE(heap_test::pattern_intact(b.p, b.origin, b.n)) << b.p << " of " << b.n;
}

void worker(unsigned seed, int steps) {
  std::mt19937_64 rng(seed);
  std::vector<block> live;
  for (int step = 0; step < steps; ++step) {
    unsigned op = rng() % 16;
    if (op < 6 || live.empty()) {
      block b;
      b.n = random_size(rng);
      size_t alignment = 16;
      switch (rng() % 5) {
        case 0:
          b.p = dlcalloc(1, b.n);
          break;
        case 1:
          alignment = size_t{32} << (rng() % 8);
          b.p = dlmemalign(alignment, b.n);
          break;
        default:
          b.p = dlmalloc(b.n);
          break;
      }
      ASSERT_NE(b.p, nullptr);
      ASSERT_EQ((uintptr_t)b.p % alignment, 0u);
      ASSERT_GE(dlmalloc_usable_size(b.p), b.n);
      ASSERT_TRUE(heap_owns(b.p));  // read lock-free while others change the map
      b.origin = b.p;
      heap_test::fill_pattern(b.p, b.n);
      live.push_back(b);
    } else if (op < 11) {
      size_t i = rng() % live.size();
      check_block(live[i]);
      dlfree(live[i].p);
      live[i] = live.back();
      live.pop_back();
    } else if (op < 14) {
      size_t i = rng() % live.size();
      check_block(live[i]);
      size_t n = random_size(rng);
      void* q = dlrealloc(live[i].p, n);
      ASSERT_NE(q, nullptr);
      ASSERT_EQ((uintptr_t)q % 16, 0u);
      ASSERT_GE(dlmalloc_usable_size(q), n);
      ASSERT_TRUE(heap_test::pattern_intact(q, live[i].origin, std::min(n, live[i].n)));
      heap_test::fill_pattern(q, n);
      live[i] = {q, n, q};
    } else {
      // Swap a block with whatever another thread parked in a random slot.
      size_t i = rng() % live.size();
      auto* mine = new block(live[i]);
      block* theirs = exchange_slots[rng() % kExchangeSlots].exchange(mine);
      if (theirs != nullptr) {
        check_block(*theirs);
        live[i] = *theirs;
        delete theirs;
      } else {
        live[i] = live.back();
        live.pop_back();
      }
    }
  }
  for (auto& b : live) {
    check_block(b);
    dlfree(b.p);
  }
}

TEST(HeapStress, ThreadsShareTheHeapSafely) {
  constexpr unsigned kThreads = 8;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, 100 + t, 30000);
  for (auto& t : threads) t.join();
  for (auto& slot : exchange_slots) {
    if (block* b = slot.exchange(nullptr)) {
      check_block(*b);
      dlfree(b->p);
      delete b;
    }
  }
  EXPECT_EQ(heap_test::heap_check(), "");
  EXPECT_EQ(malloc_corruption_error_count, 0);
}

// The heap's lock under more threads than processors, each holding it now briefly and now
// long enough that the others go to sleep on it: every increment made under it counts, and
// the lock ends free, with no sleeper left behind (the last release woke them all in turn).
TEST(HeapStress, TheLockExcludesAndWakesItsSleepers) {
  constexpr unsigned kThreads = 32;
  constexpr unsigned kRounds = 4000;
  std::atomic<uint32_t> lock{0};
  unsigned long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < kRounds; ++i) {
        _acquire_lock(&lock);
        unsigned long seen = counter;
        if ((i + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        counter = seen + 1;
        _release_lock(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, (unsigned long)kThreads * kRounds);
  EXPECT_EQ(lock.load(), 0u);
}

}  // namespace
