// The caller table: records found by type and stack after any number of growths, and an
// outgrown array released only once no shard can still be reading it.
#include <gtest/gtest.h>

#include <set>

#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

// Counts the table's arrays: every block the module's memory seam hands out and takes back.
std::set<void*> live_blocks;
void* counted_allocate(size_t bytes) {
  void* block = dlmalloc(bytes);
  live_blocks.insert(block);
  return block;
}
void counted_release(void* block) {
  live_blocks.erase(block);
  dlfree(block);
}

// A record as the processing code makes it, entered under the mutex.
caller_record* enter(uint32_t type, uintptr_t address) {
  auto* record = static_cast<caller_record*>(dlcalloc(1, sizeof(caller_record)));
  record->stack = make_stack({address});
  record->type = type;
  record->owner = kNoOwner;
  pthread_mutex_lock(&_caller_table_mutex);
  EXPECT_TRUE(caller_index_reserve());
  caller_index_add(record);
  pthread_mutex_unlock(&_caller_table_mutex);
  return record;
}

class CallerIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    live_blocks.clear();
    set_event_processing_memory_for_testing(counted_allocate, counted_release);
    ASSERT_TRUE(caller_index_create());
  }
  void TearDown() override {
    for (processing_shard& shard : _shards) shard.batch_epoch.store(0);
    caller_index_clear();
    EXPECT_TRUE(live_blocks.empty());
    set_event_processing_memory_for_testing(nullptr, nullptr);
  }
};

// One stack under two types is two records; every record is found again after the table
// has grown several times, and the iteration meets each once.
TEST_F(CallerIndex, RecordsAreFoundByTypeAndStackThroughGrowth) {
  constexpr uintptr_t kRecords = 5000;
  std::set<caller_record*> made;
  for (uintptr_t i = 0; i < kRecords; ++i) {
    made.insert(enter(ALLOCATOR, 0x1000 + i * 16));
    if (i % 10 == 0) made.insert(enter(UNMATCHED_FREER, 0x1000 + i * 16));
  }
  EXPECT_EQ(caller_index_count(ALLOCATOR), kRecords);
  EXPECT_EQ(caller_index_count(UNMATCHED_FREER), kRecords / 10);
  for (uintptr_t i = 0; i < kRecords; ++i) {
    caller_record* allocator = find_caller(ALLOCATOR, {0x1000 + i * 16});
    ASSERT_NE(allocator, nullptr) << i;
    EXPECT_EQ(allocator->type, uint32_t{ALLOCATOR});
    caller_record* unmatched = find_caller(UNMATCHED_FREER, {0x1000 + i * 16});
    EXPECT_EQ(unmatched != nullptr, i % 10 == 0) << i;
  }
  EXPECT_EQ(find_caller(ALLOCATOR, {0x0ff0}), nullptr);
  std::set<caller_record*> met;
  uint64_t cursor = 0;
  while (caller_record* record = caller_index_next(&cursor)) EXPECT_TRUE(met.insert(record).second);
  EXPECT_EQ(met, made);
  // Outgrown arrays went back as the table grew: no shard was inside a batch.
  EXPECT_EQ(live_blocks.size(), 1u);
  for (caller_record* record : made) {
    free_stack(record->stack);
    dlfree(record);
  }
}

// A shard inside a batch when the table grows may still be reading the old array: it is
// kept until that shard has been seen out of that batch, and then released.
TEST_F(CallerIndex, AnOutgrownArrayWaitsForTheShardsReadingIt) {
  std::vector<caller_record*> made;
  _shards[1].batch_epoch.store(7);  // inside a batch
  _shards[2].batch_epoch.store(4);  // between batches
  for (uintptr_t i = 0; i < 600; ++i) made.push_back(enter(ALLOCATOR, 0x1000 + i * 16));
  EXPECT_EQ(live_blocks.size(), 2u) << "the first array waits for shard 1";
  pthread_mutex_lock(&_caller_table_mutex);
  caller_index_reclaim();
  EXPECT_EQ(live_blocks.size(), 2u);
  _shards[2].batch_epoch.store(5);  // a shard that entered a batch later reads the new one
  caller_index_reclaim();
  EXPECT_EQ(live_blocks.size(), 2u);
  _shards[1].batch_epoch.store(8);  // out of it
  caller_index_reclaim();
  EXPECT_EQ(live_blocks.size(), 1u);
  pthread_mutex_unlock(&_caller_table_mutex);
  for (caller_record* record : made) {
    EXPECT_EQ(find_caller(ALLOCATOR, {reinterpret_cast<uintptr_t>(record->stack->addresses[0])}),
              record);
  }
  for (caller_record* record : made) {
    free_stack(record->stack);
    dlfree(record);
  }
}

}  // namespace
