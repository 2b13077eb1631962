// Call-stack capture: the addresses a chain of known functions leaves, with each unwinder;
// depth and skip limits; records that are empty; clones.
#include "stack_walk/stack_walk.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "elf/got_patch.h"
#include "sanitized_build.h"

namespace {

// The return addresses of chain_c, chain_b and chain_a, innermost first: into chain_b,
// into chain_a, into the test. The empty asm after each call keeps it from being a tail
// call, so that every function keeps its frame.
struct chain_returns {
  void* address[3];
};

__attribute__((noinline)) call_stack* chain_c(int32_t depth, int32_t skip, chain_returns* r) {
  r->address[0] = __builtin_return_address(0);
  call_stack* stack = walk_stack(depth, skip);
  asm volatile("" ::: "memory");
  return stack;
}

__attribute__((noinline)) call_stack* chain_b(int32_t depth, int32_t skip, chain_returns* r) {
  r->address[1] = __builtin_return_address(0);
  call_stack* stack = chain_c(depth, skip, r);
  asm volatile("" ::: "memory");
  return stack;
}

__attribute__((noinline)) call_stack* chain_a(int32_t depth, int32_t skip, chain_returns* r) {
  r->address[2] = __builtin_return_address(0);
  call_stack* stack = chain_b(depth, skip, r);
  asm volatile("" ::: "memory");
  return stack;
}

// Calls itself `levels` times, then captures; every frame returns to the same address.
__attribute__((noinline)) call_stack* recurse(int levels, int32_t depth, int32_t skip) {
  call_stack* stack = levels == 0 ? walk_stack(depth, skip) : recurse(levels - 1, depth, skip);
  asm volatile("" ::: "memory");
  return stack;
}

std::vector<void*> addresses_of(const call_stack* stack) {
  return std::vector<void*>(stack->addresses, stack->addresses + stack->count);
}

class StackWalk : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (kBacktraceIntercepted && std::string(GetParam()) == "backtrace") {
      GTEST_SKIP() << "backtrace is intercepted by the sanitizer";
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(select_unwinder(GetParam()), 0);
    const std::string messages = testing::internal::GetCapturedStderr();
    // The libunwind case must really run libunwind: it is installed wherever this runs.
    if (std::string(GetParam()) == "libunwind") {
      ASSERT_EQ(messages, "Stack capture uses libunwind\n");
    } else {
      ASSERT_EQ(messages, "");
    }
  }
  void TearDown() override { select_unwinder("backtrace"); }
};

TEST_P(StackWalk, ChainGivesItsReturnAddressesInOrder) {
  chain_returns r{};
  call_stack* stack = chain_a(3, 2, &r);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(addresses_of(stack), (std::vector<void*>{r.address[0], r.address[1], r.address[2]}));
  free_stack(stack);

  // One address less skipped: index 0 is now the return into chain_c itself.
  stack = chain_a(4, 1, &r);
  ASSERT_EQ(stack->count, 4u);
  auto inside_c =
      reinterpret_cast<uintptr_t>(stack->addresses[0]) - reinterpret_cast<uintptr_t>(&chain_c);
  EXPECT_GT(inside_c, 0u);
  EXPECT_LT(inside_c, 512u);
  EXPECT_EQ(addresses_of(stack),
            (std::vector<void*>{stack->addresses[0], r.address[0], r.address[1], r.address[2]}));
  free_stack(stack);
}

TEST_P(StackWalk, DepthAndSkipLimitWhatIsKept) {
  struct limit_case {
    int32_t depth, skip;
    uint32_t count;
  };
  // With skip s, index i of the record is the return address s - 2 + i of the chain.
  for (const limit_case& c :
       {limit_case{1, 2, 1}, limit_case{2, 2, 2}, limit_case{2, 3, 2}, limit_case{1, 4, 1}}) {
    chain_returns r{};
    call_stack* stack = chain_a(c.depth, c.skip, &r);
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->count, c.count) << c.depth << "," << c.skip;
    for (uint32_t i = 0; i < stack->count; ++i) {
      const int32_t chain_index = c.skip - 2 + static_cast<int32_t>(i);
      ASSERT_LT(chain_index, 3);
      EXPECT_EQ(stack->addresses[i], r.address[chain_index]);
    }
    free_stack(stack);
  }
}

