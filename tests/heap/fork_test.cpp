// Forking while other threads are inside the heap: threads allocate and free in a loop
// (one of them from inside stdio, through a cookie stream whose writes allocate while the
// C library holds its stream-list lock; one growing and trimming top so that the global
// lock is taken often), while the main thread forks again and again with fork and with
// _Fork. Every child allocates, checks and frees blocks it inherited, and exits 0; no
// child and no parent may hang. The whole run is a child process with a time limit.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "heap/heap_support.h"

namespace {

using heap_test::child_exit;
using heap_test::child_starts;
using heap_test::raw_fork;

std::atomic<bool> stop{false};

void allocating_thread(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<void*> live;
  while (!stop.load(std::memory_order_relaxed)) {
    if (live.size() < 200 && (rng() % 3 != 0 || live.empty())) {
      void* p = dlmalloc(rng() % 2048);
      if (p != nullptr) live.push_back(p);
    } else {
      size_t i = rng() % live.size();
      dlfree(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (void* p : live) dlfree(p);
}

// Grows top past the trim threshold and gives it back: sbrk under the global lock.
void break_thread() {
  std::vector<void*> blocks;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 16; ++i) blocks.push_back(dlmalloc(200 * 1024));
    for (void* p : blocks) dlfree(p);
    blocks.clear();
  }
}

ssize_t cookie_write(void*, const char* data, size_t size) {
  void* copy = dlmalloc(size + 1);
  if (copy != nullptr) std::memcpy(copy, data, size);
  dlfree(copy);
  return (ssize_t)size;
}

void stdio_thread() {
  cookie_io_functions_t io{};
  io.write = cookie_write;
  FILE* stream = fopencookie(nullptr, "w", io);
  ASSERT_NE(stream, nullptr);
  setvbuf(stream, nullptr, _IOFBF, 64);
  unsigned n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    fprintf(stream, "line %u of text that fills the buffer\n", n++);
    fflush(nullptr);  // takes the stream-list lock, then our heap lock in cookie_write
  }
  fclose(stream);
}

// What every child does: allocate, check and free the inherited blocks, allocate more.
[[noreturn]] void child_body(std::vector<void*>& inherited, bool plain_fork) {
  child_starts();
  for (void* p : inherited)
    if (!heap_test::pattern_intact(p, p, 64)) child_exit(2);
  void* fresh[32];
  for (int i = 0; i < 32; ++i) {
    fresh[i] = dlmalloc((size_t)i * 100);
    if (fresh[i] == nullptr) child_exit(3);
    heap_test::fill_pattern(fresh[i], (size_t)i * 100);
  }
  for (void* p : inherited) dlfree(p);
  void* big = dlmalloc(1 << 20);
  if (big == nullptr) child_exit(4);
  std::memset(big, 1, 1 << 20);
  for (int i = 0; i < 32; ++i) {
    if (!heap_test::pattern_intact(fresh[i], fresh[i], (size_t)i * 100)) child_exit(5);
    dlfree(fresh[i]);
  }
  dlfree(big);
  // After fork the C library's own allocator works again, so the walker may run.
  if (plain_fork && heap_test::heap_check() != "") child_exit(6);
  child_exit(0);
}

// Waits for pid up to the deadline; kills it if it hangs. The exit status, or -1.
int wait_bounded(pid_t pid, double seconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(200);
  }
}

TEST(HeapFork, ChildrenGetAConsistentHeapWhateverOtherThreadsHold) {
  heap_test::run_in_child(
      [] {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < 3; ++i) threads.emplace_back(allocating_thread, 7 + i);
        threads.emplace_back(break_thread);
        threads.emplace_back(stdio_thread);

        int hung = 0, failed = 0;
#if defined(__SANITIZE_THREAD__)
        constexpr int kRounds = 60;  // every fork copies the sanitizer's shadow
#else
        constexpr int kRounds = 400;
#endif
        for (int round = 0; round < kRounds; ++round) {
          std::vector<void*> inherited;
          for (int i = 0; i < 8; ++i) {
            void* p = dlmalloc(64 + (size_t)i * 24);
            heap_test::fill_pattern(p, 64);
            inherited.push_back(p);
          }
          bool plain = round % 2 == 0;
          pid_t pid = plain ? fork() : raw_fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) child_body(inherited, plain);
          int status = wait_bounded(pid, 10.0);
          if (status == -1) ++hung;
          if (status != 0) ++failed;
          EXPECT_EQ(status, 0) << (plain ? "fork" : "_Fork") << " child of round " << round;
          for (void* p : inherited) dlfree(p);
          if (failed > 5) break;
        }
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(hung, 0);
        EXPECT_EQ(heap_test::heap_check(), "");
      },
      240);
}

