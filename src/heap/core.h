// The heap's core as the layers in front of it use it (core.cpp): the per-thread caches
// (cache.h) and the entry points (entry.cpp, stats.cpp, ialloc.cpp). Each call takes the
// heap lock itself and calls nothing in front of it: the entry points call the caches, the
// caches' misses call the core, and the core never calls back.
#ifndef QUORBEL_HEAP_CORE_H
#define QUORBEL_HEAP_CORE_H

#include <cstddef>

#include "heap/heap_internal.h"

// dlmalloc and dlfree of the heap alone.
void* heap_malloc(size_t bytes);
void heap_free(void* mem);
// Releases n blocks as heap_free would, under one acquisition of the heap lock; each block's
// first word links to the next.
void heap_free_chain(void* first, size_t n);
// heap_free(mem) and then heap_malloc(bytes), under one acquisition of the heap lock.
void* heap_free_and_malloc(void* mem, size_t bytes);
// dlcalloc of the heap alone for a request (count × size, already checked).
void* heap_calloc(size_t request);
// The in-place part of dlrealloc (bytes below kMaxRequest): the block, resized where it
// stands, or null with *usable set to the bytes the caller has to copy when it moves it.
void* heap_resize_in_place(void* mem, size_t bytes, size_t* usable);
// dlmemalign for an alignment above 16, and dlposix_memalign once its arguments are checked.
void* heap_memalign(size_t alignment, size_t bytes);

// A block for the heap's own bookkeeping (a thread's cache record): an in-use chunk that the
// statistics count with the free bytes, since it is none of the program's. Null when the
// heap has no memory for it.
void* heap_allocate_bookkeeping(size_t bytes);
void heap_free_bookkeeping(void* mem);

#endif  // QUORBEL_HEAP_CORE_H
