// The private heap against the C library's malloc, side by side on the same workloads:
// fixed small sizes, random 16..4096 bytes over a live set of 10,000 blocks, a realloc
// growth pattern, and large blocks, on 1 and 8 threads; and the memory held after the same
// 100,000 random small allocations. The private heap takes its memory by mappings, as in a
// process that glibc's allocator serves too.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#define QUORBEL_OMIT_MALLINFO
#include "heap/heap.h"
#include "heap/heap_internal.h"
#include "quorbel.h"

namespace {

struct dl_allocator {
  static void* alloc(size_t n) { return dlmalloc(n); }
  static void* resize(void* p, size_t n) { return dlrealloc(p, n); }
  static void release(void* p) { dlfree(p); }
};
struct libc_allocator {
  static void* alloc(size_t n) { return malloc(n); }
  static void* resize(void* p, size_t n) { return realloc(p, n); }
  static void release(void* p) { free(p); }
};

// A batch of blocks of one size, allocated and then freed in reverse.
template <typename A>
void fixed_small(benchmark::State& state) {
  const size_t size = (size_t)state.range(0);
  constexpr int kBatch = 64;
  void* blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = A::alloc(size);
    benchmark::DoNotOptimize(blocks);
    for (int i = kBatch - 1; i >= 0; --i) A::release(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Random sizes 16..4096 over a live set of 10,000: each step frees one random block and
// allocates a new one in its place. The random numbers are drawn beforehand.
template <typename A>
void random_live_set(benchmark::State& state) {
  constexpr size_t kLive = 10000;
  constexpr size_t kSteps = 1 << 16;
  std::mt19937 rng(1234 + (unsigned)state.thread_index());
  std::vector<uint32_t> sizes(kSteps), slots(kSteps);
  for (size_t i = 0; i < kSteps; ++i) {
    sizes[i] = 16 + rng() % (4096 - 16 + 1);
    slots[i] = rng() % kLive;
  }
  std::vector<void*> live(kLive);
  for (size_t i = 0; i < kLive; ++i) live[i] = A::alloc(sizes[i]);
  size_t step = 0;
  for (auto _ : state) {
    size_t s = slots[step];
    A::release(live[s]);
    live[s] = A::alloc(sizes[step]);
    benchmark::DoNotOptimize(live[s]);
    step = (step + 1) & (kSteps - 1);
  }
  for (void* p : live) A::release(p);
  state.SetItemsProcessed(state.iterations());
}

// A growing buffer: 24 bytes more at each step up to 64 KiB, then released; with a few
// small blocks allocated on the way so that growth in place is not always possible.
template <typename A>
void realloc_growth(benchmark::State& state) {
  std::vector<void*> clutter;
  clutter.reserve(4096);
  for (auto _ : state) {
    void* buffer = nullptr;
    for (size_t n = 24; n <= 65536; n += 24 + n / 8) {
      buffer = A::resize(buffer, n);
      static_cast<char*>(buffer)[n - 1] = 1;
      if ((n & 0x70) == 0) clutter.push_back(A::alloc(32));
    }
    A::release(buffer);
    for (void* p : clutter) A::release(p);
    clutter.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

// Large blocks of 256 KiB to 4 MiB, touched once per page, freed at once.
template <typename A>
void large_blocks(benchmark::State& state) {
  std::mt19937 rng(99 + (unsigned)state.thread_index());
  std::vector<size_t> sizes(256);
  for (auto& s : sizes) s = (256u << 10) + rng() % (4u << 20);
  size_t i = 0;
  for (auto _ : state) {
    size_t n = sizes[i++ & 255];
    auto* p = static_cast<char*>(A::alloc(n));
    for (size_t off = 0; off < n; off += 4096) p[off] = 1;
    benchmark::DoNotOptimize(p);
    A::release(p);
  }
  state.SetItemsProcessed(state.iterations());
}

#define QUORBEL_BENCH_PAIR(fn, ...)                                  \
  BENCHMARK_TEMPLATE(fn, dl_allocator)->Name(#fn "/dl") __VA_ARGS__; \
  BENCHMARK_TEMPLATE(fn, libc_allocator)->Name(#fn "/glibc") __VA_ARGS__

QUORBEL_BENCH_PAIR(
    fixed_small, ->Arg(16)->Arg(64)->Arg(200)->Threads(1)->Threads(8)->UseRealTime());
QUORBEL_BENCH_PAIR(random_live_set, ->Threads(1)->Threads(8)->UseRealTime());
QUORBEL_BENCH_PAIR(realloc_growth, ->Threads(1)->Threads(8)->UseRealTime());
QUORBEL_BENCH_PAIR(large_blocks, ->Threads(1)->Threads(8)->UseRealTime());

// The cost of the ownership test that free and realloc make once the heap has forgotten
// memory (after a corruption reset, or in a child that inherited a heap mid-update).
void fixed_small_owner_checked(benchmark::State& state) {
  _gm_.mflags |= kOwnerCheckBit;
  fixed_small<dl_allocator>(state);
  _gm_.mflags &= ~kOwnerCheckBit;
}
BENCHMARK(fixed_small_owner_checked)->Name("fixed_small/dl_owner_checked")->Arg(16)->Arg(64);

// Bytes held from the system after 100,000 random allocations of 16..256 bytes, all live.
// Each allocator is measured in a child forked before any benchmark has run, so that it
// starts from nothing (the C library's figure includes the little that start-up used).
constexpr int kSmallAllocations = 100000;

template <typename Measure, typename Alloc>
size_t held_after_small_allocations(Measure measure, Alloc alloc) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    std::mt19937 rng(4321);
    for (int i = 0; i < kSmallAllocations; ++i) benchmark::DoNotOptimize(alloc(16 + rng() % 241));
    size_t held = measure();
    ssize_t w = write(fds[1], &held, sizeof held);
    _exit(w == sizeof held ? 0 : 1);
  }
  close(fds[1]);
  size_t held = 0;
  if (read(fds[0], &held, sizeof held) != sizeof held) held = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return held;
}

size_t dl_held = 0, libc_held = 0;

void memory_after_small_allocations(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dl_held);
  state.counters["dl_bytes"] = (double)dl_held;
  state.counters["glibc_bytes"] = (double)libc_held;
  state.counters["ratio"] = libc_held != 0 ? (double)dl_held / (double)libc_held : 0;
}
BENCHMARK(memory_after_small_allocations)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // glibc's allocator serves this program too, and it moves the break: two users of the
  // break race each other (each trims after checking where the break is, and the other may
  // move it in between), which crashed about every other run of 8 threads.
  heap_avoid_break();
  dl_held = held_after_small_allocations([] { return dlmalloc_footprint(); },
                                         [](size_t n) { return dlmalloc(n); });
  libc_held = held_after_small_allocations(
      [] {
        struct mallinfo2 info = mallinfo2();
        return info.arena + info.hblkhd;
      },
      [](size_t n) { return malloc(n); });
  // Half a second of both allocators first, so that the first benchmark does not pay for
  // the processor's clock coming up.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i) {
      dlfree(dlmalloc(64));
      free(malloc(64));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
