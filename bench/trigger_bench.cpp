// The trace gate is asked on nearly every allocator call of the process: its cost alone
// and with eight threads asking at once.
#include <benchmark/benchmark.h>

#include "trigger.h"

namespace {

void BM_IsTraceEnabled(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_trace_enabled());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IsTraceEnabled)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
