// Eight producers against the processing code on one consumer thread per shard, each of
// which takes and handles its shard's batches as a processing thread does: every posted
// event is either recorded or counted as dropped, and a block allocated on one thread and
// freed on another is matched, however the two events meet the rings and the shards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

constexpr int kProducers = 8;

// The parameter: how many shards, each with its consumer thread.
class Concurrency : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    uint32_t maximum, discarded;
    _take_ring_counters(&maximum, &discarded);
  }
  void TearDown() override {
    _configure_shards(1);
    _overflow_cap_bytes = kDefaultOverflowBytes;
  }
  void use_rings(int32_t slots) {
    ASSERT_TRUE(_configure_rings(slots));
    _buffer_size = slots;
    _configure_shards(GetParam());
    ASSERT_EQ(_shard_count, GetParam());
    fresh_tables();
    handled_before_ = _handled_event_total();
  }
  // Each consumer handles its shard's batches until stop is set and its rings are empty;
  // with stalls, stops taking for longer than producers wait for a full ring, three times
  // early on.
  void start_consumers(bool stalls = false) {
    for (uint32_t i = 0; i < _shard_count; ++i) {
      consumers_.emplace_back([this, stalls, i] {
        processing_shard* shard = &_shards[i];
        become_processing_thread(shard);
        memory_event batch[kTakeBatch];
        int batches = 0;
        for (;;) {
          if (stalls && ++batches % 200 == 0 && batches <= 600) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
          }
          const bool stopping = stop_.load();
          const int taken = _take_shard_events(shard, batch, kTakeBatch, false);
          if (taken == 0) {
            _apply_shard_counts(shard);  // as a processing thread does before it pauses
            if (stopping) break;
            std::this_thread::yield();
            continue;
          }
          _process_shard_batch(shard, batch, taken);
        }
        become_processing_thread(nullptr);
      });
    }
  }
  void stop_consumers() {
    stop_.store(true);
    for (std::thread& consumer : consumers_) consumer.join();
    // Every event reserved was handled and its counts applied.
    EXPECT_EQ(_handled_event_total() - handled_before_, _posted_event_total());
  }
  void posted_is_recorded_plus_discarded(uint64_t overflow_bytes);
  static void* address(int producer, int n) {
    return reinterpret_cast<void*>(0x100000000ull + (uint64_t(producer) << 28) + uint64_t(n) * 16);
  }
  std::vector<std::thread> consumers_;
  std::atomic<bool> stop_{false};
  uint64_t handled_before_ = 0;
};

uint64_t allocations(uint32_t type, uintptr_t site) {
  caller_record* record = find_caller(type, {site});
  return record != nullptr ? record->number_of_allocations : 0;
}

// Small rings and a consumer that stalls now and then, longer than a producer waits for a
// ring that stands still: each producer allocates blocks of its own and frees them again,
// counting what its posts reported. Every posted event is an allocation or a free on its
// record, an unmatched free, or a drop, exactly. The allocations carry their stacks in the
// events, as the hooks post them; the frees carry records of the heap. With the overflow
// the full rings grow and nothing is dropped; without it (at its cap) the stalls drop.
TEST_P(Concurrency, PostedIsRecordedPlusDiscardedAndTheOverflowDropsNothing) {
  posted_is_recorded_plus_discarded(kDefaultOverflowBytes);
}

TEST_P(Concurrency, PostedIsRecordedPlusDiscardedAtTheOverflowsCap) {
  posted_is_recorded_plus_discarded(0);
}

