// Cost of posting one event: one producer alone on the rings, and eight producers against
// a consumer that drains the rings as the processing thread does (blocking take).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "event_processing/internal.h"

namespace {

void use_rings(int32_t slots) {
  if (!_configure_rings(slots)) std::abort();
  _buffer_size = slots;
}

uint32_t dropped_events() {
  uint32_t maximum, discarded;
  _take_ring_counters(&maximum, &discarded);
  return discarded;
}

// Nothing takes while timed, so the rings are emptied by hand (untimed) before the first
// can fill: no post is dropped and the one stack record is never released.
void BM_PostUncontended(benchmark::State& state) {
  use_rings(1 << 16);
  call_stack stack{0, nullptr};
  int32_t posted = 0;
  uintptr_t address = 0x100000;
  for (auto _ : state) {
    malloc_occurred(reinterpret_cast<void*>(address += 16), 16, &stack);
    if (++posted == 1024) {
      state.PauseTiming();
      memory_event events[64];
      while (_take_events(events, 64, false) != 0) {
      }
      posted = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = dropped_events();
}
BENCHMARK(BM_PostUncontended);

std::thread consumer;
std::atomic<bool> stopping{false};
std::atomic<bool> consumer_done{false};

call_stack* empty_stack() {
  auto* stack = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  stack->count = 0;
  stack->addresses = nullptr;
  return stack;
}

// Eight producers; every post gets a stack record of its own (taken or dropped, it is
// released), made outside the timed part in batches.
void BM_PostContended(benchmark::State& state) {
  if (state.thread_index() == 0) {
    use_rings(16000);
    stopping = false;
    consumer_done = false;
    consumer = std::thread([] {
      while (!stopping) {
        memory_event event;
        _take_event(&event);
        free_stack(event.malloc_body.stack);
      }
      consumer_done = true;
    });
  }
  constexpr int kBatch = 1024;
  std::vector<call_stack*> stacks(kBatch);
  int next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (call_stack*& stack : stacks) stack = empty_stack();
      next = 0;
      state.ResumeTiming();
    }
    malloc_occurred(stacks[next], 16, stacks[next]);
    ++next;
  }
  for (; next < kBatch; ++next) free_stack(stacks[next]);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stopping = true;
    while (!consumer_done) {
      malloc_occurred(nullptr, 0, empty_stack());  // wakes the consumer to see the flag
      std::this_thread::yield();
    }
    consumer.join();
    memory_event event;
    while (_try_take_event(&event) == 1) free_stack(event.malloc_body.stack);
    state.counters["dropped"] = dropped_events();
  }
}
BENCHMARK(BM_PostContended)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
