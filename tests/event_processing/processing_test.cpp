// The processing thread's account of memory, without hooks and without the thread: events
// go through the producers into the ring and are handled one by one with _process_event,
// or straight into _record_allocation and _record_free. Addresses below 0x10000 are never
// mapped, so dladdr leaves them unresolved and symbolisation stays cheap and predictable.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/aht_avl.h"
#include "heap/heap.h"
#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

constexpr uintptr_t A = 0x1a00, B = 0x1b00, C = 0x1c00;
char block_p, block_q, block_r;  // block addresses (never dereferenced)
void* const P = &block_p;
void* const Q = &block_q;
void* const R = &block_r;

class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_tables();
    ring(64);
  }
  // A ring of the given size with no consumer but the test.
  static void ring(int32_t size) {
    ASSERT_TRUE(_configure_rings(size));
    _buffer_size = size;
    uint32_t maximum, discarded;
    _take_ring_counters(&maximum, &discarded);
  }
  // Handles every posted event, as the processing thread would.
  static void drain() {
    memory_event event;
    while (_try_take_event(&event)) _process_event(&event);
  }
};

TEST_F(ProcessingTest, FreeIsCreditedToTheAllocatingStack) {
  malloc_occurred(P, 1999993, make_stack({A, 0x2000}));
  memalign_occurred(Q, 4096, 7001, make_stack({A, 0x2000}));
  free_occurred(P, make_stack({B}));
  drain();

  caller_record* a = find_caller(ALLOCATOR, {A, 0x2000});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(counters_of(a), (counters{1999993 + 7001, 2, 1999993, 1}));
  EXPECT_EQ(a->type, ALLOCATOR);
  for (int type = 0; type < kCallerTypeCount; type++) {
    EXPECT_EQ(callers_of_type(type), type == ALLOCATOR ? 1 : 0) << type;
  }
  // Q is still live, P is gone.
  EXPECT_EQ(table_size(_shards[0].allocations), 1);
  EXPECT_EQ(owner_of(_shards[0].allocations, Q), a);
}

TEST_F(ProcessingTest, ReallocOfTrackedBlockMovesItToTheReallocatingStack) {
  for (bool same_address : {false, true}) {
    SCOPED_TRACE(same_address);
    fresh_tables();
    void* moved = same_address ? P : Q;
    malloc_occurred(P, 100, make_stack({A}));
    realloc_occurred(P, moved, 300, make_stack({B}));
    free_occurred(moved, make_stack({C}));
    stderr_capture err;
    drain();
    EXPECT_EQ(err.text(), "");

    EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{100, 1, 100, 1}));
    // The new block belonged to B's record: C's free is credited there.
    EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {B})), (counters{300, 1, 300, 1}));
    EXPECT_EQ(find_caller(ALLOCATOR, {C}), nullptr);
    EXPECT_EQ(callers_of_type(UNMATCHED_REALLOCER), 0);
    EXPECT_EQ(table_size(_shards[0].allocations), 0);
  }
}

// The message comes once per UNMATCHED_REALLOCER record, when it is made; the record counts
// every realloc.
TEST_F(ProcessingTest, ReallocOfUntrackedBlockIsCountedAndStillRecordsTheNewBlock) {
  realloc_occurred(P, Q, 64, make_stack({A}));
  realloc_occurred(R, Q, 65, make_stack({A}));  // R untracked too; Q's record replaced
  realloc_occurred(P, R, 66, make_stack({A}));
  realloc_occurred(Q, P, 67, make_stack({B}));  // Q was tracked: matched
  realloc_occurred(Q, Q, 68, make_stack({B}));  // Q is no longer live: unmatched again
  stderr_capture err;
  drain();
  EXPECT_EQ(err.text(), "Unmatched realloc processed\nUnmatched realloc processed\n");

  caller_record* unmatched = find_caller(UNMATCHED_REALLOCER, {A});
  ASSERT_NE(unmatched, nullptr);
  EXPECT_EQ(unmatched->total_allocated, 3u);
  EXPECT_EQ(find_caller(UNMATCHED_REALLOCER, {B})->total_allocated, 1u);
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{195, 3, 65, 1}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {B})), (counters{135, 2, 0, 0}));
  EXPECT_EQ(table_size(_shards[0].allocations), 3);
}

