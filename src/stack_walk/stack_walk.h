// Call-stack capture (src/stack_walk): walk_stack, clone_stack and free_stack are declared
// in quorbel.h. This header adds the choice of unwinder, settled once at set-up.
#ifndef QUORBEL_STACK_WALK_H
#define QUORBEL_STACK_WALK_H

#include <cstdint>

#include "quorbel.h"

inline constexpr const char* kStackWalkFile = "src/stack_walk";

// Upper bound of the stack depth: walk_stack keeps depth + skip addresses on the calling
// thread's own stack, which may be small (JVM threads, signal handlers).
inline constexpr int32_t kMaxStackDepth = 256;

// Selects the unwinder from the value of the `unwinder` option: "backtrace" (the default,
// also for a null value) or "libunwind" (loaded with dlopen; when it cannot be loaded a
// message says so and backtrace stays in force). Returns 0, or 1 for an unknown value
// (after a message). Called by the pipeline set-up before any thread is traced.
int select_unwinder(const char* value);

// From now on each thread that captures keeps a few record blocks for depth addresses at
// hand (refilled from the private heap several at a time, handed back when the thread
// ends), so that a capture seldom takes the heap lock. Called once by the pipeline set-up
// with the configured depth, before any thread is traced; later calls, and depths
// beyond 64, change nothing (captures then take their records from the heap one by one).
void reserve_stack_records(int32_t depth);

// For the threads that release the records of handled events (the event processing
// threads): takes a record that is done with for the capturing threads to use again, and
// returns true, or returns false when this record cannot be used again (no reserve in
// use, or not a one-block record large enough), in which case the caller releases it.
// Taken records reach the capturing threads in chains; publish_recycled_stacks hands on
// the chain the calling thread began, and each thread calls it before it pauses.
bool recycle_stack(call_stack* record);
void publish_recycled_stacks();

// A record for count addresses, from the calling thread's reserve when it fits there, else
// from the private heap; null without memory. Released with free_stack (or recycled).
call_stack* new_stack_record(uint32_t count);

// The private-heap blocks that a record occupies, for a holder that releases them itself
// (in bulk): the record, and its array when that is a block of its own. Returns 1 or 2;
// free_stack releases exactly these.
int stack_blocks(call_stack* record, void* blocks[2]);

// Walks the calling thread keeps for repeated captures (libunwind only, and only on a
// thread with a record reserve); for tests and benchmarks.
uint32_t stack_walk_kept_walks();

// Addresses a capture may keep in the caller's own storage (walk_stack_into), and so in an
// event slot, with no record of the heap.
inline constexpr uint32_t kInlineFrames = 8;

// As walk_stack, into out and its storage for at most kInlineFrames addresses (depth is
// capped there) instead of a new record: nothing comes from the heap. Returns out, or null
// when no capture could be made (called from inside a capture).
call_stack* walk_stack_into(int32_t depth, int32_t skip, call_stack* out, void** storage);

// Non-zero while this thread captures a stack or registers its record reserve: what it
// allocates meanwhile is the agent's own, served untraced (the hooks read this). Initial-exec,
// so that reading it never allocates.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local int stack_walk_busy;

// Where the calling thread's last capture read its addresses from, when the walk knows it
// (a kept walk, or the walk from the unwinding tables; not backtrace or libunwind's own).
struct walk_slots {
  const uintptr_t* slots;  // by the unwinder's index: the capture's own frames first
  int32_t count;
  int32_t skip;  // the frames the capture dropped before the record's first address
};
extern __attribute__((tls_model("initial-exec"))) constinit thread_local walk_slots _walk_slots;

// The stack slot that held address index of the calling thread's last capture (the return
// address of the frame that called the one before it), or 0 when the walk did not say.
inline uintptr_t stack_walk_slot(uint32_t index) {
  const walk_slots& last = _walk_slots;
  const int64_t at = static_cast<int64_t>(index) + last.skip;
  // The first two are the capture's own frames, whose slots a kept walk does not hold.
  if (last.slots == nullptr || at < 2 || at >= last.count) return 0;
  return last.slots[at];
}

#endif  // QUORBEL_STACK_WALK_H
