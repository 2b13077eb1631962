// The heap debugging layer: without a debug stream (as always outside tests) the wrappers
// are exactly the heap calls, write nothing and take no lock; with a stream established
// through the test seam they write their records byte for byte, after the heap call and
// under `_file_lock`, and nothing for a call that failed.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "heap_debug.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kHuge = SIZE_MAX;

std::string text_of(FILE* f) {
  fflush(f);
  std::string text;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) text += (char)c;
  return text;
}

std::string malloc_record(size_t size, const char* file, int line, const void* block) {
  char text[256];
  snprintf(text, sizeof text, "MALLOC|%lu|%s|%d|%p\n", (unsigned long)size, file, line, block);
  return text;
}
std::string free_record(const void* block, const char* file, int line) {
  char text[256];
  snprintf(text, sizeof text, "FREE|%p|%s|%d\n", block, file, line);
  return text;
}

// Standard output and error of fn, both captured at their descriptors.
template <typename F>
std::string output_of(F fn) {
  fflush(nullptr);
  FILE* capture = tmpfile();
  int saved_out = dup(1);
  int saved_err = dup(2);
  dup2(fileno(capture), 1);
  dup2(fileno(capture), 2);
  fn();
  fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text = text_of(capture);
  fclose(capture);
  return text;
}

// Runs fn on another thread; true if it returned within the time given.
template <typename F>
bool returns_within(F fn, std::chrono::milliseconds limit, std::future<void>* pending) {
  *pending = std::async(std::launch::async, fn);
  return pending->wait_for(limit) == std::future_status::ready;
}

class HeapDebug : public ::testing::Test {
 protected:
  void SetUp() override { dlfree(dlmalloc(16)); }  // the heap holds memory from here on
  void TearDown() override {
    set_heap_debug_stream_for_testing(nullptr);
    if (stream_ != nullptr) fclose(stream_);
  }
  FILE* establish_stream() {
    stream_ = tmpfile();
    EXPECT_EQ(set_heap_debug_stream_for_testing(stream_), nullptr);
    return stream_;
  }
  FILE* stream_ = nullptr;
};

TEST_F(HeapDebug, SwitchAnswersZeroAndEstablishesNoStream) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(configure_internal_memory_debugging(), 0);
    EXPECT_EQ(_debug_stream.load(), nullptr);
  }
  std::string written = output_of([] { pf_debug_free(pf_debug_malloc(10, "a", 1), "a", 2); });
  EXPECT_EQ(written, "");
}

