// The heap's core entry points: sizes at the edges, merging, usage errors, realloc,
// calloc and memalign, with the consistency walker after each case and after seeded
// random sequences.
#include <errno.h>

#include <random>
#include <vector>

#include "heap/heap_support.h"

using heap_test::heap_check;

namespace {

using heap_test::aligned;
using heap_test::chunk_size_of;

// Each case starts from a heap that holds no memory, as on first use, so that the chunks it
// meets are its own.
class HeapCore : public ::testing::Test {
 protected:
  void SetUp() override { heap_test::forget_heap(); }
};

TEST_F(HeapCore, RequestSizesMapToChunkSizes) {
  struct {
    size_t request;
    size_t chunk;
  } cases[] = {{0, 32},    {1, 32},    {22, 32},   {24, 32},   {25, 48},   {40, 48},    {41, 64},
               {231, 240}, {232, 240}, {233, 256}, {248, 256}, {249, 272}, {1000, 1008}};
  std::vector<void*> blocks;
  for (auto c : cases) {
    void* p = dlmalloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, 16));
    EXPECT_EQ(chunk_size_of(p), c.chunk) << "request " << c.request;
    EXPECT_EQ(dlmalloc_usable_size(p), c.chunk - 8) << "request " << c.request;
    std::memset(p, 0xA5, dlmalloc_usable_size(p));
    blocks.push_back(p);
  }
  EXPECT_EQ(heap_check(), "");
  for (void* p : blocks) dlfree(p);
  EXPECT_EQ(heap_check(), "");
}

// 232 is the largest small request: freed between guards its chunk lands in a small bin;
// 233 lands in tree bin 0.
TEST_F(HeapCore, SmallLargeBoundaryBins) {
  struct {
    size_t request;
    bool small;
  } cases[] = {{232, true}, {233, false}};
  for (auto c : cases) {
    void* guard1 = dlmalloc(8);
    void* p = dlmalloc(c.request);
    void* guard2 = dlmalloc(8);
    size_t size = chunk_size_of(p);
    dlfree(p);
    if (c.small) {
      EXPECT_TRUE(_gm_.smallmap & _idx2bit(_small_index(size))) << c.request;
    } else {
      EXPECT_TRUE(_gm_.treemap & _idx2bit(0)) << c.request;
    }
    EXPECT_EQ(heap_check(), "");
    void* again = dlmalloc(c.request);  // the exact fit comes back
    EXPECT_EQ(again, p);
    dlfree(again);
    dlfree(guard1);
    dlfree(guard2);
  }
}

TEST_F(HeapCore, ZeroByteBlocksAreDistinctMinimumBlocks) {
  void* a = dlmalloc(0);
  void* b = dlmalloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(dlmalloc_usable_size(a), 24u);
  dlfree(a);
  dlfree(b);
}

TEST_F(HeapCore, NeighboursMergeAndTopGrows) {
  void* a = dlmalloc(100);
  void* b = dlmalloc(200);
  void* guard = dlmalloc(50);
  void* last = dlmalloc(300);
  size_t sa = chunk_size_of(a), sb = chunk_size_of(b);
  dlfree(a);
  dlfree(b);
  EXPECT_EQ(heap_check(), "");
  heap_chunk* merged = _mem2chunk(a);
  EXPECT_FALSE(_cinuse(merged));
  EXPECT_EQ(_chunksize(merged), sa + sb);

  // A block right below top goes into top.
  ASSERT_EQ(_next_chunk(_mem2chunk(last)), _gm_.top);
  size_t top_before = _gm_.topsize;
  size_t sl = chunk_size_of(last);
  dlfree(last);
  EXPECT_EQ(_gm_.top, _mem2chunk(last));
  EXPECT_EQ(_gm_.topsize, top_before + sl);
  dlfree(guard);
  EXPECT_EQ(heap_check(), "");
}

TEST_F(HeapCore, UsageErrorsAreIgnored) {
  static char not_ours[64];
  void* keep = dlmalloc(64);
  dlfree(nullptr);
  dlfree(not_ours + 16);  // below the least address
  EXPECT_LT((char*)not_ours, _gm_.least_addr);

  void* a = dlmalloc(64);
  void* guard = dlmalloc(64);
  dlfree(a);
  dlfree(a);  // double free
  EXPECT_EQ(heap_check(), "");
  void* x = dlmalloc(64);
  void* y = dlmalloc(64);
  EXPECT_NE(x, y);
  EXPECT_EQ(heap_check(), "");

  // A realloc of a block whose head is marked free copies it and leaves the block alone.
  void* f = dlmalloc(48);
  void* guard2 = dlmalloc(16);
  dlfree(f);
  size_t bins_before = _gm_.smallmap;
  void* z = dlrealloc(f, 200);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(z, f);
  EXPECT_EQ(_gm_.smallmap & bins_before, bins_before);
  EXPECT_EQ(heap_check(), "");
  for (void* p : {keep, guard, x, y, z, guard2}) dlfree(p);
  EXPECT_EQ(heap_check(), "");
}

