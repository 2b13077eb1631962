// Cost of posting one event: one producer alone on the ring, and eight producers against
// a consumer that drains the ring as the processing thread does (blocking take).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "event_processing/event_processing.h"

namespace {

void use_ring(std::vector<memory_event>& storage) {
  _buffer = storage.data();
  _buffer_size = static_cast<int32_t>(storage.size());
  _buffer_write_pointer = _buffer_read_pointer = _pending_events = 0;
  _maximum_pending_events = _discarded_events = 0;
}

// Nothing takes, so the ring is emptied by hand before it can fill: no post is dropped and
// the one stack record is never released.
void BM_PostUncontended(benchmark::State& state) {
  std::vector<memory_event> storage(1 << 16);
  use_ring(storage);
  call_stack stack{0, nullptr};
  int32_t posted = 0;
  for (auto _ : state) {
    malloc_occurred(&stack, 16, &stack);
    if (++posted == _buffer_size) {
      use_ring(storage);
      posted = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  _buffer = nullptr;
  _buffer_size = 0;
}
BENCHMARK(BM_PostUncontended);

std::vector<memory_event> shared_storage(16000);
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
    use_ring(shared_storage);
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
    state.counters["dropped"] = _discarded_events;
  }
}
BENCHMARK(BM_PostContended)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
