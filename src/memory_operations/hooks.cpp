// The four allocation hooks, their installation and removal, and the block helpers that
// keep blocks of the two allocators apart.
//
// Threads: the hooks run on every thread, concurrently, and keep no state of their own;
// configure/shutdown run on the start-up thread. Locks: none here. The private heap locks
// itself, the trace gate takes its read lock, the producers take _event_mutex; stack
// capture runs with no lock of the agent held.
//
// Frame structure: index 0 of a captured stack must be the return address into the code
// that called the allocator, so walk_stack(depth, 4) drops exactly: walk_stack, the traced
// half of the hook, the hook, the entry point. Each hook serves the untraced call itself
// and hands a traced one to its traced half with a real call (no tail call); the traced
// half calls walk_stack from its own frame (no helper in between), and the entry points
// call the hooks with a real call too. Kept out of line, the traced half's registers and
// stack space cost the untraced calls nothing.
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elf/got_patch.h"
#include "event_processing/housekeeping.h"
#include "event_processing/producers.h"
#include "heap/heap.h"
#include "java_frames/java_frames.h"
#include "memory_operations/agent_only.h"
#include "memory_operations/memory_operations.h"
#include "memory_operations/trigger.h"
#include "quorbel.h"
#include "stack_walk/stack_walk.h"
#include "stack_walk/tables.h"

extern "C" void __libc_free(void* block);

// ---- Hook table ------------------------------------------------------------------------

static hook_table _no_hooks;
std::atomic<hook_table*> _hooks{&_no_hooks};

static malloc_hook_function _original_malloc;
static realloc_hook_function _original_realloc;
static free_hook_function _original_free;
static memalign_hook_function _original_memalign;

// Set while the calling thread does the agent's own work on a traced path (stack capture,
// the heap call, posting). An allocation made meanwhile (the first backtrace loads its
// unwinder; libunwind may allocate) is served untraced instead of recursing into tracing.
// Initial-exec TLS: one load off the thread pointer, no call.
static __thread int _inside_agent __attribute__((tls_model("initial-exec")));

__thread size_t _pvalloc_asked_size __attribute__((tls_model("initial-exec")));

// ---- Blocks of two allocators ----------------------------------------------------------

using usable_size_function = size_t (*)(void*);
static std::atomic<usable_size_function> _glibc_usable_size{nullptr};

// glibc's malloc_usable_size, for blocks it handed out: found once in the C library's own
// symbol table (so never our own entry point), never by asking the loader. These helpers
// run inside allocator calls, and a loader call that succeeds releases the calling thread's
// pending dlerror record: glibc's dlerror builds its message with malloc and realloc and
// then writes into that record, which would then be a freed block of glibc's (the JVM's
// symbol lookups end that way, and glibc's thread-cache list broke at the thread's end).
static usable_size_function _glibc_usable_size_function() {
  usable_size_function function = _glibc_usable_size.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<usable_size_function>(libc_definition("malloc_usable_size"));
    if (function != nullptr) _glibc_usable_size.store(function, std::memory_order_release);
  }
  return function;
}

static size_t _foreign_usable_size(void* block) {
  usable_size_function function = _glibc_usable_size_function();
  return function != nullptr ? function(block) : 0;
}

// For a caller that has asked heap_owns already (owned: the private heap's block).
static inline void _release_known_owner(void* block, bool owned) {
  if (owned) {
    dlfree(block);
  } else if (block != nullptr) {
    __libc_free(block);
  }
}

void _release_block(void* block) {
  _release_known_owner(block, block != nullptr && heap_owns(block));
}

static inline size_t _usable_size_known_owner(void* block, bool owned) {
  if (block == nullptr) return 0;
  return owned ? dlmalloc_usable_size(block) : _foreign_usable_size(block);
}

size_t _usable_size(void* block) {
  return _usable_size_known_owner(block, block != nullptr && heap_owns(block));
}

// Moves a foreign block into the private heap; the foreign block goes back to glibc.
static void* _adopt_foreign_block(void* block, size_t size) {
  void* adopted = dlmalloc(size);
  if (adopted == nullptr) return nullptr;
  size_t kept = _foreign_usable_size(block);
  std::memcpy(adopted, block, kept < size ? kept : size);
  __libc_free(block);
  return adopted;
}

