// The AVL table beside std::map on the same pointer keys, inserted in the same random
// order: insertion, search, deletion and a full walk at 1,000, 100,000 and 1,000,000
// entries, plus std::map with an out-of-line comparison ("map_call"). Each benchmark reports its
// time per operation ("per_op"); the insertion benchmarks also report the heap bytes held per entry
// (record plus heap overhead).
//
// The table's comparison is the agent's kind: an out-of-line function returning -1, 0 or
// 1 on addresses, written without branches (a branch on the order of random keys is
// mispredicted half the time, which costs more than the call); std::map compares inline
// with std::less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "quorbel.h"

// glibc's statistics, for std::map's nodes (quorbel.h keeps its own struct mallinfo, so
// <malloc.h> cannot be included here).
struct glibc_mallinfo2 {
  size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
extern "C" glibc_mallinfo2 mallinfo2(void);

namespace {

__attribute__((noinline)) int32_t compare_addresses(void* stored, void* given) {
  auto a = reinterpret_cast<uintptr_t>(stored);
  auto b = reinterpret_cast<uintptr_t>(given);
  return static_cast<int32_t>(a > b) - static_cast<int32_t>(a < b);
}

using std_table = std::map<void*, void*>;

// std::map ordered through an out-of-line comparison reached by a stored function pointer,
// as the table's is: the same cost per level, so the difference left is the tables' own.
__attribute__((noinline)) bool less_addresses(void* a, void* b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}
bool (*volatile less_function)(void*, void*) = less_addresses;
struct pointer_less {
  bool (*less)(void*, void*);
  bool operator()(void* a, void* b) const { return less(a, b); }
};
using call_table = std::map<void*, void*, pointer_less>;

// Distinct 16-byte aligned addresses in a 47-bit space, in random order.
const std::vector<void*>& keys_of(size_t count) {
  static std::map<size_t, std::vector<void*>> cache;
  std::vector<void*>& keys = cache[count];
  if (keys.empty()) {
    std::mt19937_64 random(count);
    std::unordered_set<uintptr_t> seen;
    while (keys.size() < count) {
      uintptr_t address = (0x10000 + random() % (uintptr_t{1} << 47)) & ~uintptr_t{15};
      if (seen.insert(address).second) keys.push_back(reinterpret_cast<void*>(address));
    }
  }
  return keys;
}

// The same keys in another random order, for searches and deletions.
std::vector<void*> shuffled(const std::vector<void*>& keys) {
  std::vector<void*> order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  return order;
}

aht_avl_tree* filled_tree(const std::vector<void*>& keys) {
  aht_avl_tree* tree = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
  for (void* key : keys) aht_avl_insert(tree, key, key);
  return tree;
}

template <typename Table>
Table empty_table() {
  if constexpr (std::is_same_v<Table, call_table>) {
    return call_table(pointer_less{less_function});
  } else {
    return Table();
  }
}

template <typename Table>
Table filled_map(const std::vector<void*>& keys) {
  Table table = empty_table<Table>();
  for (void* key : keys) table.emplace(key, key);
  return table;
}

void per_op(benchmark::State& state, size_t ops_per_iteration) {
  state.counters["per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- Insertion (with memory per entry) -------------------------------------------------

// Memory per entry, measured once before any benchmark runs: the growth of each heap's
// bytes in use (chunks with their headers and padding) over filling a table with a million
// keys, and of the private heap's footprint (which adds its spare room).
void report_memory_per_entry() {
  const auto& keys = keys_of(1000000);
  double count = static_cast<double>(keys.size());

  size_t in_use = dlmallinfo().uordblks;
  size_t footprint = dlmalloc_footprint();
  aht_avl_tree* tree = filled_tree(keys);
  double avl_bytes = static_cast<double>(dlmallinfo().uordblks - in_use) / count;
  double avl_footprint = static_cast<double>(dlmalloc_footprint() - footprint) / count;
  size_t usable = dlmalloc_usable_size(tree->root);
  aht_avl_free(tree);

  in_use = mallinfo2().uordblks;
  double map_bytes;
  {
    std_table table = filled_map<std_table>(keys);
    map_bytes = static_cast<double>(mallinfo2().uordblks - in_use) / count;
  }
  std::printf(
      "Memory per entry at 1,000,000 entries: AVL table %.1f bytes in use, %.1f of footprint "
      "(node record %zu bytes, usable size of its block %zu); std::map %.1f bytes in use "
      "(node %zu bytes)\n",
      avl_bytes, avl_footprint, sizeof(aht_avl_node), usable, map_bytes,
      sizeof(std::_Rb_tree_node<std::pair<void* const, void*>>));
}

void avl_insert(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  for (auto _ : state) {
    aht_avl_tree* tree = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
    for (void* key : keys) aht_avl_insert(tree, key, key);
    state.PauseTiming();
    aht_avl_free(tree);
    state.ResumeTiming();
  }
  per_op(state, keys.size());
}

template <typename Table>
void map_insert(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  for (auto _ : state) {
    Table table = empty_table<Table>();
    for (void* key : keys) table.emplace(key, key);
    state.PauseTiming();
    table.clear();
    state.ResumeTiming();
  }
  per_op(state, keys.size());
}

// ---- Search ------------------------------------------------------------------------------

void avl_search(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  std::vector<void*> order = shuffled(keys);
  aht_avl_tree* tree = filled_tree(keys);
  for (auto _ : state) {
    for (void* key : order) {
      void* data;
      benchmark::DoNotOptimize(aht_avl_search(tree, key, &data));
      benchmark::DoNotOptimize(data);
    }
  }
  per_op(state, keys.size());
  aht_avl_free(tree);
}

template <typename Table>
void map_search(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  std::vector<void*> order = shuffled(keys);
  Table table = filled_map<Table>(keys);
  for (auto _ : state) {
    for (void* key : order) {
      auto found = table.find(key);
      benchmark::DoNotOptimize(found);
      benchmark::DoNotOptimize(found->second);
    }
  }
  per_op(state, keys.size());
}

// ---- Deletion ----------------------------------------------------------------------------

void avl_delete(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  std::vector<void*> order = shuffled(keys);
  for (auto _ : state) {
    state.PauseTiming();
    aht_avl_tree* tree = filled_tree(keys);
    state.ResumeTiming();
    for (void* key : order) {
      void* data;
      benchmark::DoNotOptimize(aht_avl_delete(tree, key, &data));
    }
    state.PauseTiming();
    aht_avl_free(tree);
    state.ResumeTiming();
  }
  per_op(state, keys.size());
}

template <typename Table>
void map_delete(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  std::vector<void*> order = shuffled(keys);
  for (auto _ : state) {
    state.PauseTiming();
    Table table = filled_map<Table>(keys);
    state.ResumeTiming();
    for (void* key : order) benchmark::DoNotOptimize(table.erase(key));
  }
  per_op(state, keys.size());
}

// ---- Full walk ---------------------------------------------------------------------------

void avl_walk(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  aht_avl_tree* tree = filled_tree(keys);
  for (auto _ : state) {
    aht_avl_node* cursor = nullptr;
    while (void* data = aht_avl_tree_iterate(tree, &cursor)) benchmark::DoNotOptimize(data);
  }
  per_op(state, keys.size());
  aht_avl_free(tree);
}

void map_walk(benchmark::State& state) {
  const auto& keys = keys_of(state.range(0));
  std_table table = filled_map<std_table>(keys);
  for (auto _ : state) {
    for (const auto& entry : table) benchmark::DoNotOptimize(entry.second);
  }
  per_op(state, keys.size());
}

// With --benchmark_repetitions, "min" is the figure least disturbed by other work on the
// machine.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min", [](const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
  });
}

BENCHMARK(avl_insert)->Apply(sizes);
BENCHMARK(map_insert<std_table>)->Name("map_insert")->Apply(sizes);
BENCHMARK(map_insert<call_table>)->Name("map_call_insert")->Apply(sizes);
BENCHMARK(avl_search)->Apply(sizes);
BENCHMARK(map_search<std_table>)->Name("map_search")->Apply(sizes);
BENCHMARK(map_search<call_table>)->Name("map_call_search")->Apply(sizes);
BENCHMARK(avl_delete)->Apply(sizes);
BENCHMARK(map_delete<std_table>)->Name("map_delete")->Apply(sizes);
BENCHMARK(map_delete<call_table>)->Name("map_call_delete")->Apply(sizes);
BENCHMARK(avl_walk)->Apply(sizes);
BENCHMARK(map_walk)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  report_memory_per_entry();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
