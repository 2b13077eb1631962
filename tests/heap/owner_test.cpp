// heap_owns: true exactly for memory the heap holds (its segments and its mapped chunks),
// false for blocks of the C library's allocator, static and stack memory, and for memory
// the heap gave back.
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "heap/heap_support.h"

namespace {

TEST(HeapOwns, OwnBlocksOfEveryKindAreOwned) {
  std::vector<void*> ours;
  for (size_t n : {0, 24, 232, 233, 4000, 100000, 300000, 5000000}) ours.push_back(dlmalloc(n));
  ours.push_back(dlmemalign(4096, 300000));
  ours.push_back(dlmemalign(64, 100));
  for (void* p : ours) {
    EXPECT_TRUE(heap_owns(p)) << p;
    size_t usable = dlmalloc_usable_size(p);
    EXPECT_TRUE(heap_owns((char*)p + usable - 1)) << p;
  }
  for (void* p : ours) dlfree(p);
}

TEST(HeapOwns, ForeignMemoryIsNotOwned) {
  static char static_block[64];
  char stack_block[64];
  EXPECT_FALSE(heap_owns(nullptr));
  EXPECT_FALSE(heap_owns(static_block));
  EXPECT_FALSE(heap_owns(stack_block));
  EXPECT_FALSE(heap_owns((void*)~uintptr_t{0}));
  // The C library's blocks share the break and the mapping area with ours.
  std::vector<void*> theirs, ours;
  for (int i = 0; i < 2000; ++i) {
    theirs.push_back(malloc(16 + (size_t)(i % 50) * 200));
    ours.push_back(dlmalloc(16 + (size_t)(i % 50) * 200));
    if (i % 100 == 0) {
      theirs.push_back(malloc(1 << 20));
      ours.push_back(dlmalloc(1 << 20));
    }
  }
  for (void* p : theirs) EXPECT_FALSE(heap_owns(p)) << p;
  for (void* p : ours) EXPECT_TRUE(heap_owns(p)) << p;
  for (void* p : theirs) free(p);
  for (void* p : ours) dlfree(p);
}

TEST(HeapOwns, MemoryGivenBackIsNotOwned) {
  void* warm = dlmalloc(64);
  char* mapped = (char*)dlmalloc(2 << 20);
  ASSERT_TRUE(_is_mmapped(_mem2chunk(mapped)));
  dlfree(mapped);
  EXPECT_FALSE(heap_owns(mapped));
  EXPECT_FALSE(heap_owns(mapped + (1 << 20)));
  dlfree(warm);
}

TEST(HeapOwns, TrimmedBreakIsNotOwned) {
  heap_test::run_in_child([] {
    heap_test::forget_heap();
    std::vector<char*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back((char*)dlmalloc(40000));
    char* last = blocks.back();
    ASSERT_TRUE(heap_owns(last));
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) dlfree(*it);
    EXPECT_LT(_gm_.seg.base + _gm_.seg.size, last);
    EXPECT_FALSE(heap_owns(last));
    EXPECT_TRUE(heap_owns(blocks.front()));
  });
}

}  // namespace