void* _resize_block(void* block, size_t size) {
  if (block == nullptr || heap_owns(block)) return dlrealloc(block, size);
  return _adopt_foreign_block(block, size);
}

// ---- The hooks -------------------------------------------------------------------------

// What a call is: traced; the agent's own work (inside a traced call or a stack capture,
// where an unwinder may allocate, or on a pipeline thread), served untraced with its blocks marked
// as the agent's, so that freeing them later never reads as unmatched; or untraced (the gate is
// closed). The gate (one load) is asked before the thread's identity (a call and two
// comparisons), so that a closed gate costs least; a pipeline thread's blocks made while it
// is closed stay unmarked, and their frees are not counted after a late start anyway.
enum call_kind { kTraced, kAgentWork, kUntraced };
static inline call_kind _call_kind() {
  if (_inside_agent != 0 || stack_walk_busy != 0) return kAgentWork;
  if (!trace_gate_open()) return kUntraced;
  return current_thread_is_profiler() != 0 ? kAgentWork : kTraced;
}

// The block mark says the agent knows a block: it recorded the block's allocation, or made
// the block for itself. A free of a known block needs no stack: it is either matched or
// one of the agent's own. Blocks of another allocator are never known.
static inline void _mark_untraced(void* block, call_kind kind) {
  if (block == nullptr) return;
  if (kind == kAgentWork) {
    heap_set_block_mark(block);
  } else {
    heap_clear_block_mark(block);  // a reused chunk may carry an earlier owner's mark
  }
}
static inline void _mark_traced(void* block, bool posted) {
  if (posted) {
    heap_set_block_mark(block);
  } else {
    heap_clear_block_mark(block);  // its allocation was dropped: its free must say who
  }
}
// owned: block is the private heap's (heap_owns), as the traced halves ask once.
static inline bool _is_known(void* block, bool owned) {
  return owned && heap_block_marked(block);
}
// Frees that need no stack: of known blocks, and in a run that began in a running process,
// of blocks the private heap never served (glibc's, from before the attach), which are
// counted once, together, rather than each by its stack.
static inline bool _needs_no_stack(void* block, bool owned) {
  return _is_known(block, owned) || (!owned && block != nullptr && run_attached());
}

// A traced call's stack: captured into the traced half's own frame when the configured
// depth fits an event (the event then holds the addresses, and nothing comes from the
// heap), else into a record of the heap that goes with the event. Each traced half calls
// one of the two captures from its own frame, so that the skip holds for both.
struct captured_stack {
  call_stack record;
  void* addresses[kInlineFrames];
};
static inline bool _capture_in_place() {
  return get_stack_depth() <= static_cast<int32_t>(kInlineFrames);
}
inline constexpr int32_t kSkippedFrames = 4;
#define CAPTURE_STACK_AT(in_place, captured, depth)                                                \
  ((in_place) ? walk_stack_into((depth), kSkippedFrames, &(captured).record, (captured).addresses) \
              : walk_stack((depth), kSkippedFrames))
#define CAPTURE_STACK(in_place, captured) CAPTURE_STACK_AT(in_place, captured, get_stack_depth())
// An allocation's stack. In a JVM a walk that filled the depth without meeting Java code
// is walked again a few frames further (see java_frames_walk_further), from the same frame.
#define CAPTURE_ALLOCATION(in_place, captured)                                                   \
  ({                                                                                             \
    call_stack* _walked = CAPTURE_STACK(in_place, captured);                                     \
    if (_walked != nullptr && java_frames_walk_further(_walked, get_stack_depth())) {            \
      _drop_stack(_walked, in_place);                                                            \
      _walked = CAPTURE_STACK_AT(in_place, captured, java_frames_walk_depth(get_stack_depth())); \
    }                                                                                            \
    _walked;                                                                                     \
  })
// Keeps the call before it from becoming a tail call, which would take the hook's frame
// out of the stack that the traced half captures.
static inline void _keep_frame() {
  __asm__ volatile("" ::: "memory");
}
// Releases a stack that no event took over: only a record of the heap needs it.
static inline void _drop_stack(call_stack* stack, bool in_place) {
  if (stack != nullptr && !in_place) free_stack(stack);
}

