// How the processing threads give memory back. Threads that miss their heap caches take
// the heap lock; if a processing thread also took it for every block it makes or drops
// (several per event), it would hand the lock and the heap's cache lines back and forth
// with them on every event. So, on each processing thread, with memory of its own:
//  - each event's stack goes back to the capturing threads for reuse (recycle_stack), and
//    the chain begun is handed on before this thread pauses;
//  - other blocks it is done with (stacks that cannot be reused) are set aside and handed
//    back in one dlbulk_free per batch, and all of them before it pauses.
// Threads: each processing thread's batch is its own. On any other thread (tests
// run the processing code on theirs) every block goes straight back where it came from, as
// it would without any of this.
#include "event_processing/internal.h"
#include "heap/heap.h"
#include "stack_walk/stack_walk.h"

namespace {

constexpr size_t kReleaseBatch = 128;

// One processing thread's memory.
struct thread_memory {
  void* release_batch[kReleaseBatch];
  size_t release_count;
};
thread_memory _memory[kMaxShards];

__attribute__((tls_model("initial-exec"))) thread_local processing_shard* _current_shard = nullptr;

inline thread_memory* _own_memory() {
  return _current_shard != nullptr ? &_memory[_current_shard->number] : nullptr;
}

// A private-heap block to hand back with the next batch, or at once off a processing thread.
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

bool _on_processing_thread() {
  return _current_shard != nullptr;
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

void become_processing_thread(processing_shard* shard) {
  if (shard == nullptr) release_set_aside_blocks();
  _current_shard = shard;
}