TEST_F(ProcessingTest, NullFreesAndNullReallocsRecordNothing) {
  free_occurred(nullptr, make_stack({A}));
  jni_free_occurred(nullptr);  // not configured: not even posted
  realloc_occurred(nullptr, P, 10, make_stack({B}));
  _record_free(nullptr, nullptr, 0, 1);
  stderr_capture err;
  drain();
  EXPECT_EQ(err.text(), "");
  for (int type = 0; type < kCallerTypeCount; type++) {
    EXPECT_EQ(callers_of_type(type), type == ALLOCATOR ? 1 : 0) << type;
  }
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {B})), (counters{10, 1, 0, 0}));
}

TEST_F(ProcessingTest, JniAndPlainBlocksAreKeptApart) {
  call_stack* stack = make_stack({A});
  _record_allocation(P, 11, stack, 1);  // JNI block freed by plain free
  _record_free(P, stack, 0, 0);
  _record_allocation(Q, 22, stack, 0);  // plain block freed by a JNI free
  _record_free(Q, stack, 0, 1);

  EXPECT_EQ(counters_of(find_caller(JNI_ALLOCATOR, {A})), (counters{11, 1, 0, 0}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{22, 1, 0, 0}));
  EXPECT_EQ(find_caller(UNMATCHED_FREER, {A})->total_allocated, 1u);
  EXPECT_EQ(find_caller(UNMATCHED_JNI_FREER, {A})->total_allocated, 1u);
  // Both blocks stay in their own tables and are matched there later.
  _record_free(P, stack, 0, 1);
  _record_free(Q, stack, 0, 0);
  EXPECT_EQ(counters_of(find_caller(JNI_ALLOCATOR, {A})), (counters{11, 1, 11, 1}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{22, 1, 22, 1}));
  EXPECT_EQ(table_size(_shards[0].allocations) + table_size(_shards[0].jni_allocations), 0);
  // Four records of one stack in four tables, all distinct.
  EXPECT_NE(find_caller(ALLOCATOR, {A}), find_caller(UNMATCHED_FREER, {A}));
  free_stack(stack);
}

TEST_F(ProcessingTest, SecondFreeOfABlockIsUnmatched) {
  call_stack* stack = make_stack({A});
  _record_allocation(P, 5, stack, 0);
  _record_free(P, stack, 0, 0);
  _record_free(P, stack, 0, 0);
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{5, 1, 5, 1}));
  EXPECT_EQ(find_caller(UNMATCHED_FREER, {A})->total_allocated, 1u);
  free_stack(stack);
}

TEST_F(ProcessingTest, ReallocatedAddressWhoseFreeWasLostTakesTheNewOwner) {
  call_stack* first = make_stack({A});
  call_stack* second = make_stack({B});
  _record_allocation(P, 10, first, 0);
  _record_allocation(P, 20, second, 0);  // the free of the first block was never seen
  EXPECT_EQ(table_size(_shards[0].allocations), 1);
  _record_free(P, first, 0, 0);
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{10, 1, 0, 0}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {B})), (counters{20, 1, 20, 1}));
  free_stack(first);
  free_stack(second);
}

TEST_F(ProcessingTest, StackKeysFollowCountThenAddresses) {
  call_stack* empty = make_stack({});
  call_stack* also_empty = make_stack({});
  _record_allocation(P, 1, empty, 0);
  _record_allocation(Q, 2, also_empty, 0);
  caller_record* shared = find_caller(ALLOCATOR, {});
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(counters_of(shared), (counters{3, 2, 0, 0}));
  EXPECT_EQ(shared->stack->count, 0u);
  EXPECT_NE(shared->stack, empty);  // the record keeps its own copy

  // Same addresses, different counts: different records.
  call_stack* short_stack = make_stack({A, B});
  call_stack* long_stack = make_stack({A, B, C});
  _record_allocation(R, 4, short_stack, 0);
  _record_free(R, long_stack, 0, 0);
  _record_allocation(R, 8, long_stack, 0);
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A, B})), (counters{4, 1, 4, 1}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A, B, C})), (counters{8, 1, 0, 0}));
  EXPECT_EQ(callers_of_type(ALLOCATOR), 3);
  for (call_stack* s : {empty, also_empty, short_stack, long_stack}) free_stack(s);
}

