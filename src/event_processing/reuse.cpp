// How the processing threads give memory back. Threads that miss their heap caches take
// the heap lock; if a processing thread also took it for every block it makes or drops
// (several per event), it would hand the lock and the heap's cache lines back and forth
// with them on every event. So, on each processing thread, with memory of its own:
//  - each event's stack goes back to the capturing threads for reuse (recycle_stack), and
//    the chain begun is handed on before this thread pauses;
//  - other blocks it is done with (stacks that cannot be reused, records beyond the pools'
//    bounds) are set aside and handed back in one dlbulk_free per batch, and all of them
//    before it pauses;
//  - table nodes, fixed-size records made and dropped with caller and library records,
//    are kept in a bounded pool for reuse, refilled several at a time.
// Threads: each processing thread's batch and pool are its own. On any other thread (tests
// run the processing code on theirs) every block goes straight back where it came from, as
// it would without any of this.
#include "base/aht_avl.h"
#include "event_processing/internal.h"
#include "heap/heap.h"
#include "stack_walk/stack_walk.h"

namespace {

constexpr size_t kReleaseBatch = 128;

// A private-heap block to hand back with the next batch, or at once off a processing thread.
void _set_aside(void* block);

// Bounded, so that a burst of live blocks that ends does not keep its records here.
constexpr size_t kPoolLimit = 4096;

struct record_pool {
  void* free_list = nullptr;
  size_t count = 0;
  bool pipeline_memory;  // from _pipeline_allocate (the tests' seam), else dlmalloc
};

// One processing thread's memory.
struct thread_memory {
  void* release_batch[kReleaseBatch];
  size_t release_count;
  record_pool node_pool;
};
thread_memory _memory[kMaxShards];

__attribute__((tls_model("initial-exec"))) thread_local processing_shard* _current_shard = nullptr;

inline thread_memory* _own_memory() {
  return _current_shard != nullptr ? &_memory[_current_shard->number] : nullptr;
}

void _set_aside(void* block) {
  if (block == nullptr) return;
  thread_memory* memory = _own_memory();
  if (memory == nullptr) {
    dlfree(block);
    return;
  }
  memory->release_batch[memory->release_count++] = block;
  if (memory->release_count == kReleaseBatch) release_set_aside_blocks();
}

// An empty pool is refilled this many records at a time, under one acquisition of the
// heap lock: while the number of live blocks grows, every event needs new records.
constexpr size_t kPoolRefill = 32;

void _pool_push(record_pool* pool, void* block) {
  *static_cast<void**>(block) = pool->free_list;
  pool->free_list = block;
  ++pool->count;
}

void* _pool_take(record_pool* pool, size_t bytes) {
  if (pool->free_list == nullptr) {
    if (pool->pipeline_memory && _pipeline_allocate != dlmalloc) return _pipeline_allocate(bytes);
    void* blocks[kPoolRefill];
    const size_t made = heap_allocate_many(bytes, kPoolRefill, blocks);
    if (made == 0) return nullptr;
    for (size_t i = 1; i < made; ++i) _pool_push(pool, blocks[i]);
    return blocks[0];
  }
  void* block = pool->free_list;
  pool->free_list = *static_cast<void**>(block);
  --pool->count;
  return block;
}

void _pool_release(record_pool* pool, void* block) {
  if (pool->pipeline_memory && _pipeline_release != dlfree) {
    _pipeline_release(block);
  } else {
    _set_aside(block);
  }
}

void _pool_put(record_pool* pool, void* block) {
  if (pool->count == kPoolLimit) {
    _pool_release(pool, block);
    return;
  }
  _pool_push(pool, block);
}

bool _on_processing_thread() {
  return _current_shard != nullptr;
}

// Every table node is the same size, so one pool serves all tables. The tables' memory
// functions also serve their tree records, which are smaller: only blocks that can hold a
// node are pooled.
void* _node_allocate(size_t bytes) {
  if (bytes == sizeof(aht_avl_node) && _on_processing_thread()) {
    return _pool_take(&_own_memory()->node_pool, bytes);
  }
  return dlmalloc(bytes);
}

void _node_release(void* block) {
  if (block == nullptr) return;
  if (_on_processing_thread() && dlmalloc_usable_size(block) >= sizeof(aht_avl_node)) {
    _pool_put(&_own_memory()->node_pool, block);
  } else {
    dlfree(block);
  }
}

}  // namespace

void release_stack_later(call_stack* stack) {
  if (!_on_processing_thread()) {
    free_stack(stack);
    return;
  }
  if (recycle_stack(stack)) return;
  void* blocks[2];
  const int count = stack_blocks(stack, blocks);
  for (int i = 0; i < count; ++i) _set_aside(blocks[i]);
}

void release_set_aside_blocks() {
  thread_memory* memory = _own_memory();
  if (memory == nullptr) return;
  publish_recycled_stacks();
  if (memory->release_count == 0) return;
  dlbulk_free(memory->release_batch, memory->release_count);
  memory->release_count = 0;
}

void release_pooled_records() {
  // Off a processing thread (tests, with no pipeline running), every thread's pool.
  thread_memory* own = _own_memory();
  for (thread_memory& memory : _memory) {
    if (own != nullptr && &memory != own) continue;
    while (memory.node_pool.free_list != nullptr) {
      void* block = memory.node_pool.free_list;
      memory.node_pool.free_list = *static_cast<void**>(block);
      if (memory.node_pool.pipeline_memory && _pipeline_release != dlfree) {
        _pipeline_release(block);
      } else {
        dlfree(block);
      }
    }
    memory.node_pool.count = 0;
  }
  release_set_aside_blocks();
}

void become_processing_thread(processing_shard* shard) {
  if (shard == nullptr) release_set_aside_blocks();
  _current_shard = shard;
}

processing_shard* current_processing_shard() {
  return _current_shard;
}

void use_processing_memory_for_tables() {
  set_aht_avl_memory(_node_allocate, _node_release);
}