// Whatever depth and skip say, the capture stays within its bound and nothing past the
// skipped frames yields an empty record rather than no record.
TEST_P(StackWalk, OutOfRangeArgumentsGiveEmptyOrBoundedRecords) {
  struct range_case {
    int32_t depth, skip;
  };
  for (const range_case& c :
       {range_case{0, 0}, range_case{0, 3}, range_case{-5, 3}, range_case{5, -1},
        range_case{INT32_MIN, INT32_MIN}, range_case{1, 300}, range_case{INT32_MAX, INT32_MAX}}) {
    call_stack* stack = walk_stack(c.depth, c.skip);
    ASSERT_NE(stack, nullptr) << c.depth << "," << c.skip;
    EXPECT_EQ(stack->count, 0u) << c.depth << "," << c.skip;
    EXPECT_EQ(stack->addresses, nullptr);
    free_stack(stack);
  }

  // kMaxStackDepth is served in full; beyond it the capture is clamped, not overrun.
  call_stack* deep = recurse(1000, kMaxStackDepth, 3);
  ASSERT_EQ(deep->count, static_cast<uint32_t>(kMaxStackDepth));
  void* recursion_return = deep->addresses[1];
  for (uint32_t i = 1; i < deep->count; ++i) ASSERT_EQ(deep->addresses[i], recursion_return);
  free_stack(deep);
  for (int32_t depth : {INT32_MAX, INT32_MAX - 2}) {
    deep = recurse(1000, depth, 3);
    ASSERT_GE(deep->count, static_cast<uint32_t>(kMaxStackDepth));
    EXPECT_LT(deep->count, 1000u);
    for (uint32_t i = 1; i < deep->count; ++i) ASSERT_EQ(deep->addresses[i], recursion_return);
    free_stack(deep);
  }
}

INSTANTIATE_TEST_SUITE_P(Unwinders, StackWalk, testing::Values("backtrace", "libunwind"),
                         [](const auto& info) { return std::string(info.param); });

// The same call chain, from the same call site, gives the same whole record either way.
TEST(StackWalkUnwinders, BothGiveTheSameRecord) {
  if (kBacktraceIntercepted) GTEST_SKIP() << "backtrace is intercepted by the sanitizer";
  std::vector<void*> records[2];
  const char* unwinders[2] = {"backtrace", "libunwind"};
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(select_unwinder(unwinders[i]), 0);
    testing::internal::GetCapturedStderr();
    chain_returns r{};
    call_stack* stack = chain_a(kMaxStackDepth, 0, &r);
    records[i] = addresses_of(stack);
    free_stack(stack);
  }
  select_unwinder("backtrace");
  EXPECT_GT(records[0].size(), 5u);
  EXPECT_EQ(records[0], records[1]);
}

