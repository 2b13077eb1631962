// The heap's system memory: the break as first source, direct mappings and their release,
// trimming by whole granularity units, a break moved by someone else, the footprint limit,
// and the reset after detected corruption. Each case changes the process's heap in ways
// the others must not see, so each runs in a child process of its own, starting from a heap
// that holds no memory.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "heap/heap_support.h"
#include "sanitized_build.h"

using heap_test::heap_check;
using heap_test::run_in_child;

namespace {

using heap_test::forget_heap;

TEST(HeapSystem, FirstRequestComesFromTheBreakThenLargeOnesAreMapped) {
  run_in_child([] {
    forget_heap();
    char* brk_before = (char*)sbrk(0);
    // Above the mapping threshold, yet the first request of a heap is never mapped.
    char* first = (char*)dlmalloc(1 << 20);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(_is_mmapped(_mem2chunk(first)));
    EXPECT_GE(first, brk_before);
    EXPECT_LE(first + (1 << 20), (char*)sbrk(0));
    EXPECT_EQ(_gm_.seg.sflags & kSegmentMmapped, 0u);
    EXPECT_EQ(heap_check(), "");

    size_t footprint = dlmalloc_footprint();
    void* mapped = dlmalloc(300 * 1024);
    ASSERT_NE(mapped, nullptr);
    heap_chunk* c = _mem2chunk(mapped);
    EXPECT_TRUE(_is_mmapped(c));
    size_t length = _page_align(_request2size(300 * 1024) + 63);
    EXPECT_EQ(dlmalloc_footprint(), footprint + length);
    EXPECT_EQ(_chunksize(c) + c->prev_foot + kMmapFootPad, length);
    EXPECT_EQ(_chunk_plus(c, _chunksize(c))->head, kFencepostHead);
    std::memset(mapped, 7, 300 * 1024);
    dlfree(mapped);
    EXPECT_EQ(dlmalloc_footprint(), footprint);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapSystem, TrimmingLowersTheBreakByWholeUnits) {
  run_in_child([] {
    forget_heap();
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(dlmalloc(20000));  // 4 MB, not mapped
    size_t footprint = dlmalloc_footprint();
    char* end = _gm_.seg.base + _gm_.seg.size;
    ASSERT_EQ((char*)sbrk(0), end) << "nothing else may move the break here";
    // Free from the top down until a release lowers the break: at that moment top holds
    // more than the reserve and at most one unit more.
    size_t unit = mparams.granularity;
    size_t top_after_trim = 0, released = 0;
    while (!blocks.empty() && released == 0) {
      dlfree(blocks.back());
      blocks.pop_back();
      released = footprint - dlmalloc_footprint();
      top_after_trim = _gm_.topsize;
    }
    ASSERT_NE(released, 0u);
    EXPECT_GT(top_after_trim, kTopFootSize);
    EXPECT_LE(top_after_trim, kTopFootSize + unit);
    EXPECT_GT(released, 2u << 20);
    EXPECT_EQ(released % unit, 0u);
    for (void* b : blocks) dlfree(b);
    EXPECT_EQ((char*)sbrk(0), _gm_.seg.base + _gm_.seg.size);
    EXPECT_EQ(heap_check(), "");
    void* again = dlmalloc(100000);  // the heap grows again from the lowered break
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapSystem, ForeignBreakMoverMakesANewSegment) {
  run_in_child([] {
    forget_heap();
    void* a = dlmalloc(1000);
    heap_segment old = _gm_.seg;
    char* old_end = old.base + old.size;
    ASSERT_EQ((char*)sbrk(0), old_end);
    ASSERT_NE(sbrk(12345), (void*)-1);  // someone else takes the break
    void* b = dlmalloc(100000);         // more than top holds
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap_check(), "");
    // The new region is the newest segment; the record of the old one sits at the end of
    // the old top, followed by fenceposts up to the old end.
    ASSERT_NE(_gm_.seg.next, nullptr);
    EXPECT_GE(_gm_.seg.base, old_end + 12345);
    heap_segment* record = _gm_.seg.next;
    EXPECT_EQ(record->base, old.base);
    EXPECT_EQ(record->size, old.size);
    EXPECT_LT((char*)record, old_end);
    EXPECT_GE((char*)record, old_end - 96);
    heap_chunk* record_chunk = _mem2chunk(record);
    EXPECT_EQ(record_chunk->head & ~kPinuse, kSegmentRecordChunk | kCinuse);
    for (char* w = (char*)record_chunk + kSegmentRecordChunk + kWord; w < old_end; w += kWord)
      EXPECT_EQ(*(size_t*)w, kFencepostHead);
    // Blocks of both segments are released as usual.
    dlfree(a);
    dlfree(b);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapSystem, FootprintLimitRefusesWithEnomem) {
  run_in_child([] {
    forget_heap();
    void* a = dlmalloc(1000);
    ASSERT_NE(a, nullptr);
    _gm_.footprint_limit = _gm_.footprint;  // no further system memory
    errno = 1234;
    EXPECT_EQ(dlmalloc(100000), nullptr);  // from the break
    EXPECT_EQ(errno, ENOMEM);
    errno = 1234;
    EXPECT_EQ(dlmalloc(1 << 20), nullptr);  // as a mapping
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(dlmalloc(100), nullptr);  // top still serves
    _gm_.footprint_limit = 0;
    EXPECT_NE(dlmalloc(100000), nullptr);
    EXPECT_EQ(heap_check(), "");
  });
}

// From now on munmap and mremap fail with ENOMEM on this thread.
bool refuse_unmapping() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mremap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A release that gives memory back keeps errno, also when the kernel refuses: a mapped
// chunk whose munmap fails, and a trim of a mapped segment whose mremap and munmap fail.
// The memory then stays with the heap, counted.
TEST(HeapSystem, ReleasesKeepErrnoWhenTheKernelRefuses) {
  if (kThreadSanitized) GTEST_SKIP() << "the thread sanitizer stops at a refused munmap";
  run_in_child([] {
    forget_heap();
    void* guard = dlmalloc(100);
    _gm_.mflags |= kNoncontiguousBit;  // new segments are mappings
    dlmallopt(-3, 64 << 20);           // M_MMAP_THRESHOLD: large blocks come from top
    void* big = dlmalloc(6 << 20);
    ASSERT_NE(big, nullptr);
    size_t footprint = dlmalloc_footprint();
    dlfree(big);  // into top, which is trimmed
    ASSERT_LT(dlmalloc_footprint(), footprint) << "the trim gave nothing back";

    big = dlmalloc(6 << 20);
    dlmallopt(-3, 256 * 1024);
    void* mapped = dlmalloc(1 << 20);
    ASSERT_TRUE(_is_mmapped(_mem2chunk(mapped)));
    footprint = dlmalloc_footprint();
    ASSERT_TRUE(refuse_unmapping());
    for (void* block : {big, mapped}) {
      errno = 4321;
      dlfree(block);
      EXPECT_EQ(errno, 4321) << (block == big ? "trim" : "mapped chunk");
    }
    EXPECT_EQ(dlmalloc_footprint(), footprint);
    dlfree(guard);
    EXPECT_EQ(heap_check(), "");
  });
}

TEST(HeapSystem, DamagedFreeListResetsTheHeap) {
  run_in_child([] {
    forget_heap();
    int32_t resets = malloc_corruption_error_count;
    void* blocks[4];
    for (auto& b : blocks) b = dlmalloc(40);  // chunks of 48 between guards
    void* keep = dlmalloc(40);
    std::memset(keep, 0x3C, 40);
    size_t footprint = dlmalloc_footprint();
    dlfree(blocks[0]);
    dlfree(blocks[2]);
    _mem2chunk(blocks[2])->fd = nullptr;  // the most recently freed chunk of its size
    void* p = dlmalloc(40);
    EXPECT_EQ(malloc_corruption_error_count, resets + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap_check(), "");
    // Later requests succeed from fresh memory; nothing went back to the system.
    EXPECT_GE(dlmalloc_footprint(), footprint);
    std::vector<void*> later;
    for (int i = 0; i < 100; ++i) later.push_back(dlmalloc(i * 37));
    for (void* q : later) ASSERT_NE(q, nullptr);
    // Blocks of the forgotten heap stay usable, and handing them back changes nothing.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(((unsigned char*)keep)[i], 0x3C);
    EXPECT_TRUE(heap_owns(keep));
    dlfree(keep);
    dlfree(blocks[1]);
    void* moved = dlrealloc(blocks[3], 400);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, blocks[3]);
    for (void* q : later) dlfree(q);
    dlfree(moved);
    EXPECT_EQ(malloc_corruption_error_count, resets + 1);
    EXPECT_EQ(heap_check(), "");
  });
}

}  // namespace
