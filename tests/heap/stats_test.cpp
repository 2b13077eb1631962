// The heap's statistics, tuning and remaining entry points: the statistics record checked
// against the bins and the segments, the printed statistics byte for byte, the tuning
// rules and their effects, the footprint limit, trimming, usable sizes, independent and
// bulk allocation, in-place resizing and the aligned calls.
//
// Every case runs in a child process of its own, and this program never touches the heap
// outside one, so each child starts from a heap that was never used (its parameters not
// yet set), as in a fresh process; tuning and limits set there disturb no other case.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap/heap_support.h"

using heap_test::heap_check;
using heap_test::run_in_child;

namespace {

using heap_test::aligned;
using heap_test::chunk_size_of;
using heap_test::mapped;
using heap_test::mapping_length;

// What fn writes to standard error.
std::string stderr_of(void (*fn)()) {
  fflush(stderr);
  FILE* capture = tmpfile();
  int saved = dup(2);
  dup2(fileno(capture), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) text += (char)c;
  fclose(capture);
  return text;
}

std::string stats_lines(size_t max_system, size_t system, size_t in_use) {
  char text[256];
  snprintf(text, sizeof text,
           "max system bytes = %10lu\nsystem bytes     = %10lu\nin use bytes     = %10lu\n",
           (unsigned long)max_system, (unsigned long)system, (unsigned long)in_use);
  return text;
}

// Free chunks as the bins and dv know them, independently of any segment walk.
struct free_tally {
  size_t bytes = 0;
  size_t chunks = 0;
};
void tally_tree(heap_tree_chunk* t, free_tally& f) {
  if (t == nullptr) return;
  heap_tree_chunk* r = t;
  do {
    f.bytes += _chunksize((heap_chunk*)r);
    ++f.chunks;
    r = r->fd;
  } while (r != t);
  tally_tree(t->child[0], f);
  tally_tree(t->child[1], f);
}
free_tally binned_free_chunks() {
  free_tally f;
  for (unsigned i = 0; i < kSmallBins; ++i) {
    if (!(_gm_.smallmap & _idx2bit(i))) continue;
    heap_chunk* b = _smallbin_at(&_gm_, i);
    for (heap_chunk* x = b->fd; x != b; x = x->fd) {
      f.bytes += _chunksize(x);
      ++f.chunks;
    }
  }
  for (unsigned i = 0; i < kTreeBins; ++i) tally_tree(_gm_.treebins[i], f);
  if (_gm_.dvsize != 0) {
    f.bytes += _gm_.dvsize;
    ++f.chunks;
  }
  return f;
}

// Bytes of the chunks of all segments, found from each segment's end: the top's segment
// ends with top and its reserve, a closed one with its fencepost words.
size_t segment_chunk_bytes() {
  size_t total = 0;
  for (heap_segment* s = &_gm_.seg; s != nullptr; s = s->next) {
    char* first = (char*)_align_as_chunk(s->base);
    char* stop;
    if (_segment_holds(s, _gm_.top)) {
      stop = (char*)_gm_.top + _gm_.topsize + kTopFootSize;
    } else {
      char* w = (char*)((uintptr_t)(s->base + s->size) & ~(uintptr_t)7) - kWord;
      while (*(size_t*)(w - kWord) == kFencepostHead) w -= kWord;
      if (((uintptr_t)w & kAlignMask) == 0) w += kWord;  // a head word lies 8 past a chunk
      stop = w - kWord;
    }
    total += (size_t)(stop - first);
  }
  return total;
}

// Checks the statistics record and the printed statistics against the heap's own state;
// mapped_bytes: the mapping lengths of the live mapped blocks.
void expect_statistics_agree(size_t mapped_bytes) {
  struct mallinfo mi = dlmallinfo();
  free_tally f = binned_free_chunks();
  size_t segment_bytes = 0;
  for (heap_segment* s = &_gm_.seg; s != nullptr; s = s->next) segment_bytes += s->size;
  ASSERT_EQ(dlmalloc_footprint(), segment_bytes + mapped_bytes) << "test bookkeeping";
  // A thread's cache record is the heap's bookkeeping: counted with the free bytes.
  EXPECT_EQ(mi.fordblks, _gm_.topsize + kTopFootSize + f.bytes + _gm_.bookkeeping);
  EXPECT_EQ(mi.ordblks, 1 + f.chunks);
  EXPECT_EQ(mi.keepcost, _gm_.topsize);
  EXPECT_EQ(mi.uordblks + mi.fordblks, dlmalloc_footprint());
  EXPECT_EQ(mi.hblkhd, dlmalloc_footprint() - mi.arena);
  EXPECT_EQ(mi.usmblks, dlmalloc_max_footprint());
  EXPECT_EQ(mi.smblks + mi.hblks + mi.fsmblks, 0u);
  EXPECT_EQ(mi.arena, segment_chunk_bytes());
  EXPECT_EQ(stderr_of(dlmalloc_stats),
            stats_lines(dlmalloc_max_footprint(), dlmalloc_footprint(), mi.uordblks));
}

TEST(HeapStats, AHeapWithoutMemoryReportsZeros) {
  auto expect_zeros = [] {
    struct mallinfo mi = dlmallinfo();
    const size_t* field = &mi.arena;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(field[i], 0u) << "field " << i;
    EXPECT_EQ(stderr_of(dlmalloc_stats), stats_lines(0, 0, 0));
  };
  run_in_child([&] {
    ASSERT_EQ(mparams.magic, 0u) << "the heap must be unused here";
    expect_zeros();
    // After a reset the heap holds no memory either, although its footprint stays.
    dlfree(dlmalloc(5000));
    heap_test::forget_heap();
    ASSERT_NE(dlmalloc_footprint(), 0u);
    expect_zeros();
  });
}

TEST(HeapStats, OneBlockOnAFreshHeap) {
  run_in_child([] {
    void* p = dlmalloc(100);
    ASSERT_NE(p, nullptr);
    struct mallinfo mi = dlmallinfo();
    EXPECT_EQ(mi.ordblks, 1u);
    EXPECT_EQ(mi.keepcost, _gm_.topsize);
    EXPECT_EQ(mi.arena, dlmalloc_footprint());  // one break segment, nothing mapped
    EXPECT_EQ(mi.hblkhd, 0u);
    EXPECT_EQ(mi.uordblks, 112u);
    EXPECT_EQ(mi.uordblks + mi.fordblks, dlmalloc_footprint());
    EXPECT_EQ(stderr_of(dlmalloc_stats),
              stats_lines(dlmalloc_footprint(), dlmalloc_footprint(), 112));
    // A mapped block counts only in hblkhd.
    void* big = dlmalloc(1 << 20);
    ASSERT_TRUE(mapped(big));
    struct mallinfo after = dlmallinfo();
    EXPECT_EQ(after.arena, mi.arena);
    EXPECT_EQ(after.hblkhd, mapping_length(big));
    EXPECT_EQ(after.uordblks, 112u + mapping_length(big));
    EXPECT_EQ(after.usmblks, dlmalloc_footprint());
  });
}

// Seeded sequences of all kinds of requests, with the break moved by someone else now and
// then so that the walk has closed segments to cross.
TEST(HeapStats, FiguresAgreeWithBinsAndSegmentsThroughRandomUse) {
  run_in_child([] {
    std::mt19937_64 rng(42);
    std::vector<void*> live;
    size_t mapped_bytes = 0;
    auto forget_block = [&](size_t i) {
      if (mapped(live[i])) mapped_bytes -= mapping_length(live[i]);
      live[i] = live.back();
      live.pop_back();
    };
    for (int step = 1; step <= 3000; ++step) {
      unsigned op = rng() % 10;
      if (op < 5 || live.empty()) {
        size_t n = rng() % 16 == 0 ? 200000 + rng() % 400000 : rng() % 3000;
        void* p = dlmalloc(n);
        ASSERT_NE(p, nullptr);
        if (mapped(p)) mapped_bytes += mapping_length(p);
        live.push_back(p);
      } else if (op < 9) {
        size_t i = rng() % live.size();
        void* p = live[i];
        forget_block(i);
        dlfree(p);
      } else {
        size_t i = rng() % live.size();
        void* p = live[i];
        forget_block(i);
        void* q = dlrealloc(p, rng() % 6000);
        ASSERT_NE(q, nullptr);
        if (mapped(q)) mapped_bytes += mapping_length(q);
        live.push_back(q);
      }
      if (step % 700 == 0) {
        ASSERT_NE(sbrk(4096 + 16 * step), (void*)-1);
      }
      if (step % 150 == 0) {
        ASSERT_EQ(heap_check(), "");
        expect_statistics_agree(mapped_bytes);
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_NE(_gm_.seg.next, nullptr) << "no closed segment was crossed";
  });
}

TEST(HeapStats, MalloptRules) {
  run_in_child([] {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct {
      int param, value, result;
    } cases[] = {
        {-2, 3, 0},
        {-2, (int)page / 2, 0},
        {-2, (int)page * 3, 0},
        {-2, (int)page * 2, 1},
        {-4, 0, 0},
        {1, 0, 0},
        {-1, 1 << 20, 1},
        {-3, 64 << 10, 1},
    };
    for (auto& c : cases)
      EXPECT_EQ(dlmallopt(c.param, c.value), c.result) << c.param << ", " << c.value;
    EXPECT_EQ(mparams.granularity, page * 2);
    EXPECT_EQ(mparams.trim_threshold, size_t{1} << 20);
    EXPECT_EQ(mparams.mmap_threshold, size_t{64} << 10);
    // -1 stands for the largest size; other negative values are sign-extended.
    EXPECT_EQ(dlmallopt(-1, -1), 1);
    EXPECT_EQ(mparams.trim_threshold, kMaxSize);
    EXPECT_EQ(dlmallopt(-3, -2), 1);
    EXPECT_EQ(mparams.mmap_threshold, kMaxSize - 1);
  });
}

TEST(HeapStats, TuningTakesEffect) {
  run_in_child([] {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    ASSERT_EQ(dlmallopt(-2, (int)page * 4), 1);
    ASSERT_EQ(dlmallopt(-1, -1), 1);  // no automatic trimming from the next top on
    ASSERT_EQ(dlmallopt(-3, 64 << 10), 1);
    void* first = dlmalloc(1000);
    ASSERT_NE(first, nullptr);
    void* lowered = dlmalloc(100 << 10);
    EXPECT_TRUE(mapped(lowered)) << "below the default threshold, above the new one";
    dlfree(lowered);

    // Each extension of the break is a whole number of the new units.
    void* blocks[100];
    for (auto& b : blocks) {
      size_t before = dlmalloc_footprint();
      b = dlmalloc(40000);  // 4 MB in all, none mapped
      ASSERT_FALSE(mapped(b));
      EXPECT_EQ((dlmalloc_footprint() - before) % (page * 4), 0u);
    }
    ASSERT_EQ((char*)sbrk(0), _gm_.seg.base + _gm_.seg.size) << "the break moved";
    size_t footprint = dlmalloc_footprint();
    for (void* b : blocks) dlfree(b);
    EXPECT_EQ(dlmalloc_footprint(), footprint) << "trimmed despite the largest threshold";
    EXPECT_GT(_gm_.topsize, size_t{3} << 20);
    EXPECT_EQ(dlmalloc_trim(0), 1);
    EXPECT_LT(dlmalloc_footprint(), footprint);
    EXPECT_LE(_gm_.topsize, kTopFootSize + page * 4);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, FootprintLimitRules) {
  run_in_child([] {
    // Before the parameters are set the granularity is 0, and so is every limit.
    ASSERT_EQ(mparams.magic, 0u) << "the heap must be unused here";
    EXPECT_EQ(dlmalloc_set_footprint_limit(1 << 20), 0u);
    EXPECT_EQ(dlmalloc_footprint_limit(), kMaxSize);

    void* p = dlmalloc(1);
    ASSERT_NE(p, nullptr);
    size_t unit = mparams.granularity;
    struct {
      size_t bytes, stored, reported;
    } cases[] = {
        {0, unit, unit},
        {kMaxSize, 0, kMaxSize},
        {unit, unit, unit},
        {3 * unit + 1, 4 * unit, 4 * unit},
        {kMaxSize - 1, 0, kMaxSize},  // raised past the word: no limit
    };
    for (auto& c : cases) {
      EXPECT_EQ(dlmalloc_set_footprint_limit(c.bytes), c.stored) << c.bytes;
      EXPECT_EQ(dlmalloc_footprint_limit(), c.reported) << c.bytes;
    }

    // A limit at the footprint refuses every request that needs system memory, each with
    // ENOMEM.
    dlmalloc_set_footprint_limit(dlmalloc_footprint());
    for (size_t request : {size_t{1} << 20, _gm_.topsize + 1000}) {
      errno = 1234;
      EXPECT_EQ(dlmalloc(request), nullptr);
      EXPECT_EQ(errno, ENOMEM) << request;
    }
    EXPECT_NE(dlmalloc(100), nullptr);
    dlmalloc_set_footprint_limit(kMaxSize);
    EXPECT_NE(dlmalloc(1 << 20), nullptr);
    EXPECT_EQ(dlmalloc_max_footprint(), dlmalloc_footprint());
  });
}

// Freeing a mapped block above the mapping threshold raises the threshold to the block's
// chunk size and the trim threshold to twice that, so that the size comes from the
// segments from then on; a block above 32 MiB, a smaller mapped block freed later and a
// threshold the program chose (either of the two) leave them as they are.
TEST(HeapStats, MappingThresholdFollowsFreedMappedBlocks) {
  struct {
    const char* name;
    int param;  // 0: none chosen
    int value;
    bool follows;
  } cases[] = {
      {"default", 0, 0, true},
      {"mapping threshold chosen", -3, 1 << 20, false},
      {"trim threshold chosen", -1, 8 << 20, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_in_child([&c] {
      ASSERT_NE(dlmalloc(1000), nullptr);  // the first request is never mapped
      if (c.param != 0) {
        ASSERT_EQ(dlmallopt(c.param, c.value), 1);
      }
      size_t mmap_before = mparams.mmap_threshold, trim_before = mparams.trim_threshold;
      void* small = dlmalloc(1500 << 10);
      void* large = dlmalloc(3 << 20);
      void* huge = dlmalloc(40 << 20);
      ASSERT_TRUE(mapped(small) && mapped(large) && mapped(huge));
      size_t large_chunk = chunk_size_of(large);
      dlfree(huge);  // above the ceiling: no change
      EXPECT_EQ(mparams.mmap_threshold, mmap_before);
      dlfree(large);
      dlfree(small);  // below the raised threshold: no change
      size_t mmap_after = c.follows ? large_chunk : mmap_before;
      size_t trim_after = c.follows ? 2 * large_chunk : trim_before;
      EXPECT_EQ(mparams.mmap_threshold, mmap_after);
      EXPECT_EQ(mparams.trim_threshold, trim_after);
      void* again = dlmalloc(3 << 20);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(mapped(again), !c.follows);
      void* still = dlmalloc(40 << 20);
      EXPECT_TRUE(mapped(still));
      dlfree(again);
      dlfree(still);
      EXPECT_EQ(mparams.mmap_threshold, mmap_after);
      EXPECT_EQ(heap_check(), "");
    });
  }
}

// A freed mapped block's size served from the segments: the figures agree with the bins
// and segments at every step, the footprint counts the mapping only while it exists, and
// the block that comes back from top is in use while held and free after.
TEST(HeapStats, StatisticsStayExactWhenAFreedMappedBlockIsReused) {
  run_in_child([] {
    ASSERT_NE(dlmalloc(1000), nullptr);
    expect_statistics_agree(0);
    void* first = dlmalloc(4 << 20);
    ASSERT_TRUE(mapped(first));
    size_t length = mapping_length(first);
    expect_statistics_agree(length);
    size_t footprint = dlmalloc_footprint();
    size_t in_use = dlmallinfo().uordblks;
    dlfree(first);
    EXPECT_EQ(dlmalloc_footprint(), footprint - length);
    EXPECT_EQ(dlmallinfo().uordblks, in_use - length);
    expect_statistics_agree(0);
    void* second = dlmalloc(4 << 20);
    ASSERT_FALSE(mapped(second));
    expect_statistics_agree(0);
    EXPECT_EQ(dlmallinfo().uordblks, in_use - length + chunk_size_of(second));
    size_t grown = dlmalloc_footprint();
    dlfree(second);
    EXPECT_EQ(dlmalloc_footprint(), grown) << "trimmed below the raised trim threshold";
    EXPECT_EQ(dlmallinfo().uordblks, in_use - length);
    expect_statistics_agree(0);
    EXPECT_EQ(heap_check(), "");
  });
}

// After the trim threshold rose with a freed mapped block of chunk size S, top keeps up to
// 2 S (5 MiB free in top stay), and a release that leaves more trims it as before. Memory
// so trimmed and then needed again raises the trim threshold to twice the top that went,
// and the same use no longer trims.
TEST(HeapStats, TrimAtTheRaisedThreshold) {
  run_in_child([] {
    ASSERT_NE(dlmalloc(1000), nullptr);
    void* raise = dlmalloc(3 << 20);
    ASSERT_TRUE(mapped(raise));
    size_t s = chunk_size_of(raise);
    dlfree(raise);
    ASSERT_EQ(mparams.trim_threshold, 2 * s);
    const size_t block = 2560 << 10;
    size_t trimmed_top = 0;
    struct {
      int count;
      bool trims;
    } rounds[] = {{2, false}, {3, true}, {3, false}};
    for (auto& round : rounds) {
      SCOPED_TRACE(round.count);
      std::vector<void*> blocks;
      for (int i = 0; i < round.count; ++i) {
        blocks.push_back(dlmalloc(block));
        ASSERT_FALSE(mapped(blocks.back()));
      }
      if (trimmed_top != 0) {
        EXPECT_EQ(mparams.trim_threshold, 2 * trimmed_top);
      }
      size_t footprint = dlmalloc_footprint();
      size_t top_before_last = 0;
      while (!blocks.empty()) {
        top_before_last = _gm_.topsize + chunk_size_of(blocks.back());
        dlfree(blocks.back());
        blocks.pop_back();
      }
      if (round.trims) {
        EXPECT_LT(dlmalloc_footprint(), footprint);
        EXPECT_LE(_gm_.topsize, kTopFootSize + mparams.granularity);
        trimmed_top = top_before_last;
      } else {
        EXPECT_EQ(dlmalloc_footprint(), footprint);
        EXPECT_GT(_gm_.topsize, size_t{4} << 20);
      }
      EXPECT_EQ(heap_check(), "");
    }
  });
}

// One heap serves every thread, where glibc gives each its arena: once the mapping threshold
// has risen, top keeps the raised trim threshold for each thread that held a cache record at
// once (the most so far, so also after the threads ended, as glibc's arenas outlive their
// threads) before a release trims it; a top above that is trimmed, and a threshold the
// program chose is kept as it stands.
TEST(HeapStats, TopKeepsTheTrimThresholdForEachThreadWithACache) {
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "trim threshold chosen" : "thresholds follow");
    run_in_child([chosen] {
      heap_test::warm_cache();
      void* raise = dlmalloc(3 << 20);
      ASSERT_TRUE(mapped(raise));
      size_t s = chunk_size_of(raise);
      dlfree(raise);
      ASSERT_EQ(mparams.trim_threshold, 2 * s);
      if (chosen) {
        ASSERT_EQ(dlmallopt(-1, (int)(2 * s)), 1);
      }
      std::atomic<int> ready{0};
      std::atomic<bool> end{false};
      std::vector<std::thread> others;
      for (int i = 0; i < 3; ++i) {
        others.emplace_back([&] {
          heap_test::warm_cache();
          ++ready;
          while (!end) std::this_thread::yield();
        });
      }
      while (ready != 3) std::this_thread::yield();
      ASSERT_EQ(_gm_.bookkeeping_blocks, 4u);
      // Blocks of 2.5 MiB, all released into top; the footprint while they were held.
      auto allocate_and_free = [](int count) {
        std::vector<void*> blocks;
        for (int i = 0; i < count; ++i) blocks.push_back(dlmalloc(2560 << 10));
        size_t footprint = dlmalloc_footprint();
        for (void* b : blocks) dlfree(b);
        cache_flush_this_thread();  // the block the thread kept goes back too
        return footprint;
      };
      struct {
        const char* name;
        int blocks;  // 2.5 MiB each; 2 s is about 6 MiB
        bool threads_ended, trims;
      } rounds[] = {
          {"10 MiB, 4 threads", 4, false, chosen},
          {"10 MiB, 3 of them ended", 4, true, chosen},
          {"30 MiB, above 4 x 2 s", 12, true, true},
      };
      for (auto& round : rounds) {
        SCOPED_TRACE(round.name);
        if (round.threads_ended && !end) {
          end = true;
          for (auto& t : others) t.join();
          ASSERT_EQ(_gm_.bookkeeping_blocks, 1u);
        }
        size_t footprint = allocate_and_free(round.blocks);
        if (round.trims) {
          EXPECT_LT(dlmalloc_footprint(), footprint - (4 << 20));
        } else {
          EXPECT_EQ(dlmalloc_footprint(), footprint);
          EXPECT_GT(_gm_.topsize, 2 * s);
        }
      }
      EXPECT_EQ(heap_check(), "");
    });
  }
}

TEST(HeapStats, TrimGivesTopBackDownToThePad) {
  run_in_child([] {
    EXPECT_EQ(dlmalloc_trim(0), 0) << "a heap without memory has nothing to give";
    size_t unit = (size_t)sysconf(_SC_PAGESIZE);
    struct {
      size_t pad;
    } cases[] = {{0}, {512 << 10}, {100}};
    for (auto& c : cases) {
      // A top of 1.5 MB, below the automatic trim, made of blocks too small to be mapped.
      void* blocks[15];
      for (auto& b : blocks) b = dlmalloc(100 << 10);
      for (void* b : blocks) dlfree(b);
      ASSERT_EQ((char*)sbrk(0), _gm_.seg.base + _gm_.seg.size) << "the break moved";
      size_t footprint = dlmalloc_footprint();
      size_t top = _gm_.topsize;
      EXPECT_EQ(dlmalloc_trim(c.pad), 1) << c.pad;
      EXPECT_EQ(dlmalloc_footprint(), footprint - (top - _gm_.topsize)) << c.pad;
      EXPECT_GT(_gm_.topsize, c.pad + kTopFootSize) << c.pad;
      EXPECT_LE(_gm_.topsize, c.pad + kTopFootSize + unit) << c.pad;
      EXPECT_EQ(dlmalloc_trim(c.pad), 0) << c.pad;
      EXPECT_EQ(heap_check(), "");
    }
    EXPECT_EQ(dlmalloc_trim(kMaxRequest), 0);
  });
}

TEST(HeapStats, UsableSizes) {
  run_in_child([] {
    void* guard = dlmalloc(1);
    void* big = dlmalloc(1 << 20);
    ASSERT_TRUE(mapped(big));
    void* freed = dlmalloc(100);
    void* guard2 = dlmalloc(1);
    dlfree(freed);  // between two blocks in use: stays a free chunk of its own
    EXPECT_EQ(dlmalloc_usable_size(freed), 0u);
    struct {
      void* p;
      size_t usable;
    } cases[] = {
        {nullptr, 0},         {guard, 24},          {dlmalloc(0), 24},
        {dlmalloc(100), 104}, {dlmalloc(233), 248}, {big, chunk_size_of(big) - 16},
    };
    for (auto& c : cases) EXPECT_EQ(dlmalloc_usable_size(c.p), c.usable) << c.p;
    EXPECT_GE(dlmalloc_usable_size(big), size_t{1} << 20);
    dlfree(guard2);
  });
}

TEST(HeapStats, ComallocCarvesAdjacentBlocksAndTheArray) {
  run_in_child([] {
    void* before = dlmalloc(16);
    size_t sizes[] = {8, 100, 3000};
    void** blocks = dlindependent_comalloc(3, sizes, nullptr);
    ASSERT_NE(blocks, nullptr);
    char* b0 = (char*)blocks[0];
    EXPECT_EQ((char*)blocks[1], b0 + 32);
    EXPECT_EQ((char*)blocks[2], b0 + 32 + 112);
    EXPECT_EQ((char*)blocks, b0 + 32 + 112 + 3008) << "the array follows the blocks";
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(dlmalloc_usable_size(blocks[i]), sizes[i]);
      heap_test::fill_pattern(blocks[i], sizes[i]);
    }
    EXPECT_GE(dlmalloc_usable_size(blocks), 3 * sizeof(void*));
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(heap_test::pattern_intact(blocks[i], blocks[i], sizes[i])) << "overlap";
    // Each one is an ordinary block, released alone in any order.
    void* b[3] = {blocks[0], blocks[1], blocks[2]};
    dlfree(blocks);
    for (void* p : {b[1], b[0], b[2]}) {
      dlfree(p);
      EXPECT_EQ(heap_check(), "");
    }
    dlfree(before);

    // With an array given, the blocks alone are carved and the array is returned.
    void* given[3] = {};
    EXPECT_EQ(dlindependent_comalloc(3, sizes, given), given);
    EXPECT_EQ((char*)given[1], (char*)given[0] + 32);
    EXPECT_EQ((char*)given[2], (char*)given[1] + 112);
    EXPECT_GE(dlmalloc_usable_size(given[2]), 3000u);
    for (void* p : given) dlfree(p);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, IndependentCallocClearsEveryBlock) {
  run_in_child([] {
    void* guard = dlmalloc(16);
    void* dirty = dlmalloc(4000);
    std::memset(dirty, 0xAB, 4000);
    void* after = dlmalloc(16);  // keeps the dirty block out of top
    dlfree(dirty);
    void* given[7];
    ASSERT_EQ(dlindependent_calloc(7, 500, given), given);
    EXPECT_EQ(given[0], dirty) << "the test wants the dirty memory reused";
    for (int i = 0; i < 7; ++i) {
      if (i > 0) {
        EXPECT_EQ((char*)given[i], (char*)given[i - 1] + 512);
      }
      const char* bytes = (const char*)given[i];
      for (size_t k = 0; k < dlmalloc_usable_size(given[i]); ++k)
        ASSERT_EQ(bytes[k], 0) << "block " << i << " byte " << k;
    }
    void** carved = dlindependent_calloc(4, 1, nullptr);
    ASSERT_NE(carved, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(*(char*)carved[i], 0);
    dlbulk_free(carved, 4);
    dlfree(carved);
    for (void* p : given) dlfree(p);
    dlfree(guard);
    dlfree(after);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, IndependentAllocationEdges) {
  run_in_child([] {
    void* given[1] = {(void*)0x1234};
    size_t one = 10;
    EXPECT_EQ(dlindependent_comalloc(0, &one, given), given);
    EXPECT_EQ(given[0], (void*)0x1234);
    void** empty = dlindependent_calloc(0, 10, nullptr);  // a minimum block
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(dlmalloc_usable_size(empty), 24u);
    dlfree(empty);

    // Totals that do not fit in a word fail like any request too large to serve.
    size_t footprint = dlmalloc_footprint();
    size_t huge_pair[] = {size_t{1} << 63, size_t{1} << 63};
    size_t too_large[] = {16, kMaxRequest};
    size_t wrap_to_small[] = {kMaxSize - 8};
    auto expect_refused = [](void** result, const char* what) {
      EXPECT_EQ(result, nullptr) << what;
      EXPECT_EQ(errno, ENOMEM) << what;
      errno = 1234;
    };
    errno = 1234;
    expect_refused(dlindependent_calloc(size_t{1} << 62, 16, given), "2^62 x 16");
    expect_refused(dlindependent_calloc(2, size_t{1} << 63, given), "2 x 2^63");
    expect_refused(dlindependent_calloc(3, kMaxRequest, given), "3 x largest");
    expect_refused(dlindependent_calloc(size_t{1} << 61, 1, nullptr), "the array");
    expect_refused(dlindependent_comalloc(size_t{1} << 62, huge_pair, nullptr), "array of 2^62");
    expect_refused(dlindependent_comalloc(2, huge_pair, given), "2^63 + 2^63");
    expect_refused(dlindependent_comalloc(2, too_large, given), "largest");
    expect_refused(dlindependent_comalloc(1, wrap_to_small, given), "wrap to small");
    EXPECT_EQ(dlmalloc_footprint(), footprint);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, LargeIndependentAllocationsAreNeverMapped) {
  run_in_child([] {
    dlfree(dlmalloc(64));  // the heap has a top: mappings are on
    void** blocks = dlindependent_calloc(8, 100000, nullptr);  // 800 KB aggregate
    ASSERT_NE(blocks, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(mapped(blocks[i]));
    EXPECT_TRUE(_gm_.mflags & kUseMmapBit) << "mappings not switched back on";
    EXPECT_TRUE(mapped(dlmalloc(1 << 20)));
    for (int i = 7; i >= 0; --i) dlfree(blocks[i]);
    dlfree(blocks);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, BulkFreeMergesNeighboursAndClearsTheArray) {
  run_in_child([] {
    void* guard = dlmalloc(16);
    void* run[4];
    for (auto& p : run) p = dlmalloc(200);  // chunks of 208, one after the other
    void* separator = dlmalloc(16);
    void* apart = dlmalloc(1000);
    void* guard2 = dlmalloc(16);
    void* big = dlmalloc(1 << 20);
    ASSERT_TRUE(mapped(big));
    size_t footprint = dlmalloc_footprint();
    size_t big_length = mapping_length(big);
    void* array[] = {run[0], run[1], run[2], nullptr, apart, big, run[3]};
    EXPECT_EQ(dlbulk_free(array, 7), 0u);
    for (void* p : array) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(dlmalloc_footprint(), footprint - big_length) << "the mapping is given back";
    // run[0..3] lie together: one free chunk of four, as run[3] came last in the array.
    heap_chunk* merged = _mem2chunk(run[0]);
    EXPECT_FALSE(_cinuse(merged));
    EXPECT_EQ(_chunksize(merged), 4 * 208u);
    EXPECT_EQ(heap_check(), "");
    EXPECT_EQ(malloc_corruption_error_count, 0);
    for (void* p : {guard, separator, guard2}) dlfree(p);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, BulkFreeOfAFreedBlockResetsTheHeap) {
  run_in_child([] {
    void* a = dlmalloc(100);
    void* b = dlmalloc(100);
    void* c = dlmalloc(100);
    void* d = dlmalloc(100);
    dlfree(b);
    void* array[] = {a, b, c, d};
    int32_t resets = malloc_corruption_error_count;
    EXPECT_EQ(dlbulk_free(array, 4), 0u);
    EXPECT_EQ(malloc_corruption_error_count, resets + 1);
    EXPECT_EQ(array[0], nullptr);
    EXPECT_EQ(array[1], nullptr);
    EXPECT_EQ(array[2], c) << "entries after the damage keep their values";
    EXPECT_EQ(array[3], d);
    std::memset(c, 1, 100);  // blocks handed out before stay usable
    void* fresh = dlmalloc(100);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, BulkFreeTrimsAtTheEnd) {
  run_in_child([] {
    void* blocks[100];
    for (auto& b : blocks) b = dlmalloc(40000);
    ASSERT_EQ((char*)sbrk(0), _gm_.seg.base + _gm_.seg.size) << "the break moved";
    size_t footprint = dlmalloc_footprint();
    dlbulk_free(blocks, 100);
    EXPECT_LT(dlmalloc_footprint(), footprint - (size_t{3} << 20));
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, PosixMemalignResults) {
  run_in_child([] {
    void* const untouched = (void*)0x5A5A;
    struct {
      size_t alignment, n;
      int result;
      size_t expected_alignment;
    } cases[] = {
        {8, 10, 0, 32},        {16, 10, 0, 16},
        {32, 10, 0, 32},       {64, 100, 0, 64},
        {4096, 1, 0, 4096},    {12, 10, 22, 0},
        {0, 10, 22, 0},        {24, 10, 22, 0},
        {4, 10, 22, 0},        {32, kMaxRequest - 31, 12, 0},
        {16, kMaxSize, 12, 0},
    };
    for (auto& c : cases) {
      void* p = untouched;
      EXPECT_EQ(dlposix_memalign(&p, c.alignment, c.n), c.result) << c.alignment << " " << c.n;
      if (c.result != 0) {
        EXPECT_EQ(p, untouched) << c.alignment;
        continue;
      }
      EXPECT_TRUE(aligned(p, c.expected_alignment)) << c.alignment << " " << p;
      EXPECT_GE(dlmalloc_usable_size(p), c.n);
      dlfree(p);
    }
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, ReallocInPlaceGrowsOnlyWhereItStands) {
  run_in_child([] {
    char* a = (char*)dlmalloc(100);
    void* b = dlmalloc(500);
    char* c = (char*)dlmalloc(100);
    char* d = (char*)dlmalloc(100);
    void* guard = dlmalloc(16);
    dlfree(b);  // a is followed by a free chunk of 512
    heap_test::fill_pattern(a, 100);
    EXPECT_EQ(dlrealloc_in_place(a, 400), a);
    EXPECT_GE(dlmalloc_usable_size(a), 400u);
    EXPECT_TRUE(heap_test::pattern_intact(a, a, 100));

    heap_test::fill_pattern(c, 100);
    size_t head = _mem2chunk(c)->head;
    EXPECT_EQ(dlrealloc_in_place(c, 300), nullptr) << "followed by a block in use";
    EXPECT_EQ(_mem2chunk(c)->head, head);
    EXPECT_TRUE(heap_test::pattern_intact(c, c, 100));

    EXPECT_EQ(dlrealloc_in_place(a, 10), a);  // shrinking always stays
    EXPECT_EQ(chunk_size_of(a), 32u);
    EXPECT_EQ(dlrealloc_in_place(nullptr, 10), nullptr);
    errno = 0;
    EXPECT_EQ(dlrealloc_in_place(d, kMaxRequest), nullptr);
    EXPECT_EQ(errno, ENOMEM);

    // A mapping is never moved and never shrunk to a small chunk.
    char* m = (char*)dlmalloc(1 << 20);
    ASSERT_TRUE(mapped(m));
    EXPECT_EQ(dlrealloc_in_place(m, 100), nullptr);
    EXPECT_TRUE(mapped(m));
    EXPECT_EQ(dlrealloc_in_place(m, (1 << 20) - 4096), m);
    EXPECT_EQ(heap_check(), "");
    for (void* p : {(void*)a, (void*)c, (void*)d, (void*)m, guard}) dlfree(p);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapStats, PageAlignedAllocation) {
  run_in_child([] {
    // dlvalloc as the heap's very first call still knows the page size.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* v = dlvalloc(100);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(aligned(v, page));
    EXPECT_GE(dlmalloc_usable_size(v), 100u);
    struct {
      size_t n, at_least;
    } cases[] = {{0, 0}, {100, page}, {page, page}, {page + 1, 2 * page}};
    for (auto& c : cases) {
      void* p = dlpvalloc(c.n);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(aligned(p, page)) << c.n;
      EXPECT_GE(dlmalloc_usable_size(p), c.at_least) << c.n;
      dlfree(p);
    }
    // A size that cannot be rounded to whole pages is refused, not wrapped to a small block.
    errno = 0;
    EXPECT_EQ(dlpvalloc(kMaxSize - 10), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(dlvalloc(kMaxSize - 10), nullptr);
    dlfree(v);
    EXPECT_EQ(heap_check(), "");
  });
}

}  // namespace