__attribute__((noinline)) static void* _traced_malloc(size_t size) {
  _inside_agent = 1;
  bool in_place = _capture_in_place();
  captured_stack captured;
  // Java frames that do not fit the frame's storage move the stack to a record.
  call_stack* stack = java_frames_on_capture(CAPTURE_ALLOCATION(in_place, captured), &in_place);
  void* block = dlmalloc(size);
  if (block != nullptr) {
    // Marked first, while the block's header is at hand and before the event's stores are
    // under way; unmarked again in the rare case that the event is dropped.
    heap_set_block_mark(block);
    const bool posted = stack != nullptr && post_malloc_event(block, size, stack, in_place);
    if (!posted) {
      heap_clear_block_mark(block);
      _drop_stack(stack, in_place);
    }
  } else {
    _drop_stack(stack, in_place);
  }
  _inside_agent = 0;
  return block;
}

__attribute__((noinline)) static void* _hooked_malloc(size_t size, const void*) {
  const call_kind kind = _call_kind();
  if (__builtin_expect(kind == kTraced, 0)) {
    void* block = _traced_malloc(size);
    _keep_frame();
    return block;
  }
  void* block = dlmalloc(size);
  _mark_untraced(block, kind);
  return block;
}

__attribute__((noinline)) static void* _traced_memalign(size_t alignment, size_t size) {
  _inside_agent = 1;
  bool in_place = _capture_in_place();
  captured_stack captured;
  call_stack* stack = java_frames_on_capture(CAPTURE_ALLOCATION(in_place, captured), &in_place);
  void* block = dlmemalign(alignment, size);
  if (block != nullptr) {
    const size_t asked = _pvalloc_asked_size;
    const bool posted = stack != nullptr &&
                        post_memalign_event(block, asked != 0 ? asked - 1 : size, stack, in_place);
    _mark_traced(block, posted);
    if (!posted) _drop_stack(stack, in_place);
  } else {
    _drop_stack(stack, in_place);
  }
  _inside_agent = 0;
  return block;
}

__attribute__((noinline)) static void* _hooked_memalign(size_t alignment, size_t size,
                                                        const void*) {
  const call_kind kind = _call_kind();
  if (__builtin_expect(kind == kTraced, 0)) {
    void* block = _traced_memalign(alignment, size);
    _keep_frame();
    return block;
  }
  void* block = dlmemalign(alignment, size);
  _mark_untraced(block, kind);
  return block;
}

// free leaves errno alone (glibc has since 2.33), and the capture may not: libunwind
// probes addresses with system calls that fail. The untraced path needs no keeping: the
// private heap keeps errno itself where it calls the kernel, and glibc's free does too.
__attribute__((noinline)) static void _traced_free(void* block) {
  const int saved_errno = errno;
  _inside_agent = 1;
  const bool owned = block != nullptr && heap_owns(block);
  // A known block's free changes the report only through the allocation it matches: no
  // stack. Any other free may be unmatched, and is counted by its stack.
  if (_needs_no_stack(block, owned)) {
    post_free_event(block, nullptr, false);
  } else {
    const bool in_place = _capture_in_place();
    captured_stack captured;
    call_stack* stack = CAPTURE_STACK(in_place, captured);
    // Posted while the block is still held: no other thread can be handed this address
    // (and post its allocation) before the free reaches its ring.
    if (stack != nullptr && !post_free_event(block, stack, in_place)) _drop_stack(stack, in_place);
  }
  _release_known_owner(block, owned);
  _inside_agent = 0;
  errno = saved_errno;
}

__attribute__((noinline)) static void _hooked_free(void* block, const void*) {
  if (__builtin_expect(_call_kind() == kTraced, 0)) {
    _traced_free(block);
    _keep_frame();
    return;
  }
  _release_block(block);
}

