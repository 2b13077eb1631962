// The private heap's interface to the rest of the agent beyond the exported dl calls of
// quorbel.h. Any thread.
#ifndef QUORBEL_HEAP_H
#define QUORBEL_HEAP_H

#include <cstddef>

// True exactly when p lies in memory that this heap obtained from the system and still
// holds: one of its segments or one of its directly mapped chunks. Memory of a heap that
// was forgotten (after a corruption reset, or in a forked child that inherited a heap in
// the middle of an update) still counts: it stays this heap's, although its blocks are no
// longer released. Blocks of any other allocator give false. A few loads, no lock.
bool heap_owns(const void* p);

// From now on the heap takes its system memory by mappings only, never from the program
// break: for a process whose other allocator (glibc's, which serves a process the library
// is not preloaded into) moves the break too. Two users of the break cannot agree on it:
// each may take memory the other holds, or give back memory the other uses. Any thread;
// before the heap's first system request, so that it never touches the break at all.
void heap_avoid_break();

// Up to n blocks of at least bytes each into blocks, as n calls of dlmalloc would give
// them, under one acquisition of the heap lock; stops at the first that cannot be had.
// The number of blocks made. For callers that keep a few blocks at hand.
size_t heap_allocate_many(size_t bytes, size_t n, void** blocks);

// dlrealloc_in_place for a caller that moves a block by hand when it cannot stay (a new
// block, the contents copied, the old one released): the block itself when it now has
// room for bytes, else null with the block unchanged and still the caller's; errno ENOMEM
// for bytes of 2^64 - 128 or more. It gives up where a move costs less: a block that the
// calling thread's cache serves, resized to a size the cache serves, is never grown or
// split under the heap lock (null then), as dlrealloc would move it through the cache
// instead, and dlmalloc and dlfree make that move without the lock. Any thread.
void* heap_try_realloc_in_place(void* mem, size_t bytes);

// A mark that holds only in the process that made it: heap_in_marked_process reads false
// in every child made by fork or _Fork (the mark lives on the heap's wipe-on-fork page;
// where the kernel cannot wipe pages, a fork handler clears it, for fork only). For state
// that a child inherits but must not use, such as locks of threads the child does not have.
void heap_mark_this_process();
bool heap_in_marked_process();

// Zeroed memory on the same page, of at least bytes (rounded up to 64), that reads zero
// again in every child made by fork or _Fork (for fork only where the kernel cannot wipe
// pages), for state of the agent's that no child may inherit, such as the table of the
// hooks that trace. Null when the page has no room left (kHeapWipeAreaBytes in all). Any
// thread; the memory stays in place for the life of the process.
inline constexpr size_t kHeapWipeAreaBytes = 256;
void* heap_wipe_on_fork_area(size_t bytes);

// A mark on an in-use block of this heap that the heap itself never sets or reads: a spare
// bit of the block's chunk header, which the heap clears whenever it writes a header
// afresh (and may leave set on a chunk it keeps for reuse). The tracing hooks mark the
// blocks whose allocation the agent has recorded or made for itself. Any thread, no lock;
// the caller holds the block, which must be this heap's (heap_owns). The heap may change
// another bit of the same word under its lock meanwhile, so a mark change can be lost to
// it, rarely: a reader must treat the mark as a hint that costs exactness nothing.
void heap_set_block_mark(void* block);
void heap_clear_block_mark_slow(void* block);
// Inline because every untraced allocation of the process asks it: the mark is bit 2 of
// the header word just before the block.
inline constexpr unsigned long kHeapBlockMarkBit = 4;
inline bool heap_block_marked(const void* block) {
  return (__atomic_load_n(static_cast<const unsigned long*>(block) - 1, __ATOMIC_RELAXED) &
          kHeapBlockMarkBit) != 0;
}
inline void heap_clear_block_mark(void* block) {
  if (heap_block_marked(block)) heap_clear_block_mark_slow(block);
}

// Whether an in-use block of this heap was mapped for it alone (both in-use bits of its
// chunk header clear): fresh from the kernel, hence already zero. Inline for calloc.
inline bool heap_block_is_fresh_mapping(const void* block) {
  return (static_cast<const unsigned long*>(block)[-1] & 3) == 0;
}

#endif  // QUORBEL_HEAP_H