TEST_F(HeapCore, ReallocInPlaceMovingAndFailing) {
  EXPECT_NE(dlrealloc(nullptr, 10), nullptr);  // as dlmalloc
  dlfree(dlmalloc(100000));                    // room in top

  // Grows into top in place.
  void* p = dlmalloc(100);
  ASSERT_EQ(_next_chunk(_mem2chunk(p)), _gm_.top);
  heap_test::fill_pattern(p, 100);
  void* q = dlrealloc(p, 5000);
  EXPECT_EQ(q, p);
  EXPECT_TRUE(heap_test::pattern_intact(q, p, 100));

  // Grows into a free successor in place.
  void* a = dlmalloc(100);
  void* b = dlmalloc(400);
  void* guard = dlmalloc(16);
  dlfree(b);
  heap_test::fill_pattern(a, 100);
  EXPECT_EQ(dlrealloc(a, 300), a);
  EXPECT_TRUE(heap_test::pattern_intact(a, a, 100));
  EXPECT_EQ(heap_check(), "");

  // Moves when the successor is in use; the contents follow.
  void* c = dlrealloc(a, 2000);
  EXPECT_NE(c, a);
  EXPECT_TRUE(heap_test::pattern_intact(c, a, 100));

  // Shrinks to a minimum block in place.
  EXPECT_EQ(dlrealloc(c, 0), c);
  EXPECT_EQ(chunk_size_of(c), 32u);

  // Fails with the old block intact.
  heap_test::fill_pattern(q, 5000);
  errno = 0;
  EXPECT_EQ(dlrealloc(q, ~size_t{0} - 100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(dlrealloc(q, size_t{1} << 62), nullptr);  // the system refuses
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_TRUE(heap_test::pattern_intact(q, q, 5000));
  EXPECT_EQ(heap_check(), "");
  for (void* x : {q, c, guard}) dlfree(x);
  EXPECT_EQ(heap_check(), "");
}

TEST_F(HeapCore, MappedBlocksResize) {
  void* warm = dlmalloc(16);  // the heap has a top: large requests get mappings
  // All mapped before any is freed: each release of one raises the mapping threshold.
  void* big = dlmalloc(600 * 1024);
  void* big2 = dlmalloc(400 * 1024);
  void* big3 = dlmalloc(300 * 1024);
  for (void* b : {big, big2, big3}) ASSERT_TRUE(_is_mmapped(_mem2chunk(b)));
  heap_test::fill_pattern(big, 1000);
  // A shrink that leaves at most two granularity units spare stays in place.
  EXPECT_EQ(dlrealloc(big, 600 * 1024 - 4096), big);
  // A resize to a small chunk moves into an ordinary chunk.
  void* small = dlrealloc(big, 100);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(_is_mmapped(_mem2chunk(small)));
  EXPECT_TRUE(heap_test::pattern_intact(small, big, 100));
  // n = 0 on a mapped block gives a new minimum block.
  void* min = dlrealloc(big2, 0);
  EXPECT_NE(min, big2);
  EXPECT_EQ(chunk_size_of(min), 32u);
  // Growth of a mapping goes through mremap and keeps the contents.
  heap_test::fill_pattern(big3, 300 * 1024);
  void* grown = dlrealloc(big3, 3 * 1024 * 1024);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(_is_mmapped(_mem2chunk(grown)));
  EXPECT_TRUE(heap_test::pattern_intact(grown, big3, 300 * 1024));
  for (void* x : {warm, small, min, grown}) dlfree(x);
  EXPECT_EQ(heap_check(), "");
}

TEST_F(HeapCore, CallocClearsAndRejectsOverflow) {
  void* dirty = dlmalloc(512);
  std::memset(dirty, 0xFF, 512);
  void* guard = dlmalloc(16);
  dlfree(dirty);
  auto* zero = (unsigned char*)dlcalloc(16, 32);
  ASSERT_EQ((void*)zero, dirty);  // the same chunk, cleared
  for (int i = 0; i < 512; ++i) ASSERT_EQ(zero[i], 0) << i;

  void* min = dlcalloc(0, 8);
  ASSERT_NE(min, nullptr);
  EXPECT_EQ(dlmalloc_usable_size(min), 24u);

  errno = 0;
  EXPECT_EQ(dlcalloc(size_t{1} << 32, size_t{1} << 32), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(dlcalloc(3, ~size_t{0} / 2), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  for (void* x : {(void*)zero, min, guard}) dlfree(x);
}

TEST_F(HeapCore, MemalignAlignsAndReturnsSpareParts) {
  struct {
    size_t alignment;
    size_t effective;
  } cases[] = {{8, 16}, {16, 16}, {24, 32}, {32, 32}, {100, 128}, {4096, 4096}, {65536, 65536}};
  for (auto c : cases) {
    for (size_t n : {1, 100, 5000}) {
      void* p = dlmemalign(c.alignment, n);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(aligned(p, c.effective)) << c.alignment << " " << n;
      EXPECT_GE(dlmalloc_usable_size(p), n);
      std::memset(p, 1, n);
      EXPECT_EQ(heap_check(), "") << c.alignment << " " << n;
      dlfree(p);
    }
  }
  // The spare parts of an aligned block are free chunks: the chunk holds no more than the
  // request and a minimum chunk.
  void* guard = dlmalloc(16);
  void* p = dlmemalign(4096, 100);
  EXPECT_LE(chunk_size_of(p), _request2size(100) + kMinChunkSize);
  EXPECT_EQ(heap_check(), "");
  errno = 0;
  EXPECT_EQ(dlmemalign(4096, ~size_t{0} - 4096), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  dlfree(p);
  dlfree(guard);
}

// Seeded random sequences over all five calls, sizes from 0 to past the mapping threshold,
// with contents checked and the walker run along the way.
TEST_F(HeapCore, RandomSequencesKeepTheHeapConsistent) {
  for (unsigned seed : {1u, 2u, 3u, 42u}) {
    std::mt19937_64 rng(seed);
    struct block {
      void* p;
      size_t n;
      void* origin;
    };
    std::vector<block> live;
    auto size = [&]() -> size_t {
      switch (rng() % 8) {
        case 0:
          return rng() % 24;
        case 1:
        case 2:
          return rng() % 256;
        case 3:
        case 4:
          return rng() % 4096;
        case 5:
          return rng() % 65536;
        case 6:
          return 200000 + rng() % 400000;
        default:
          return rng() % 1024;
      }
    };
    for (int step = 0; step < 20000; ++step) {
      unsigned op = rng() % 10;
      if (op < 4 || live.empty()) {
        size_t n = size();
        void* p = nullptr;
        switch (rng() % 4) {
          case 0:
            p = dlcalloc(1, n);
            break;
          case 1:
            p = dlmemalign(size_t{16} << (rng() % 9), n);
            break;
          default:
            p = dlmalloc(n);
            break;
        }
        ASSERT_NE(p, nullptr);
        ASSERT_GE(dlmalloc_usable_size(p), n);
        heap_test::fill_pattern(p, n);
        live.push_back({p, n, p});
      } else if (op < 8) {
        size_t i = rng() % live.size();
        ASSERT_TRUE(heap_test::pattern_intact(live[i].p, live[i].origin, live[i].n));
        dlfree(live[i].p);
        live[i] = live.back();
        live.pop_back();
      } else {
        size_t i = rng() % live.size();
        size_t n = size();
        void* q = dlrealloc(live[i].p, n);
        ASSERT_NE(q, nullptr);
        size_t kept = std::min(n, live[i].n);
        ASSERT_TRUE(heap_test::pattern_intact(q, live[i].origin, kept))
            << "realloc " << live[i].p << " of " << live[i].n << " to " << n << " gave " << q;
        heap_test::fill_pattern(q, n);
        live[i] = {q, n, q};
      }
      if (step % 1999 == 0) {
        ASSERT_EQ(heap_check(), "") << "seed " << seed << " step " << step;
      }
    }
    for (auto& b : live) dlfree(b.p);
    ASSERT_EQ(heap_check(), "") << "seed " << seed;
  }
}

}  // namespace

namespace {

// The segment walk that the statistics build on meets every block of every segment once,
// also across a segment made by someone else moving the break.
TEST_F(HeapCore, SegmentWalkMeetsEveryBlock) {
  heap_test::run_in_child([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
      blocks.push_back(dlmalloc((size_t)(i % 40) * 50));
      if (i == 150) {
        ASSERT_NE(sbrk(4096 + 48), (void*)-1);
      }
    }
    ASSERT_NE(_gm_.seg.next, nullptr);
    std::set<heap_chunk*> seen;
    size_t visits = 0;
    _for_each_segment_chunk(&_gm_, [&](heap_chunk* q) {
      seen.insert(q);
      ++visits;
    });
    EXPECT_EQ(visits, seen.size());
    for (void* p : blocks) EXPECT_EQ(seen.count(_mem2chunk(p)), 1u) << p;
    for (void* p : blocks) dlfree(p);
  });
}

}  // namespace
