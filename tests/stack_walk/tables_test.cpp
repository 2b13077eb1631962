// Walks from the unwinding tables give libunwind's addresses, frame for frame: through the
// program's and the C library's code, on other threads, through a frame-pointer chain in
// code outside every object; and give up (never guess) on stacks they cannot bound.
#include "stack_walk/tables.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sanitized_build.h"

namespace {

using backtrace_function = int (*)(void**, int);

backtrace_function libunwind_backtrace() {
  static backtrace_function function = [] {
    void* handle = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? reinterpret_cast<backtrace_function>(dlsym(handle, "unw_backtrace"))
                             : nullptr;
  }();
  return function;
}

constexpr int kMost = 128;

struct walks {
  int ours = 0;
  int theirs = 0;
  void* our_addresses[kMost];
  void* their_addresses[kMost];
};

// Both walks from one frame. Their first addresses are the returns into this function from
// two different calls; from the second on they must agree.
__attribute__((noinline)) void walk_both(walks* out) {
  out->ours = stack_walk_from_tables(out->our_addresses, kMost);
  out->theirs = libunwind_backtrace()(out->their_addresses, kMost);
  asm volatile("" ::: "memory");
}

void expect_same(const walks& w, int at_least) {
  ASSERT_GT(w.ours, 0) << "the tables' walk gave up";
  EXPECT_GE(w.ours, at_least);
  EXPECT_EQ(w.ours, w.theirs);
  for (int i = 1; i < w.ours && i < w.theirs; ++i) {
    EXPECT_EQ(w.our_addresses[i], w.their_addresses[i]) << "frame " << i;
  }
}

__attribute__((noinline)) void recurse(int depth, walks* out) {
  if (depth == 0) {
    walk_both(out);
  } else {
    recurse(depth - 1, out);
  }
  asm volatile("" ::: "memory");
}

walks* _sorting_walks = nullptr;
int compare_and_walk(const void* a, const void* b) {
  if (_sorting_walks != nullptr) {
    walk_both(_sorting_walks);
    _sorting_walks = nullptr;
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

class StackWalkTables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (libunwind_backtrace() == nullptr) GTEST_SKIP() << "no libunwind to compare with";
    prepare_stack_walk_from_tables();
  }
};

TEST_F(StackWalkTables, AgreeWithLibunwindThroughTheProgramAndTheCLibrary) {
  for (int depth : {0, 1, 5, 40}) {
    SCOPED_TRACE(depth);
    walks w;
    recurse(depth, &w);
    expect_same(w, depth + 2);
  }
  // qsort's own frames lie between the comparison and the test.
  walks w;
  int values[] = {5, 3, 9, 1, 7, 2, 8};
  _sorting_walks = &w;
  qsort(values, sizeof values / sizeof values[0], sizeof values[0], &compare_and_walk);
  expect_same(w, 4);
  // Twice the same walk: the second comes from the kept rules. Up to the return into the
  // outermost recursion, whose caller may call it from two places.
  walks twice[2];
  for (walks& each : twice) recurse(3, &each);
  expect_same(twice[1], 5);
  EXPECT_EQ(std::memcmp(twice[0].our_addresses + 1, twice[1].our_addresses + 1, 4 * sizeof(void*)),
            0);
}

TEST_F(StackWalkTables, AgreeWithLibunwindOnOtherThreads) {
  if (kThreadSanitized) GTEST_SKIP() << "a thread that captured with libunwind cannot end here";
  walks w;
  std::thread([&w] { recurse(7, &w); }).join();
  expect_same(w, 9);
}

// Code outside every object with a frame-pointer prologue (as a JVM's generated code has):
// push %rbp; mov %rsp,%rbp; call *%rdi; pop %rbp; ret.
TEST_F(StackWalkTables, FollowTheFramePointerThroughCodeOutsideEveryObject) {
  const unsigned char code[] = {0x55, 0x48, 0x89, 0xe5, 0xff, 0xd7, 0x5d, 0xc3};
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, code, sizeof code);
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);
  static walks w;
  auto trampoline = reinterpret_cast<void (*)(void (*)())>(page);
  trampoline([] { walk_both(&w); });
  expect_same(w, 4);
  // The frame returns into the generated code, and its caller's frame follows.
  bool through_code = false;
  for (int i = 1; i < w.ours; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(w.our_addresses[i]);
    through_code |= address > reinterpret_cast<uintptr_t>(page) &&
                    address < reinterpret_cast<uintptr_t>(page) + sizeof code;
  }
  EXPECT_TRUE(through_code);
  munmap(page, 4096);
}