TEST(StackCompare, OrdersByCountThenFromTheOutermostAddress) {
  struct {
    std::initializer_list<uintptr_t> a, b;
    int expected;
  } cases[] = {
      {{}, {}, 0},          {{}, {1}, -1},
      {{5, 5}, {9}, 1},     {{1, 2}, {1, 2}, 0},
      {{9, 1}, {1, 2}, -1},  // outermost address decides first
      {{1, 2}, {9, 2}, -1}, {{0xffffffffffffff00u, 2}, {1, 2}, 1},  // unsigned
  };
  for (auto& c : cases) {
    call_stack* a = make_stack(c.a);
    call_stack* b = make_stack(c.b);
    EXPECT_EQ(_stack_compare_function(a, b), c.expected);
    EXPECT_EQ(_stack_compare_function(b, a), -c.expected);
    free_stack(a);
    free_stack(b);
  }
  EXPECT_EQ(_pointer_compare_function(reinterpret_cast<void*>(~uintptr_t{0}), P), 1);
  EXPECT_EQ(_pointer_compare_function(nullptr, P), -1);
  EXPECT_EQ(_pointer_compare_function(P, P), 0);
}

// Not inlined, not exported: dladdr finds the executable but no symbol for it.
__attribute__((noinline)) int local_function(int x) {
  return x * 3 + 1;
}

TEST_F(ProcessingTest, FramesAreSymbolisedOnceAndSharedByRecords) {
  uintptr_t in_libc_1 = reinterpret_cast<uintptr_t>(&getenv) + 4;
  uintptr_t in_libc_2 = reinterpret_cast<uintptr_t>(static_cast<div_t (*)(int, int)>(&div)) + 8;
  uintptr_t in_executable = reinterpret_cast<uintptr_t>(&local_function) + 2;
  uintptr_t unmapped = 0x1234;
  call_stack* stack = make_stack({in_libc_1, unmapped, in_executable, in_libc_2});
  _record_allocation(P, 1, stack, 0);
  _record_free(Q, stack, 0, 0);  // same stack, other table: another record, same libraries

  caller_record* record = find_caller(ALLOCATOR, {in_libc_1, unmapped, in_executable, in_libc_2});
  ASSERT_NE(record, nullptr);
  const frame_info* const* f = record->frames;

  Dl_info libc;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(in_libc_1), &libc), 0);
  EXPECT_STREQ(f[0]->library->name, libc.dli_fname);
  EXPECT_EQ(f[0]->library->base, libc.dli_fbase);
  ASSERT_NE(libc.dli_sname, nullptr);
  EXPECT_STREQ(f[0]->symbol, libc.dli_sname);
  EXPECT_EQ(f[0]->offset, in_libc_1 - reinterpret_cast<uintptr_t>(libc.dli_saddr));
  EXPECT_EQ(f[3]->library, f[0]->library);  // one record per object
  EXPECT_EQ(f[3]->offset, 8u);

  EXPECT_EQ(f[1]->library, &_unknown_library);
  EXPECT_STREQ(f[1]->library->name, "*Unknown*");
  EXPECT_EQ(f[1]->library->base, nullptr);
  EXPECT_STREQ(f[1]->symbol, "*Unknown*");
  EXPECT_EQ(f[1]->offset, 0u);

  Dl_info executable;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(in_executable), &executable), 0);
  ASSERT_EQ(executable.dli_sname, nullptr);
  EXPECT_STREQ(f[2]->library->name, executable.dli_fname);
  EXPECT_STREQ(f[2]->symbol, "*Unknown*");
  EXPECT_EQ(f[2]->offset, in_executable - reinterpret_cast<uintptr_t>(executable.dli_saddr));

  caller_record* freer =
      find_caller(UNMATCHED_FREER, {in_libc_1, unmapped, in_executable, in_libc_2});
  ASSERT_NE(freer, nullptr);
  // The same addresses: the same entries, made once.
  for (int i = 0; i < 4; i++) EXPECT_EQ(freer->frames[i], f[i]) << i;
  EXPECT_EQ(table_size(_library_table), 2);
  free_stack(stack);
}

TEST_F(ProcessingTest, EveryEventTypeReachesItsTable) {
  heap_mark_this_process();
  event_processing_configured.store(1);
  _stack_depth = 4;
  malloc_occurred(P, 1, make_stack({A}));
  memalign_occurred(Q, 64, 2, make_stack({A}));
  jni_alloc_occurred(R, 3);
  jni_free_occurred(R);
  jni_free_occurred(R);  // unmatched JNI free
  realloc_occurred(P, P, 4, make_stack({B}));
  free_occurred(Q, make_stack({C}));
  event_processing_configured.store(0);
  stderr_capture err;
  drain();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{3, 2, 3, 2}));
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {B})), (counters{4, 1, 0, 0}));
  ASSERT_EQ(callers_of_type(JNI_ALLOCATOR), 1);
  caller_record* jni = any_caller(JNI_ALLOCATOR);
  EXPECT_EQ(counters_of(jni), (counters{3, 1, 3, 1}));
  EXPECT_EQ(callers_of_type(UNMATCHED_JNI_FREER), 1);
  EXPECT_EQ(callers_of_type(UNMATCHED_FREER), 0);
  EXPECT_EQ(table_size(_shards[0].allocations), 1);
}