// The traced resize keeps the old block until its event is posted. A block that cannot
// grow where it stands is moved by hand (new block, copy, post, release) rather than by
// dlrealloc, which would release the old address before the event reaches its ring.
static void* _resize_and_post(void* block, bool owned, bool known, size_t size, call_stack* stack,
                              bool in_place) {
  void* resized = block == nullptr ? dlmalloc(size)
                  : owned          ? dlrealloc_in_place(block, size)
                                   : nullptr;
  if (resized == nullptr && block != nullptr) {
    resized = dlmalloc(size);
    if (resized != nullptr) {
      size_t kept = _usable_size_known_owner(block, owned);
      std::memcpy(resized, block, kept < size ? kept : size);
    }
  }
  if (resized == nullptr) {
    _drop_stack(stack, in_place);
    return nullptr;
  }
  const bool posted =
      stack != nullptr && post_realloc_event(block, resized, size, stack, known, in_place);
  if (!posted) _drop_stack(stack, in_place);
  _mark_traced(resized, posted);
  if (resized != block) _release_known_owner(block, owned);
  return resized;
}

__attribute__((noinline)) static void* _traced_realloc(void* block, size_t size) {
  _inside_agent = 1;
  const bool owned = block != nullptr && heap_owns(block);
  const bool known = _needs_no_stack(block, owned);  // before a resize can rewrite its header
  bool in_place = _capture_in_place();
  captured_stack captured;
  call_stack* stack = java_frames_on_capture(CAPTURE_ALLOCATION(in_place, captured), &in_place);
  void* resized = _resize_and_post(block, owned, known, size, stack, in_place);
  _inside_agent = 0;
  return resized;
}

__attribute__((noinline)) static void* _hooked_realloc(void* block, size_t size, const void*) {
  const call_kind kind = _call_kind();
  if (__builtin_expect(kind == kTraced, 0)) {
    void* resized = _traced_realloc(block, size);
    _keep_frame();
    return resized;
  }
  void* resized = _resize_block(block, size);
  _mark_untraced(resized, kind);
  return resized;
}

// ---- Installation and removal ----------------------------------------------------------

static constexpr int kTriggerFailureLine = 239;
static constexpr int kRedirectFailureLine = 252;

// In a child made by fork the pipeline threads do not exist: it must not trace. (A child of
// _Fork runs no handlers; the wiped hook page alone keeps it from tracing. No stream buffers
// report text that a child could write out again: snapshots go out in whole writes.)
static void _after_fork_in_child() {
  hook_table* table = _hooks.load(std::memory_order_relaxed);
  table->malloc_hook.store(nullptr, std::memory_order_relaxed);
  table->realloc_hook.store(nullptr, std::memory_order_relaxed);
  table->free_hook.store(nullptr, std::memory_order_relaxed);
  table->memalign_hook.store(nullptr, std::memory_order_relaxed);
  event_processing_configured.store(0, std::memory_order_relaxed);
}

// The hook table moves to the heap's wipe-on-fork page, which the kernel clears in every
// child (fork and _Fork alike). Where the kernel cannot do that, the heap's fork handler
// and this module's clear it (fork only).
static hook_table* _wipe_on_fork_table() {
  void* area = heap_wipe_on_fork_area(sizeof(hook_table));
  return area != nullptr ? static_cast<hook_table*>(area) : &_no_hooks;
}

constexpr int kGranularityOption = -2;
constexpr int kAgentGranularity = 64 * 1024;