TEST(StackWalkUnwinders, UnknownValueIsRejectedAndBacktraceStays) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(select_unwinder("frame-pointers"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUORBEL ERROR: Unknown unwinder frame-pointers. Use backtrace or libunwind File: "
            "src/stack_walk, Line 140\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(select_unwinder(nullptr), 0);
  EXPECT_EQ(select_unwinder("BackTrace"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Whether this process may give a child a private mount namespace (root, CAP_SYS_ADMIN).
bool can_hide_files() {
  const pid_t child = fork();
  if (child == 0) {
    _exit(unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
              ? 0
              : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Every copy of libunwind is hidden behind an empty file in a child's own mount namespace:
// selecting it reports the failure, and captures go on through backtrace.
TEST(StackWalkUnwinders, UnloadableLibunwindLeavesBacktrace) {
  if (dlopen("libunwind.so.8", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    GTEST_SKIP() << "libunwind was already loaded by an earlier test of this process";
  }
  if (!can_hide_files()) GTEST_SKIP() << "no private mount namespace for a child here";
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib"}) {
          for (const char* name : {"libunwind.so.8", "libunwind-x86_64.so.8"}) {
            char real[PATH_MAX];
            const std::string path = std::string(dir) + "/" + name;
            if (realpath(path.c_str(), real) == nullptr) continue;
            if (mount("/dev/null", real, nullptr, MS_BIND, nullptr) != 0) _exit(12);
          }
        }
        if (select_unwinder("libunwind") != 0) _exit(1);
        chain_returns r{};
        call_stack* stack = chain_a(3, 2, &r);
        if (stack == nullptr || stack->count != 3) _exit(2);
        // Under a sanitizer backtrace's interceptor shifts the record by one frame.
        const int shift = kBacktraceIntercepted ? 1 : 0;
        if (stack->addresses[shift] != r.address[0]) _exit(3);
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "^QUORBEL ERROR: Couldn't load libunwind, stack capture stays with backtrace, File: "
      "src/stack_walk, Line: 152\n$");
}

TEST(StackClone, CloneIsEqualAndIndependent) {
  chain_returns r{};
  call_stack* source = chain_a(3, 2, &r);
  call_stack* clone = clone_stack(source);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone->addresses, source->addresses);
  const std::vector<void*> expected = addresses_of(source);
  EXPECT_EQ(addresses_of(clone), expected);
  source->addresses[0] = nullptr;  // a change to the source does not reach the clone
  EXPECT_EQ(clone->addresses[0], expected[0]);
  free_stack(source);
  EXPECT_EQ(addresses_of(clone), expected);  // read after the source is gone (asan checks)
  call_stack* second = clone_stack(clone);
  free_stack(clone);
  EXPECT_EQ(addresses_of(second), expected);
  free_stack(second);

  call_stack* empty = walk_stack(1, 500);
  ASSERT_EQ(empty->count, 0u);
  call_stack* empty_clone = clone_stack(empty);
  ASSERT_NE(empty_clone, nullptr);
  EXPECT_EQ(empty_clone->count, 0u);
  free_stack(empty);
  free_stack(empty_clone);
}

// Records reserved for depth 8, captured with libunwind (which asan builds can use too: a
// sanitizer intercepts backtrace). The reserve stays on for the rest of the test's process.
class StackRecordReserve : public testing::Test {
 protected:
  void SetUp() override {
    if (kThreadSanitized) GTEST_SKIP() << "a thread that captured with libunwind cannot end here";
    testing::internal::CaptureStderr();
    ASSERT_EQ(select_unwinder("libunwind"), 0);
    testing::internal::GetCapturedStderr();
    reserve_stack_records(8);
    before = dlmallinfo().uordblks;
  }
  void TearDown() override { select_unwinder("backtrace"); }
  size_t before = 0;  // private-heap bytes in use before the test's threads ran
};

// A thread's captures are whole records of the usual form, a capture deeper than the
// reserve's blocks still works, and a thread that ends hands its reserve back to the heap.
TEST_F(StackRecordReserve, CapturesUseItAndEndingThreadsHandItBack) {
  int failures = 0;
  size_t held_while_running = 0;
  std::thread thread([&] {
    chain_returns r{};
    for (int i = 0; i < 40; ++i) {
      call_stack* stack = chain_a(i % 2 == 0 ? 8 : 20, 2, &r);  // 20: beyond the blocks
      if (stack == nullptr || stack->addresses != reinterpret_cast<void**>(stack + 1) ||
          stack->addresses[0] != r.address[0] || stack->addresses[2] != r.address[2]) {
        ++failures;
      }
      call_stack* clone = clone_stack(stack);
      if (clone == nullptr || addresses_of(clone) != addresses_of(stack)) ++failures;
      free_stack(stack);
      if (clone != nullptr) free_stack(clone);
    }
    held_while_running = dlmallinfo().uordblks;
  });
  thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(held_while_running, before) << "the thread kept no reserve";
  EXPECT_EQ(dlmallinfo().uordblks, before) << "the ended thread's reserve was not handed back";
}

// The record of a new thread's first capture (released again): a thread whose reserve is
// empty takes the published records first.
void* first_capture_on_a_new_thread() {
  void* first = nullptr;
  std::thread([&] {
    call_stack* stack = walk_stack(8, 0);
    first = stack;
    free_stack(stack);
  }).join();
  return first;
}

// Records handed to recycle_stack reach the next capturing thread whose reserve has run
// dry, without the heap; records that cannot be used again are refused; and a thread that
// ends hands back the recycled records it still holds.
TEST_F(StackRecordReserve, RecycledRecordsReachTheNextThreadThatRunsDry) {
  std::vector<call_stack*> done;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) done.push_back(walk_stack(8, 0));
  }).join();
  std::set<void*> recycled;
  for (call_stack* stack : done) {
    ASSERT_TRUE(recycle_stack(stack));
    recycled.insert(stack);
  }
  // An array of its own, or a block too small for the reserve's depth: not reusable.
  call_stack* apart = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  apart->count = 1;
  apart->addresses = static_cast<void**>(dlmalloc(sizeof(void*)));
  EXPECT_FALSE(recycle_stack(apart));
  free_stack(apart);
  call_stack* small = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  small->count = 0;
  small->addresses = nullptr;
  EXPECT_FALSE(recycle_stack(small));
  free_stack(small);
  publish_recycled_stacks();

  void* first = first_capture_on_a_new_thread();
  EXPECT_EQ(recycled.count(first), 1u) << "the dry reserve took the published records";
  EXPECT_EQ(dlmallinfo().uordblks, before) << "records were lost on the way";
}

// A thread goes on capturing after its reserve has been handed back: in the destructor of a
// newer key, and in glibc's own clean-up after every destructor. Those captures take their
// records from the heap: no reserve is registered again (nothing would hand it back), and
// the published records stay for the next thread that runs dry.
call_stack* _late_capture = nullptr;

TEST_F(StackRecordReserve, CapturesAfterTheHandBackTakeNoReserve) {
  pthread_key_t late;  // newer than the reserve's key: its destructor runs after that one
  ASSERT_EQ(pthread_key_create(&late, [](void*) { _late_capture = walk_stack(8, 0); }), 0);
  std::vector<call_stack*> done;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) done.push_back(walk_stack(8, 0));
  }).join();
  std::set<void*> recycled(done.begin(), done.end());
  std::thread([&] {
    free_stack(walk_stack(8, 0));  // this thread's reserve, with fresh blocks
    for (call_stack* stack : done) recycle_stack(stack);
    publish_recycled_stacks();
    pthread_setspecific(late, &late);
  }).join();
  pthread_key_delete(late);
  ASSERT_NE(_late_capture, nullptr);
  EXPECT_EQ(recycled.count(_late_capture), 0u) << "the ended thread took the published records";
  free_stack(_late_capture);

  void* first = first_capture_on_a_new_thread();
  EXPECT_EQ(recycled.count(first), 1u) << "the published records were lost";
  EXPECT_EQ(dlmallinfo().uordblks, before) << "an ended thread kept memory";
}

