// The event processing thread's work and the report writer's snapshot, without producers
// competing: events are posted into the rings beforehand, then the rings are drained exactly
// as the processing thread drains them (take a batch, handle it) and the drain is timed.
//
// Process/<stacks>/<live blocks>/<shards>: steady state. Every caller record and the live
// blocks exist before timing starts; each timed batch frees a random live block and
// allocates a new one, alternately, so the number of live blocks stays put. With more than
// one shard, as many threads drain at once, each its own shard's rings, as the processing
// threads do.
// Snapshot/100000: one whole snapshot of 100,000 caller records to a file; the counter
// mutex_ms is the time _caller_table_mutex was held (the gathering step).
// Memory/<blocks>/<records>: the agent's own heap bytes per live block and per caller
// record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "event_processing/internal.h"
#include "stack_walk/stack_walk.h"

namespace {

constexpr int kBatch = 200000;  // events per timed drain
constexpr int kFrames = 5;

void ring(int32_t size) {
  if (!_configure_rings(size)) std::abort();
  _buffer_size = size;
}

void fresh_tables() {
  if (_build_tables() != 0) std::abort();
}

// Stack i: distinct innermost frame, outer frames shared with many other stacks, as real
// call trees are; never mapped, so dladdr leaves them unresolved. One block, addresses after
// the record, as walk_stack makes them, so that the processing thread can recycle it.
call_stack* stack_for(uint64_t i) {
  auto* stack = static_cast<call_stack*>(dlmalloc(sizeof(call_stack) + kFrames * sizeof(void*)));
  stack->count = kFrames;
  stack->addresses = reinterpret_cast<void**>(stack + 1);
  uintptr_t frames[kFrames] = {0x100000 + i * 16, 0x5000 + (i % 97) * 16, 0x6000 + (i % 13) * 16,
                               0x7000, 0x8000};
  for (int f = 0; f < kFrames; f++) stack->addresses[f] = reinterpret_cast<void*>(frames[f]);
  return stack;
}

// Distinct, scattered block addresses: an odd multiplier is a bijection modulo 2^28.
void* block_address(uint64_t n) {
  return reinterpret_cast<void*>(0x10000000000ull +
                                 ((n * 0x9E3779B97F4A7C15ull) & ((1ull << 28) - 1)) * 16);
}

void drain() {
  memory_event batch[kTakeBatch];
  int taken;
  while ((taken = _take_events(batch, kTakeBatch, false)) != 0) _process_batch(batch, taken);
}

void drain_shard(processing_shard* shard) {
  memory_event batch[kTakeBatch];
  int taken;
  while ((taken = _take_shard_events(shard, batch, kTakeBatch, false)) != 0) {
    _process_shard_batch(shard, batch, taken);
  }
}

// Every shard at once, each on a thread of its own, as the processing threads: never on
// this thread, whose cache still holds the slots it has just written.
void drain_shards() {
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < _shard_count; ++i) {
    threads.emplace_back([i] {
      become_processing_thread(&_shards[i]);
      drain_shard(&_shards[i]);
      _apply_shard_counts(&_shards[i]);
      become_processing_thread(nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

struct steady_state {
  std::vector<void*> live;
  uint64_t next_block = 0;
  uint64_t random = 88172645463325252ull;
  uint64_t next_random() {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }
};

// Heap bytes per live block (its share of the block table) and per caller record (record,
// stack copy, frames, symbol copies, table node and index slot), for 5-frame stacks: growth
// of the heap's footprint over n of each. Registered first, so that it runs on a heap
// with no free space left behind by the other benchmarks.
void BM_Memory(benchmark::State& state) {
  const int blocks_n = static_cast<int>(state.range(0));
  const int records_n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    fresh_tables();
    ring(64);
    call_stack* one = stack_for(0);
    _record_allocation(block_address(0), 1, one, 0);  // the one caller record
    size_t before = dlmalloc_footprint();
    for (int i = 1; i <= blocks_n; i++) _record_allocation(block_address(i), 1, one, 0);
    size_t blocks = dlmalloc_footprint() - before;
    before = dlmalloc_footprint();
    pthread_mutex_lock(&_caller_table_mutex);
    for (int i = 1; i <= records_n; i++) {
      call_stack* stack = stack_for(static_cast<uint64_t>(i));
      _get_caller_record(stack, ALLOCATOR);
      free_stack(stack);
    }
    pthread_mutex_unlock(&_caller_table_mutex);
    size_t records = dlmalloc_footprint() - before;
    free_stack(one);
    state.counters["bytes_per_live_block"] = static_cast<double>(blocks) / blocks_n;
    state.counters["bytes_per_caller_record"] = static_cast<double>(records) / records_n;
  }
}
BENCHMARK(BM_Memory)
    ->ArgNames({"blocks", "records"})
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// This thread drains as the processing thread would: it takes that thread's identity, so
// that handled stacks are recycled as there.
void act_as_processing_thread() {
  static bool done = false;
  if (done) return;
  done = true;
  reserve_stack_records(kFrames);
  become_processing_thread(&_shards[0]);
}

void BM_Process(benchmark::State& state) {
  const int stacks = static_cast<int>(state.range(0));
  const int live_blocks = static_cast<int>(state.range(1));
  act_as_processing_thread();
  ring(live_blocks > kBatch ? live_blocks : kBatch);
  _configure_shards(static_cast<uint32_t>(state.range(2)));
  fresh_tables();
  steady_state s;
  // Every stack's record, then the live blocks; not timed.
  for (int i = 0; i < live_blocks || i < stacks; i++) {
    void* block = block_address(s.next_block++);
    malloc_occurred(block, 64, stack_for(static_cast<uint64_t>(i) % stacks));
    if (i < live_blocks) {
      s.live.push_back(block);
    } else {
      free_occurred(block, stack_for(0));
    }
    if (static_cast<int32_t>(_pending_event_count()) >= _buffer_size / 2) drain();
  }
  drain();

  // Posted as the hooks post them: the free of a block the agent knows carries no stack,
  // and an allocation's stack travels in its slot.
  std::vector<call_stack*> in_slot;
  for (int i = 0; i < stacks; i++) in_slot.push_back(stack_for(static_cast<uint64_t>(i)));
  for (auto _ : state) {
    for (int e = 0; e < kBatch; e += 2) {
      size_t victim = s.next_random() % s.live.size();
      post_free_event(s.live[victim], nullptr, false);
      void* block = block_address(s.next_block++);
      post_malloc_event(block, 48, in_slot[s.next_random() % stacks], true);
      s.live[victim] = block;
    }
    auto start = std::chrono::steady_clock::now();
    drain_shards();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (call_stack* stack : in_slot) free_stack(stack);
  _configure_shards(1);
}
BENCHMARK(BM_Process)
    ->ArgNames({"stacks", "live", "shards"})
    ->Args({1000, 10000, 1})
    ->Args({100000, 10000, 1})
    ->Args({1000, 1000000, 1})
    ->Args({100000, 1000000, 1})
    ->Args({1000, 10000, 2})
    ->Args({1000, 1000000, 2})
    ->Args({1000, 10000, 4})
    ->Args({1000, 1000000, 4})
    ->Args({100000, 1000000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Real frames in libc, so that the report lines have realistic lengths.
call_stack* libc_stack_for(uint64_t i) {
  call_stack* stack = stack_for(i);
  uintptr_t base = reinterpret_cast<uintptr_t>(&getenv);
  for (int f = 0; f < kFrames; f++) {
    stack->addresses[f] = reinterpret_cast<void*>(base + ((i * 131 + f * 4099) % 65536));
  }
  stack->addresses[kFrames - 1] = reinterpret_cast<void*>(base + i);  // distinct
  return stack;
}

void BM_Snapshot(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  fresh_tables();
  auto start = std::chrono::steady_clock::now();
  pthread_mutex_lock(&_caller_table_mutex);
  for (int i = 0; i < records; i++) {
    call_stack* stack = libc_stack_for(static_cast<uint64_t>(i));
    caller_record* record = _get_caller_record(stack, i % 3 == 0 ? UNMATCHED_FREER : ALLOCATOR);
    record->total_allocated += 1999993;
    free_stack(stack);
  }
  pthread_mutex_unlock(&_caller_table_mutex);
  double creation =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / records;

  FILE* out = std::tmpfile();
  double mutex_seconds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    uint32_t maximum_pending, discarded;
    _take_ring_counters(&maximum_pending, &discarded);
    auto gather_begin = std::chrono::steady_clock::now();
    report_entry* entries = _gather_snapshot();
    auto gather_end = std::chrono::steady_clock::now();
    _write_snapshot(fileno(out), time(nullptr), maximum_pending, discarded, entries);
    auto end = std::chrono::steady_clock::now();
    mutex_seconds += std::chrono::duration<double>(gather_end - gather_begin).count();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  state.counters["mutex_ms"] = mutex_seconds * 1000 / state.iterations();
  state.counters["report_MB"] = ftell(out) / 1e6 / state.iterations();
  state.counters["new_record_us"] = creation * 1e6;
  std::fclose(out);
}
BENCHMARK(BM_Snapshot)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
