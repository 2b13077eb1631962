// The trace gate is asked on nearly every allocator call of the process: its cost alone
// and with eight threads asking at once, while it may still change (the read lock) and once
// it is open for good (no trigger file).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "memory_operations/trigger.h"

namespace {

void BM_IsTraceEnabled(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_trace_enabled());
  state.SetItemsProcessed(state.iterations());
}

void BM_IsTraceEnabledOpenForGood(benchmark::State& state) {
  if (state.thread_index() == 0) {
    unsetenv("PROFILER_TRIGGER_FILE");
    configure_triggering();
  }
  for (auto _ : state) benchmark::DoNotOptimize(is_trace_enabled());
  state.SetItemsProcessed(state.iterations());
}

// Registered in this order: the second one settles the gate for the rest of the run.
BENCHMARK(BM_IsTraceEnabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_IsTraceEnabledOpenForGood)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
