// What the allocation hooks and the JNI entry points post to the event pipeline. A
// producer never blocks and never allocates here: an event takes a slot of its ring or is
// dropped and counted. Which ring an event meets depends on its block's address only, so
// the events of one block are handled in the order they were posted.
#ifndef QUORBEL_EVENT_PROCESSING_PRODUCERS_H
#define QUORBEL_EVENT_PROCESSING_PRODUCERS_H

#include <atomic>
#include <cstdint>

#include "quorbel.h"
#include "stack_walk/stack_walk.h"

// The producers the hooks use, which say whether the event was posted and leave a dropped
// event's stack with the caller. A stack of at most kInlineFrames addresses made by
// walk_stack_into (in_place) is copied into the event, and stays the caller's; any other
// goes with the event. post_realloc_event: old_block_known when the agent recorded or made
// the old block, so that its release is never unmatched.
bool post_malloc_event(void* pointer, uint64_t size, call_stack* stack, bool in_place);
bool post_memalign_event(void* pointer, uint64_t size, call_stack* stack, bool in_place);
bool post_realloc_event(void* old_pointer, void* new_pointer, uint64_t size, call_stack* stack,
                        bool old_block_known, bool in_place);
bool post_free_event(void* pointer, call_stack* stack, bool in_place);

// For a thread about to unload an object (dlclose): waits, for a bounded time, until the
// processing threads have handled every event posted so far, so that the frames of their
// stacks are named while the object is still loaded. Returns at once on a pipeline thread,
// or when the pipeline does not run.
void event_processing_settle_before_unload();

// 1 once set-up has fully succeeded; read without a lock by the JNI producers. A child made
// by fork, where the pipeline threads do not exist, clears it.
extern std::atomic<int16_t> event_processing_configured;

// Set by start-up before configure_event_processing when the agent was loaded into a
// running process (an attach): the blocks allocated before are not the private heap's (or,
// after an earlier run's stop, not in this run's tables), and their frees are counted once,
// on one record, rather than each by its stack. Read by the hooks on traced frees.
extern std::atomic<bool> event_processing_attached;
inline bool run_attached() {
  return event_processing_attached.load(std::memory_order_relaxed);
}

#endif  // QUORBEL_EVENT_PROCESSING_PRODUCERS_H
