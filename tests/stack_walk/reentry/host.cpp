// Stands in for the allocation hooks: this program's malloc and calloc capture a stack, as
// the agent's hooks do, on threads that have turned tracing on. An unwinder that allocates
// while it captures (libunwind sets up its state for a thread with malloc on that thread's
// first capture) brings the capture back into itself; it must come out with one record per
// traced call and no endless recursion.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stack_walk/stack_walk.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

thread_local bool traced = false;
std::atomic<int> captures{0};

void hook() {
  if (!traced) return;
  call_stack* stack = walk_stack(5, 3);
  if (stack == nullptr) return;  // the capture's own allocation: not traced
  ++captures;
  free_stack(stack);
}

}  // namespace

extern "C" void* malloc(size_t size) {
  hook();
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  hook();
  return __libc_calloc(count, size);
}

// argv[1]: the unwinder. backtrace loads its own unwinder with dlopen on its first call.
int main(int argc, char** argv) {
  if (argc != 2 || select_unwinder(argv[1]) != 0) return 2;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      traced = true;  // the thread's first capture happens inside this malloc
      void* block = malloc(32);
      traced = false;
      free(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (captures != kThreads) {
    std::fprintf(stderr, "%d captures for %d traced calls\n", captures.load(), kThreads);
    return 1;
  }
  return 0;
}