// The two ends of the recovery, made certain: a fork with no heap call in flight keeps
// the child's inherited heap as it is; a fork while another thread holds a lock (here held
// on purpose) gives the child a working heap: a fresh one when the heap lock was held (the
// inherited state may be half updated), the inherited one when only the global lock was.
TEST(HeapFork, QuietForkKeepsTheInheritedHeap) {
  heap_test::run_in_child([] {
    void* keep = dlmalloc(100);
    void* gone = dlmalloc(100);
    void* guard = dlmalloc(100);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dlfree(gone);
      bool reused = dlmalloc(100) == gone;  // really released, so handed out again
      bool checked = (_gm_.mflags & kOwnerCheckBit) == 0;
      _exit(reused && checked && heap_test::heap_check() == "" ? 0 : 1);
    }
    EXPECT_EQ(wait_bounded(pid, 30.0), 0);
    dlfree(keep);
    dlfree(guard);
  });
}

// The area on the wipe-on-fork page: pieces 64-aligned, apart and zeroed, none past the
// area's end; what the parent wrote there reads zero in a child of fork and of _Fork alike,
// and stays in the parent.
TEST(HeapFork, TheWipeOnForkAreaReadsZeroInEveryChild) {
  heap_test::run_in_child([] {
    auto* first = static_cast<unsigned char*>(heap_wipe_on_fork_area(32));
    auto* second = static_cast<unsigned char*>(heap_wipe_on_fork_area(100));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(heap_test::aligned(first, 64) && heap_test::aligned(second, 64));
    EXPECT_EQ(second, first + 64);
    EXPECT_EQ(heap_wipe_on_fork_area(kHeapWipeAreaBytes), nullptr) << "past the area's end";
    for (size_t i = 0; i < 64 + 128; ++i) ASSERT_EQ(first[i], 0) << i;
    std::memset(first, 0x5a, 64 + 128);
    for (bool plain : {true, false}) {
      fflush(nullptr);
      pid_t pid = plain ? fork() : raw_fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        child_starts();
        bool zero = true;
        for (size_t i = 0; i < 64 + 128; ++i) zero &= first[i] == 0;
        child_exit(zero ? 0 : 1);
      }
      EXPECT_EQ(wait_bounded(pid, 30.0), 0) << (plain ? "fork" : "_Fork");
    }
    EXPECT_EQ(first[0], 0x5a);
    EXPECT_EQ(second[127], 0x5a);
  });
}

TEST(HeapFork, ForkWhileALockIsHeldLeavesAWorkingHeap) {
  struct held_lock {
    std::atomic<uint32_t>* lock;
    const char* name;
    bool forgets;  // the child starts a fresh heap
  } cases[] = {{&_gm_.mutex, "heap lock", true}, {&malloc_global_mutex, "global lock", false}};
  for (auto c : cases) {
    heap_test::run_in_child([c] {
      void* inherited = dlmalloc(200);
      heap_test::fill_pattern(inherited, 200);
      std::atomic<int> phase{0};
      std::thread holder([&] {
        _acquire_lock(c.lock);
        phase = 1;
        while (phase != 2) sched_yield();
        _release_lock(c.lock);
      });
      while (phase != 1) sched_yield();
      pid_t pid = raw_fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        child_starts();
        void* fresh = dlmalloc(300);  // must not wait for a thread that is not here
        bool ok = fresh != nullptr && heap_test::pattern_intact(inherited, inherited, 200);
        ok = ok && ((_gm_.mflags & kOwnerCheckBit) != 0) == c.forgets;
        dlfree(inherited);
        void* big = dlmalloc(1 << 20);
        ok = ok && big != nullptr && heap_test::heap_check() == "";
        dlfree(fresh);
        dlfree(big);
        child_exit(ok ? 0 : 1);
      }
      EXPECT_EQ(wait_bounded(pid, 30.0), 0) << c.name;
      phase = 2;
      holder.join();
      dlfree(inherited);
      EXPECT_EQ(heap_test::heap_check(), "");
    });
  }
}

}  // namespace
