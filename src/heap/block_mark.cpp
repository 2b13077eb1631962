// The agent's mark on in-use blocks (heap.h): the chunk header's spare bit, which every
// size and in-use test of the heap masks off. Changed with atomic operations, because the
// heap may rewrite the P bit of the same word from another thread (the neighbour before
// this block changing state); the heap's own change is a plain load and store, so it can
// undo a mark change made between the two, never a bit of its own.
#include "heap/heap_internal.h"

void heap_set_block_mark(void* block) {
  __atomic_fetch_or(&_mem2chunk(block)->head, kFlag4, __ATOMIC_RELAXED);
}

void heap_clear_block_mark(void* block) {
  heap_chunk* chunk = _mem2chunk(block);
  if ((_load_head(chunk) & kFlag4) != 0)
    __atomic_fetch_and(&chunk->head, ~kFlag4, __ATOMIC_RELAXED);
}

bool heap_block_marked(const void* block) {
  return (_load_head(_mem2chunk(block)) & kFlag4) != 0;
}