// Two callers of one capture site with the same frame shape: called from the same place,
// both have the capture run at the same stack address, and only the return address into
// the caller tells the two stacks apart.
__attribute__((noinline)) call_stack* capture_site(void** return_address) {
  *return_address = __builtin_return_address(0);
  call_stack* stack = walk_stack(4, 2);
  asm volatile("" ::: "memory");
  return stack;
}
__attribute__((noinline)) call_stack* via_a(void** return_address) {
  call_stack* stack = capture_site(return_address);
  asm volatile("" ::: "memory");
  return stack;
}
__attribute__((noinline)) call_stack* via_b(void** return_address) {
  call_stack* stack = capture_site(return_address);
  asm volatile("nop" ::: "memory");
  return stack;
}

// Repeated captures come from the thread's kept walks, and a walk kept for one caller is
// never given for the other, whatever the order of the calls.
TEST(StackWalkKeptWalks, RepeatedCapturesGiveTheStackOfTheirCaller) {
  if (kThreadSanitized) GTEST_SKIP() << "a thread that captured with libunwind cannot end here";
  testing::internal::CaptureStderr();
  ASSERT_EQ(select_unwinder("libunwind"), 0);
  testing::internal::GetCapturedStderr();
  reserve_stack_records(8);
  const char* order = "aaaabbbbababbaab";
  std::thread([order] {
    call_stack* (*const callers[2])(void**) = {&via_a, &via_b};
    std::vector<void*> first[2];
    for (const char* c = order; *c != 0; ++c) {
      const int which = *c - 'a';
      void* return_address = nullptr;
      call_stack* stack = callers[which](&return_address);
      ASSERT_NE(stack, nullptr);
      ASSERT_GE(stack->count, 2u);
      EXPECT_EQ(stack->addresses[0], return_address) << "call " << c - order;
      if (first[which].empty()) first[which] = addresses_of(stack);
      EXPECT_EQ(addresses_of(stack), first[which]) << "call " << c - order;
      free_stack(stack);
      if (c - order == 3) {
        EXPECT_EQ(stack_walk_kept_walks(), 1u) << "the second call keeps it";
      }
    }
    EXPECT_NE(first[0], first[1]);
  }).join();
  select_unwinder("backtrace");
}

// Captured only by the test below, so that libunwind meets its return address for the
// first time there: that is when it looks the address up among the loaded objects.
__attribute__((noinline)) call_stack* fresh_capture_site(void** return_address) {
  *return_address = __builtin_return_address(0);
  call_stack* stack = walk_stack(4, 2);
  asm volatile("" ::: "memory");
  return stack;
}

volatile sig_atomic_t mask_calls = 0;
void count_mask_call(int) {
  mask_calls = mask_calls + 1;
}

// Every rt_sigprocmask system call of the process raises SIGSYS instead, which counts it.
bool trap_mask_calls() {
  struct sigaction action = {};
  action.sa_handler = &count_mask_call;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigprocmask, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a child: 0 when a libunwind capture of an address it has never met makes no
// signal-mask system call (it would make two around its look among the loaded objects)
// and gives the right record, while the process's own calls still reach the kernel.
int capture_with_mask_calls_trapped() {
  if (select_unwinder("libunwind") != 0) return 1;
  if (!trap_mask_calls()) return 2;
  void* return_address = nullptr;
  call_stack* stack = fresh_capture_site(&return_address);
  if (mask_calls != 0) return 3;
  if (stack == nullptr || stack->count == 0 || stack->addresses[0] != return_address) return 4;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return mask_calls == 1 ? 0 : 5;
}

TEST(StackWalkSignalMasks, LibunwindCapturesLeaveTheMaskAlone) {
  if (kThreadSanitized) GTEST_SKIP() << "the thread sanitizer defers signals";
  EXPECT_EXIT(_exit(capture_with_mask_calls_trapped()), testing::ExitedWithCode(0),
              "Stack capture uses libunwind");
  EXPECT_FALSE(got_patch_symbol(1, "sigprocmask", nullptr));  // no object is loaded there
}

}  // namespace
