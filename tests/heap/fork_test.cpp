// Forking while other threads are inside the heap: threads allocate and free in a loop
// (one of them from inside stdio, through a cookie stream whose writes allocate while the
// C library holds its stream-list lock; one growing and trimming top so that the global
// lock is taken often), while the main thread forks again and again with fork and with
// _Fork. Every child allocates, checks and frees blocks it inherited, and exits 0; no
// child and no parent may hang. The whole run is a child process with a time limit.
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
  for (void* p : inherited)
    if (!heap_test::pattern_intact(p, p, 64)) _exit(2);
  void* fresh[32];
  for (int i = 0; i < 32; ++i) {
    fresh[i] = dlmalloc((size_t)i * 100);
    if (fresh[i] == nullptr) _exit(3);
    heap_test::fill_pattern(fresh[i], (size_t)i * 100);
  }
  for (void* p : inherited) dlfree(p);
  void* big = dlmalloc(1 << 20);
  if (big == nullptr) _exit(4);
  std::memset(big, 1, 1 << 20);
  for (int i = 0; i < 32; ++i) {
    if (!heap_test::pattern_intact(fresh[i], fresh[i], (size_t)i * 100)) _exit(5);
    dlfree(fresh[i]);
  }
  dlfree(big);
  // After fork the C library's own allocator works again, so the walker may run.
  if (plain_fork && heap_test::heap_check() != "") _exit(6);
  _exit(0);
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
        constexpr int kRounds = 400;
        for (int round = 0; round < kRounds; ++round) {
          std::vector<void*> inherited;
          for (int i = 0; i < 8; ++i) {
            void* p = dlmalloc(64 + (size_t)i * 24);
            heap_test::fill_pattern(p, 64);
            inherited.push_back(p);
          }
          bool plain = round % 2 == 0;
          pid_t pid = plain ? fork() : _Fork();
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

}  // namespace