void Concurrency::posted_is_recorded_plus_discarded(uint64_t overflow_bytes) {
  _overflow_cap_bytes = overflow_bytes;
  use_rings(256);
  constexpr int kEach = 20000;
  std::vector<uint64_t> posted_allocations(kProducers);
  start_consumers(true);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &posted_allocations] {
      void* frame = reinterpret_cast<void*>(0x1000u + p);
      call_stack in_place{1, &frame};
      for (int n = 0; n < kEach; ++n) {
        if (post_malloc_event(address(p, n), 16, &in_place, true)) ++posted_allocations[p];
        free_occurred(address(p, n), make_stack({0x2000u + p}));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  stop_consumers();

  uint32_t maximum, discarded;
  _take_ring_counters(&maximum, &discarded);
  uint64_t recorded = 0;
  for (int p = 0; p < kProducers; ++p) {
    caller_record* allocator = find_caller(ALLOCATOR, {0x1000u + uintptr_t(p)});
    caller_record* unmatched = find_caller(UNMATCHED_FREER, {0x2000u + uintptr_t(p)});
    if (unmatched != nullptr) recorded += unmatched->total_allocated;
    // On a loaded machine a producer can find its ring standing still for all of its posts.
    if (allocator == nullptr) {
      EXPECT_EQ(posted_allocations[p], 0u) << p;
      continue;
    }
    EXPECT_EQ(allocator->number_of_allocations, posted_allocations[p]) << p;
    EXPECT_EQ(allocator->total_allocated, 16 * posted_allocations[p]) << p;
    EXPECT_EQ(allocator->total_freed, 16 * allocator->number_of_frees) << p;
    recorded += allocator->number_of_allocations + allocator->number_of_frees;
  }
  if (overflow_bytes == 0) {
    EXPECT_GT(discarded, 0u) << "the rings were meant to overflow";
    EXPECT_LE(maximum, 256u);
  } else {
    EXPECT_EQ(discarded, 0u);
    EXPECT_GT(maximum, 256u) << "the stalls were meant to fill the rings";
    EXPECT_EQ(_overflow_bytes.load(), 0u) << "the overflow's segments go back once taken";
  }
  EXPECT_EQ(recorded + discarded, uint64_t{2} * kProducers * kEach);
  // A block whose free was dropped stays live; every other block is gone.
  uint64_t frees = 0;
  for (int p = 0; p < kProducers; ++p) {
    caller_record* allocator = find_caller(ALLOCATOR, {0x1000u + uintptr_t(p)});
    if (allocator != nullptr) frees += allocator->number_of_frees;
  }
  uint64_t allocated = 0;
  for (uint64_t a : posted_allocations) allocated += a;
  EXPECT_EQ(static_cast<uint64_t>(_live_block_count()), allocated - frees);
}

// Blocks travel: a producer allocates a block and hands it to the next producer, which frees
// it (without a stack, as the hooks free a block the agent knows) and puts its address back
// in a pool that any producer allocates from again. Every free must meet its allocation, so
// nothing stays live, nothing is unmatched, and each allocating record sees all its blocks
// freed.
TEST_P(Concurrency, AFreeOnAnotherThreadFollowsItsAllocation) {
  use_rings(1 << 20);  // room for everything: no drop may hide a mismatch
  constexpr int kEach = 30000;
  constexpr int kAddresses = 64;  // few, so that addresses are reused across threads at once
  std::mutex pool_lock;
  std::vector<void*> pool;
  for (int n = 0; n < kAddresses; ++n) pool.push_back(address(0, n));
  std::vector<std::mutex> inbox_locks(kProducers);
  std::vector<std::vector<void*>> inboxes(kProducers);
  std::atomic<int> finished{0};
  start_consumers();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      auto drain_inbox = [&] {
        std::vector<void*> mine;
        {
          std::lock_guard<std::mutex> hold(inbox_locks[p]);
          mine.swap(inboxes[p]);
        }
        for (void* block : mine) {
          free_occurred(block, nullptr);  // posted while the block is held, then released
          std::lock_guard<std::mutex> hold(pool_lock);
          pool.push_back(block);
        }
      };
      for (int n = 0; n < kEach; ++n) {
        void* block = nullptr;
        while (block == nullptr) {
          {
            std::lock_guard<std::mutex> hold(pool_lock);
            if (!pool.empty()) {
              block = pool.back();
              pool.pop_back();
            }
          }
          if (block == nullptr) drain_inbox();
        }
        ASSERT_TRUE(post_malloc_event(block, 8 + p, make_stack({0x3000u + p}), false));
        const int next = (p + 1) % kProducers;
        {
          std::lock_guard<std::mutex> hold(inbox_locks[next]);
          inboxes[next].push_back(block);
        }
        drain_inbox();
      }
      ++finished;
      while (finished.load() < kProducers) drain_inbox();
      drain_inbox();
    });
  }
  for (std::thread& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    for (void* block : inboxes[p]) free_occurred(block, nullptr);
  }
  stop_consumers();

  uint32_t maximum, discarded;
  _take_ring_counters(&maximum, &discarded);
  EXPECT_EQ(discarded, 0u);
  EXPECT_EQ(_live_block_count(), 0u);
  for (int type = UNMATCHED_FREER; type < kCallerTypeCount; ++type) {
    EXPECT_EQ(callers_of_type(type), 0) << type;
  }
  for (int p = 0; p < kProducers; ++p) {
    caller_record* record = find_caller(ALLOCATOR, {0x3000u + uintptr_t(p)});
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(counters_of(record),
              (counters{uint64_t(8 + p) * kEach, kEach, uint64_t(8 + p) * kEach, kEach}))
        << p;
  }
  EXPECT_EQ(allocations(ALLOCATOR, 0x3000), uint64_t{kEach});
}

// Many stacks at once: the caller table grows several times while every shard looks
// records up in it without a lock. Each allocation's record is found or made exactly once,
// so every count is exact.
TEST_P(Concurrency, TheCallerTableGrowsUnderLookups) {
  use_rings(1 << 20);            // room for everything
  constexpr int kStacks = 2500;  // each producer's own
  constexpr int kRounds = 3;
  start_consumers();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kStacks; ++n) {
          void* frame = reinterpret_cast<void*>(0x100000ull + (uint64_t(p) * kStacks + n) * 16);
          call_stack in_place{1, &frame};
          void* block = address(p, round * kStacks + n);
          ASSERT_TRUE(post_malloc_event(block, 24, &in_place, true));
          ASSERT_TRUE(post_free_event(block, nullptr, false));
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  stop_consumers();
  EXPECT_EQ(callers_of_type(ALLOCATOR), kProducers * kStacks);
  for (int p = 0; p < kProducers; ++p) {
    for (int n = 0; n < kStacks; n += 97) {
      caller_record* record =
          find_caller(ALLOCATOR, {0x100000u + (uintptr_t(p) * kStacks + n) * 16});
      ASSERT_NE(record, nullptr) << p << " " << n;
      EXPECT_EQ(counters_of(record), (counters{24 * kRounds, kRounds, 24 * kRounds, kRounds}));
    }
  }
  EXPECT_EQ(_live_block_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, Concurrency, ::testing::Values(1u, kMaxShards),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "_shards";
                         });

}  // namespace
