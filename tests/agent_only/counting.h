// Interface of the counting replacement table used by the relocation-rewriting tests: a
// shared library holding the rewriting code and wrappers that count each allocator call by
// the object it came from, then forward to the C library.
#ifndef QUORBEL_TESTS_AGENT_ONLY_COUNTING_H
#define QUORBEL_TESTS_AGENT_ONLY_COUNTING_H

#include <stddef.h>
#include <stdint.h>

enum counting_origin {
  ORIGIN_EXECUTABLE,
  ORIGIN_EARLY,
  ORIGIN_LATE,
  ORIGIN_LATE_DEPENDENCY,
  ORIGIN_LIBC,
  ORIGIN_OTHER,
  ORIGIN_COUNT
};

enum counting_function {
  FN_MALLOC,
  FN_FREE,
  FN_CALLOC,
  FN_REALLOC,
  FN_MEMALIGN,
  FN_POSIX_MEMALIGN,
  FN_ALIGNED_ALLOC,
  FN_VALLOC,
  FN_PVALLOC,
  FN_USABLE_SIZE,
  FN_COUNT
};

extern "C" {
// Names the object holding `address` as the origin of calls made from it.
void counting_register(counting_origin origin, const void* address);
// Rewrites every loaded object with the counting table.
int counting_install(void);
void counting_refresh(void);
uint64_t counting_get(counting_origin origin, counting_function function);
// Whether the block was handed out by a counting wrapper and not yet released.
int counting_owns(void* block);
// Whether the object holding `address` was rewritten.
int counting_object_done(const void* address);
uint64_t counting_slots_written(void);
void* counting_libc_definition(const char* name);
}

#endif  // QUORBEL_TESTS_AGENT_ONLY_COUNTING_H
