// Entry stubs of native methods: a call through one reaches the function with every
// argument (registers and stack) and its result intact, counts one entry on the calling
// thread and notes where the call's return address lies; one function has one stub; the
// binding event puts stubs in place only while every native gets one.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "java_frames/java_frames_internal.h"

namespace {

#if defined(__x86_64__)

// What the callee saw of its call.
struct seen_call {
  uintptr_t return_address;
  uint64_t entries;
  uintptr_t slot;
  uintptr_t slot_holds;
  uintptr_t noted_return;
};
thread_local seen_call _seen;

// Ten integers (four of them on the stack) and nine doubles (one on the stack), so that a
// stub that moved the stack or a register would give another sum.
__attribute__((noinline)) double wide(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e,
                                      int64_t f, int64_t g, int64_t h, int64_t i, int64_t j,
                                      double p, double q, double r, double s, double t, double u,
                                      double v, double w, double x) {
  _seen.return_address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  _seen.entries = _native_entries;
  _seen.slot = _native_entry_slot;
  _seen.slot_holds = _native_entry_slot != 0  // 0 until a stub was called on this thread
                         ? *reinterpret_cast<const uintptr_t*>(_native_entry_slot)
                         : 0;
  _seen.noted_return = _native_entry_return;
  return static_cast<double>(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i +
                             10 * j) +
         p + 2 * q + 3 * r + 4 * s + 5 * t + 6 * u + 7 * v + 8 * w + 9 * x;
}
using wide_function = double (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                 int64_t, int64_t, int64_t, double, double, double, double, double,
                                 double, double, double, double);

__attribute__((noinline)) int other(int value) {
  return value + 1;
}

TEST(NativeEntries, AStubCountsTheCallAndPassesEverythingOn) {
  auto* stub = reinterpret_cast<wide_function>(native_entry_stub(reinterpret_cast<void*>(&wide)));
  ASSERT_NE(stub, nullptr);
  const double direct =
      wide(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5);
  for (int call = 0; call < 3; ++call) {
    const uint64_t before = _native_entries;
    const double through =
        stub(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5);
    EXPECT_EQ(through, direct);
    EXPECT_EQ(_seen.entries, before + 1);
    EXPECT_EQ(_native_entries, before + 1);
    // The slot is the callee's return address, which goes back to this caller.
    EXPECT_EQ(_seen.slot_holds, _seen.return_address);
    EXPECT_EQ(_seen.noted_return, _seen.return_address);
  }
  // Another thread counts its own calls.
  const uint64_t here = _native_entries;
  uint64_t there_before = 0, there_after = 0;
  std::thread([&] {
    there_before = _native_entries;
    stub(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    there_after = _native_entries;
  }).join();
  EXPECT_EQ(there_before, 0u);
  EXPECT_EQ(there_after, 1u);
  EXPECT_EQ(_native_entries, here);
}

TEST(NativeEntries, OneFunctionHasOneStub) {
  void* first = native_entry_stub(reinterpret_cast<void*>(&other));
  void* again = native_entry_stub(reinterpret_cast<void*>(&other));
  void* wider = native_entry_stub(reinterpret_cast<void*>(&wide));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, wider);
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(first)(41), 42);
  EXPECT_EQ(native_entry_stub(nullptr), nullptr);
}

// Runs last in this program: it uses up the stub pages, after which no native is counted.
TEST(NativeEntries, BindingCountsOnlyWhileEveryNativeGetsAStub) {
  void* function = reinterpret_cast<void*>(&other);
  void* bound = function;
  _native_entries_counted.store(false);
  native_entries_bind(nullptr, nullptr, nullptr, nullptr, function, &bound);
  EXPECT_EQ(bound, function);  // not counting: left alone

  _native_entries_counted.store(true);
  native_entries_bind(nullptr, nullptr, nullptr, nullptr, function, &bound);
  EXPECT_EQ(bound, native_entry_stub(function));

  // Functions past what the stub pages hold (never called: their addresses only key stubs).
  uintptr_t fake = 0x100000;
  for (int i = 0; i < 40000 && _native_entries_counted.load(); ++i, fake += 16) {
    void* address = reinterpret_cast<void*>(fake);
    void* given = address;
    native_entries_bind(nullptr, nullptr, nullptr, nullptr, address, &given);
    // A stub, or once the pages are full the function itself.
    EXPECT_EQ(given != address, _native_entries_counted.load());
  }
  EXPECT_FALSE(_native_entries_counted.load());
  bound = function;
  native_entries_bind(nullptr, nullptr, nullptr, nullptr, function, &bound);
  EXPECT_EQ(bound, function);  // counting has stopped for good
}

#endif

}  // namespace
