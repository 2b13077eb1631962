// Cost of one traced capture (walk_stack and the free_stack that the processing thread
// later does), with each unwinder, at the default depth and a deep one.
#include <benchmark/benchmark.h>

#include "stack_walk/stack_walk.h"

namespace {

// Puts `levels` real frames above the capture, so that a deep capture finds frames to
// record as it would in an application.
__attribute__((noinline)) void capture_below(int levels, benchmark::State& state) {
  if (levels > 0) {
    capture_below(levels - 1, state);
    asm volatile("" ::: "memory");
    return;
  }
  const auto depth = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    call_stack* stack = walk_stack(depth, 3);
    benchmark::DoNotOptimize(stack);
    free_stack(stack);
  }
}

void BM_WalkStack(benchmark::State& state) {
  if (select_unwinder(state.range(0) != 0 ? "libunwind" : "backtrace") != 0) {
    state.SkipWithError("unwinder not available");
    return;
  }
  capture_below(24, state);
  select_unwinder("backtrace");
}

BENCHMARK(BM_WalkStack)->ArgNames({"libunwind", "depth"})->ArgsProduct({{0, 1}, {5, 16}});

}  // namespace

BENCHMARK_MAIN();