extern "C" QUORBEL_API int configure_memory_operation_hooking(config_option** options) {
  (void)options;
  // The process's first backtrace loads the unwinder (and allocates): do it here, before
  // any hook can be asked to trace.
  void* warm_up[1];
  backtrace(warm_up, 1);
  // glibc's block sizing too, so that no allocator call has to find it.
  _glibc_usable_size_function();

  // The processing threads map the captures' rule table once events come (an untraced
  // process never touches it), and look for objects the C library loaded by itself, which
  // agent-only mode must redirect; a late trace start lets Java frames catch up.
  event_processing_add_housekeeping(HOUSEKEEPING_FIRST_EVENTS, &map_stack_walk_rules);
  event_processing_add_housekeeping(HOUSEKEEPING_EVERY_FEW_EVENTS, &agent_only_refresh);
  // Objects the C library unloads by itself, past the exported dlclose.
  event_processing_add_housekeeping(HOUSEKEEPING_EVERY_FEW_EVENTS,
                                    &stack_walk_forget_rules_if_unloaded);
  set_trace_start_hook(&java_frames_trace_began);

  int trigger = configure_triggering();
  if (trigger != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't configure triggering: %d File: %s, Line %d\n",
                 trigger, kMemoryOperationsFile, kTriggerFailureLine);
    return 1;
  }

  hook_table* current = _hooks.load(std::memory_order_relaxed);
  _original_malloc = current->malloc_hook.load(std::memory_order_relaxed);
  _original_realloc = current->realloc_hook.load(std::memory_order_relaxed);
  _original_free = current->free_hook.load(std::memory_order_relaxed);
  _original_memalign = current->memalign_hook.load(std::memory_order_relaxed);

  // The heap grows its break by the granularity, a page by default: serving a JVM's
  // start-up that way took hundreds of break calls. 64 KiB units take a tenth of them and
  // leave at most that much more unused at the top.
  dlmallopt(kGranularityOption, kAgentGranularity);
  hook_table* table = _wipe_on_fork_table();
  pthread_atfork(nullptr, nullptr, _after_fork_in_child);
  // free and realloc first: both allocators here are the private heap, so the order only
  // matters for what a thread sees between two stores, and every mix is consistent.
  table->free_hook.store(_hooked_free, std::memory_order_relaxed);
  table->realloc_hook.store(_hooked_realloc, std::memory_order_relaxed);
  table->memalign_hook.store(_hooked_memalign, std::memory_order_relaxed);
  table->malloc_hook.store(_hooked_malloc, std::memory_order_relaxed);
  _hooks.store(table, std::memory_order_release);

  // Without a preload the process's objects still call glibc: redirect them to us.
  int redirect = install_agent_only_mode();
  if (redirect != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't redirect the allocator: %d File: %s, Line %d\n",
                 redirect, kMemoryOperationsFile, kRedirectFailureLine);
    return 2;
  }
  return 0;
}

// Puts back what installation found (null: serve untraced). The private heap goes on
// serving the process, so every block, from before or after, stays valid and is released
// to the allocator that owns it.
extern "C" QUORBEL_API void shutdown_memory_operation_hooking(void) {
  hook_table* table = _hooks.load(std::memory_order_relaxed);
  table->malloc_hook.store(_original_malloc, std::memory_order_relaxed);
  table->memalign_hook.store(_original_memalign, std::memory_order_relaxed);
  table->realloc_hook.store(_original_realloc, std::memory_order_relaxed);
  table->free_hook.store(_original_free, std::memory_order_relaxed);
}

// ---- A stopped run ---------------------------------------------------------------------

// After a stop the private heap keeps serving every call the redirect or the preload sends
// here (its blocks must come back to it), untraced; each block it hands out is marked as
// known, so that a later run (an attach after the stop) takes its free as that of a block
// from before the run, without a stack, and never as an unmatched free.
static void* _stopped_malloc(size_t size, const void*) {
  void* block = dlmalloc(size);
  if (block != nullptr) heap_set_block_mark(block);
  return block;
}

static void _stopped_free(void* block, const void*) {
  _release_block(block);
}

static void* _stopped_realloc(void* block, size_t size, const void*) {
  void* resized = _resize_block(block, size);
  if (resized != nullptr) heap_set_block_mark(resized);
  return resized;
}

static void* _stopped_memalign(size_t alignment, size_t size, const void*) {
  void* block = dlmemalign(alignment, size);
  if (block != nullptr) heap_set_block_mark(block);
  return block;
}

void pause_memory_operation_hooking() {
  hook_table* table = _hooks.load(std::memory_order_relaxed);
  table->malloc_hook.store(_stopped_malloc, std::memory_order_relaxed);
  table->memalign_hook.store(_stopped_memalign, std::memory_order_relaxed);
  table->realloc_hook.store(_stopped_realloc, std::memory_order_relaxed);
  table->free_hook.store(_stopped_free, std::memory_order_relaxed);
}

void resume_memory_operation_hooking() {
  hook_table* table = _hooks.load(std::memory_order_relaxed);
  table->free_hook.store(_hooked_free, std::memory_order_relaxed);
  table->realloc_hook.store(_hooked_realloc, std::memory_order_relaxed);
  table->memalign_hook.store(_hooked_memalign, std::memory_order_relaxed);
  table->malloc_hook.store(_hooked_malloc, std::memory_order_relaxed);
}