TEST_F(ProcessingTest, UnknownEventTypeIsReportedAndSkipped) {
  memory_event event{};
  event.type = 9;
  stderr_capture err;
  _process_event(&event);
  EXPECT_EQ(err.text(), "QUORBEL ERROR: Unknown type=9 File: src/event_processing, Line 961\n");
}

// With a late trigger, blocks freed before tracing began are expected: no trace at all.
TEST_F(ProcessingTest, LateTriggerSilencesUnmatchedFreesAndReallocs) {
  // Made and removed here: the file stays while the child runs, so its polling thread (which
  // may first look only as the child ends) says nothing more.
  char path[] = "/tmp/quorbel-trigger-XXXXXX";
  close(mkstemp(path));
  EXPECT_EXIT(
      {
        setenv("PROFILER_TRIGGER_FILE", path, 1);
        if (configure_triggering() != 0 || !was_triggered_late()) _exit(2);
        call_stack* stack = make_stack({A});
        fprintf(stderr, "--\n");
        _record_free(P, stack, 0, 0);
        _record_free(P, stack, 1, 0);
        _record_free(P, stack, 0, 1);
        _record_allocation(Q, 7, stack, 0);
        _record_free(Q, stack, 0, 0);  // known blocks still match
        int unmatched = 0;
        for (int type = UNMATCHED_FREER; type < kCallerTypeCount; type++) {
          unmatched += callers_of_type(type);
        }
        caller_record* a = find_caller(ALLOCATOR, {A});
        _exit(unmatched == 0 && a->number_of_frees == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "--\n$");
  unlink(path);
}

// A record is found by its type as well as its stack, so a lookup never meets a record of
// another type; the one inconsistency left is a block whose owner is of the other family.
TEST_F(ProcessingTest, InconsistentTablesEndTheProcess) {
  // A JNI block whose owner is a plain allocator.
  call_stack* other = make_stack({B});
  _record_allocation(Q, 1, other, 0);
  uint64_t size;
  uint32_t owner, displaced;
  ASSERT_TRUE(block_table_remove(_shards[0].allocations, Q, &size, &owner));
  ASSERT_TRUE(block_table_insert(_shards[0].jni_allocations, Q, size, owner, &displaced, &size));
  EXPECT_DEATH(_record_free(Q, other, 0, 1), "");
  free_stack(other);
}

}  // namespace

namespace {
long record_requests = 0;
void* counted_allocate(size_t bytes) {
  ++record_requests;
  return dlmalloc(bytes);
}
}  // namespace

// On the processing thread, stacks come back for reuse rather than going to the heap, and
// the stack blocks it sets aside are all back in the heap once
// it would sleep: a steady churn costs no record requests and leaves the heap as it was.
TEST_F(ProcessingTest, OnTheProcessingThreadRecordsAreReusedAndStacksAllReturn) {
  become_processing_thread(&_shards[0]);
  set_event_processing_memory_for_testing(counted_allocate, dlfree);
  auto churn = [](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      malloc_occurred(P, 64, walk_stack(5, 0));
      malloc_occurred(Q, 128, make_stack({A}));
      free_occurred(P, walk_stack(5, 0));
      free_occurred(Q, make_stack({B}));
      drain();
    }
    release_set_aside_blocks();
  };
  long requests = 0;
  size_t in_use = 0;
  // This thread's heap cache is made after its first few calls, and its record counts as in
  // use: made here, it is in both measures.
  for (int i = 0; i < 64; ++i) dlfree(dlmalloc(32));
  // One call site, so that walk_stack sees the same stack in both passes: the first makes
  // the caller records and fills the pools, the second must need nothing new.
  for (int rounds : {1, 200}) {
    churn(rounds);
    if (rounds == 1) {
      requests = record_requests;
      in_use = dlmallinfo().uordblks;
    }
  }
  EXPECT_EQ(record_requests, requests);
  EXPECT_EQ(dlmallinfo().uordblks, in_use);
  EXPECT_EQ(table_size(_shards[0].allocations), 0);
  EXPECT_EQ(counters_of(find_caller(ALLOCATOR, {A})), (counters{128 * 201, 201, 128 * 201, 201}));

  set_event_processing_memory_for_testing(nullptr, nullptr);  // empties the pools
  become_processing_thread(nullptr);
  set_aht_avl_memory(nullptr, nullptr);
}