// Each wrapper's block is the one its heap call gives from the same heap state: the block is
// released and the heap call made again.
TEST_F(HeapDebug, WithoutAStreamWrappersAreTheHeapCalls) {
  struct {
    const char* name;
    void* (*wrapped)();
    void* (*direct)();
  } cases[] = {
      {"malloc", [] { return pf_debug_malloc(100, "f", 1); }, [] { return dlmalloc(100); }},
      {"calloc", [] { return pf_debug_calloc(3, 5, "f", 1); }, [] { return dlcalloc(3, 5); }},
      {"memalign", [] { return pf_debug_memalign(256, 50, "f", 1); },
       [] { return dlmemalign(256, 50); }},
      {"valloc", [] { return pf_debug_valloc(10, "f", 1); }, [] { return dlvalloc(10); }},
      {"realloc", [] { return pf_debug_realloc(nullptr, 40, "f", 1); },
       [] { return dlrealloc(nullptr, 40); }},
      {"strdup", [] { return (void*)pf_debug_strdup("abc", "f", 1); },
       [] { return (void*)local_strdup("abc"); }},
  };
  for (auto& c : cases) {
    void* wrapped = nullptr;
    void* direct = nullptr;
    std::string written = output_of([&] {
      wrapped = c.wrapped();
      pf_debug_free(wrapped, "f", 2);
      pf_debug_free(nullptr, "f", 3);
    });
    direct = c.direct();
    EXPECT_EQ(written, "") << c.name;
    ASSERT_NE(wrapped, nullptr) << c.name;
    EXPECT_EQ(wrapped, direct) << c.name;
    dlfree(direct);
  }
  char* copy = pf_debug_strdup("abc", "f", 1);
  EXPECT_STREQ(copy, "abc");
  char* empty = pf_debug_strdup(nullptr, "f", 1);
  EXPECT_STREQ(empty, "");
  pf_debug_free(copy, "f", 1);
  pf_debug_free(empty, "f", 1);

  // Failures come back as the heap gives them, errno included.
  errno = 1234;
  EXPECT_EQ(pf_debug_malloc(kHuge, "f", 1), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 1234;
  EXPECT_EQ(pf_debug_calloc(size_t{1} << 32, size_t{1} << 32, "f", 1), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  char* kept = (char*)pf_debug_malloc(8, "f", 1);
  std::memcpy(kept, "content", 8);
  EXPECT_EQ(pf_debug_realloc(kept, kHuge, "f", 1), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_STREQ(kept, "content");
  pf_debug_free(kept, "f", 1);
}

TEST_F(HeapDebug, WithoutAStreamNoLockIsTaken) {
  pthread_mutex_lock(&_file_lock);
  std::future<void> pending;
  bool returned = returns_within(
      [] {
        pf_debug_free(pf_debug_malloc(10, "f", 1), "f", 2);
        pf_debug_free(pf_debug_realloc(nullptr, 10, "f", 3), "f", 4);
      },
      5s, &pending);
  pthread_mutex_unlock(&_file_lock);
  pending.wait();
  EXPECT_TRUE(returned) << "a wrapper waited for _file_lock without a stream";
}

TEST_F(HeapDebug, WithAStreamRecordsAreExact) {
  FILE* stream = establish_stream();
  std::string expected;
  void* a = pf_debug_malloc(100, "a", 7);
  expected += malloc_record(100, "a", 7, a);
  void* c = pf_debug_calloc(3, 5, "calloc.c", 12);
  expected += malloc_record(15, "calloc.c", 12, c);
  char* s = pf_debug_strdup("abc", "s", -3);
  expected += malloc_record(3, "s", -3, s);
  char* e = pf_debug_strdup(nullptr, "s", 4);
  expected += malloc_record(0, "s", 4, e);
  void* m = pf_debug_memalign(64, 50, "m", 5);
  expected += malloc_record(50, "m", 5, m);
  void* v = pf_debug_valloc(10, "v", 6);
  expected += malloc_record(10, "v", 6, v);
  void* r = pf_debug_realloc(a, 5000, "r", 8);  // the release record comes first
  expected += free_record(a, "r", 8) + malloc_record(5000, "r", 8, r);
  void* n = pf_debug_realloc(nullptr, 20, "r", 9);
  expected += free_record(nullptr, "r", 9) + malloc_record(20, "r", 9, n);
  ASSERT_EQ(text_of(stream), expected) << "allocation records";

  // Failed calls write nothing.
  EXPECT_EQ(pf_debug_malloc(kHuge, "x", 1), nullptr);
  EXPECT_EQ(pf_debug_calloc(size_t{1} << 32, size_t{1} << 32, "x", 1), nullptr);
  EXPECT_EQ(pf_debug_realloc(r, kHuge, "x", 1), nullptr);
  EXPECT_EQ(pf_debug_memalign(64, kHuge, "x", 1), nullptr);
  EXPECT_EQ(pf_debug_valloc(kHuge, "x", 1), nullptr);
  ASSERT_EQ(text_of(stream), expected) << "records of failed calls";

  void* blocks[] = {r, c, s, e, m, v, n};
  int line = 10;
  for (void* p : blocks) {
    pf_debug_free(p, "f", line);
    expected += free_record(p, "f", line++);
  }
  pf_debug_free(nullptr, "f", line);
  expected += free_record(nullptr, "f", line);
  EXPECT_EQ(text_of(stream), expected) << "release records";
}

// The heap call comes first, outside the lock; the record waits for `_file_lock`.
TEST_F(HeapDebug, RecordsWaitForTheLockAfterTheHeapCall) {
  FILE* stream = establish_stream();
  void* big = dlmalloc(1 << 20);  // a mapping of its own: hblkhd shows its release
  ASSERT_NE(big, nullptr);
  size_t mapped_before = dlmallinfo().hblkhd;

  pthread_mutex_lock(&_file_lock);
  std::future<void> pending;
  bool returned = returns_within([big] { pf_debug_free(big, "f", 1); }, 0ms, &pending);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dlmallinfo().hblkhd == mapped_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_LT(dlmallinfo().hblkhd, mapped_before) << "the block was not released first";
  returned = returned || pending.wait_for(50ms) == std::future_status::ready;
  EXPECT_FALSE(returned) << "the record was written without _file_lock";
  EXPECT_EQ(text_of(stream), "");
  pthread_mutex_unlock(&_file_lock);
  pending.wait();
  EXPECT_EQ(text_of(stream), free_record(big, "f", 1));
}

}  // namespace