// A handler on a stack of its own: nothing there bounds the walk, so it is left to
// libunwind. On the thread's stack, the signal frame is left to libunwind as well, or
// walked exactly as libunwind walks it.
walks _handler_walks;
int _handler_ours = 0;
void walking_handler(int) {
  _handler_ours = stack_walk_from_tables(_handler_walks.our_addresses, kMost);
  walk_both(&_handler_walks);
}

TEST_F(StackWalkTables, GiveUpOnStacksTheyCannotBound) {
  // libunwind's first walk on a thread allocates its thread-local state: not in a handler.
  walks warm_up;
  walk_both(&warm_up);
  std::vector<char> alternate(1 << 16);
  stack_t stack = {};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  stack_t previous;
  ASSERT_EQ(sigaltstack(&stack, &previous), 0);
  struct sigaction action = {};
  action.sa_handler = &walking_handler;
  action.sa_flags = SA_ONSTACK;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  raise(SIGUSR1);
  EXPECT_EQ(_handler_ours, -1);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  raise(SIGUSR1);
  if (_handler_walks.ours >= 0) expect_same(_handler_walks, 3);
  sigaction(SIGUSR1, &old, nullptr);
  sigaltstack(&previous, nullptr);
}

}  // namespace

namespace {
using layout_call_function = void (*)(void (*)(void*), void*);
// Against the C library's backtrace here: libunwind keeps rules by address as well, and
// walks the second object by the first one's.
__attribute__((noinline)) void walk_with_glibc(void* out) {
  auto* w = static_cast<walks*>(out);
  w->ours = stack_walk_from_tables(w->our_addresses, kMost);
  w->theirs = backtrace(w->their_addresses, kMost);
  asm volatile("" ::: "memory");
  // A sanitizer's interceptor puts its own frame first.
  if (kBacktraceIntercepted && w->theirs > 0) {
    std::memmove(w->their_addresses, w->their_addresses + 1, (w->theirs - 1) * sizeof(void*));
    --w->theirs;
  }
}
}  // namespace

// One object's rules are kept by address; another object loaded where it was must be walked
// by its own rules once the first has gone, though its code lies at the same addresses.
TEST_F(StackWalkTables, AnObjectInAnUnloadedOnesPlaceIsWalkedByItsOwnRules) {
  struct layout {
    const char* path;
    void* handle;
    layout_call_function call;
  };
  layout wide = {QUORBEL_LAYOUT_WIDE, nullptr, nullptr};
  layout narrow = {QUORBEL_LAYOUT_NARROW, nullptr, nullptr};
  for (layout* each : {&wide, &narrow}) {
    SCOPED_TRACE(each->path);
    each->handle = dlopen(each->path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(each->handle, nullptr) << dlerror();
    each->call = reinterpret_cast<layout_call_function>(dlsym(each->handle, "layout_call"));
    ASSERT_NE(each->call, nullptr);
    walks w;
    each->call(&walk_with_glibc, &w);
    expect_same(w, 4);
    ASSERT_EQ(dlclose(each->handle), 0);
    stack_walk_forget_rules_if_unloaded();
  }
  if (wide.call != narrow.call) GTEST_SKIP() << "the second object was loaded elsewhere";
}
