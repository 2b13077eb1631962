// The agent's mark on in-use blocks (heap.h): the chunk header's spare bit, which every
// size and in-use test of the heap masks off. Changed with atomic operations, because the
// heap may rewrite the P bit of the same word from another thread (the neighbour before
// this block changing state); the heap's own change is a plain load and store, so it can
// undo a mark change made between the two, never a bit of its own.
#include <cstddef>

#include "heap/heap.h"
#include "heap/heap_internal.h"

void heap_set_block_mark(void* block) {
  __atomic_fetch_or(&_mem2chunk(block)->head, kFlag4, __ATOMIC_RELAXED);
}

static_assert(kHeapBlockMarkBit == kFlag4);
static_assert(offsetof(heap_chunk, head) + kWord == 2 * kWord);  // the word before the block
static_assert(sizeof(unsigned long) == sizeof(size_t));

void heap_clear_block_mark_slow(void* block) {
  __atomic_fetch_and(&_mem2chunk(block)->head, ~kFlag4, __ATOMIC_RELAXED);
}
