// Allocation interception (src/memory_operations): the four hooks that serve and trace every
// allocator call of the process, the hook pointers through which the process's entry points
// reach them, and the block helpers that keep foreign blocks away from the private heap.
//
// The C library offers no usable hook variables, so the library defines the process's
// allocator entry points itself (interpose.cpp, libquorbel.so only) and each entry point
// calls through one of the four pointers of the hook table. A null pointer means "serve
// from the private heap untraced", which is the state from load until installation.
//
// Threads: every thread of the process reads the table on every allocator call; only the
// start-up thread writes it (installation, removal). The table lives on a page that the
// kernel clears in a child created by fork or _Fork, so a child never traces and never
// touches a lock of the agent (its pipeline threads do not exist).
#ifndef QUORBEL_MEMORY_OPERATIONS_H
#define QUORBEL_MEMORY_OPERATIONS_H

#include <atomic>
#include <cstddef>

inline constexpr const char* kMemoryOperationsFile = "src/memory_operations";

// The four hook signatures: the arguments of the allocator function, then the return
// address of its caller (kept for the signature; the hooks capture their own stack).
using malloc_hook_function = void* (*)(size_t size, const void* caller);
using realloc_hook_function = void* (*)(void* block, size_t size, const void* caller);
using free_hook_function = void (*)(void* block, const void* caller);
using memalign_hook_function = void* (*)(size_t alignment, size_t size, const void* caller);

struct hook_table {
  std::atomic<malloc_hook_function> malloc_hook;
  std::atomic<realloc_hook_function> realloc_hook;
  std::atomic<free_hook_function> free_hook;
  std::atomic<memalign_hook_function> memalign_hook;
};

// Never null: a static all-null table until installation, the wipe-on-fork page after it.
extern std::atomic<hook_table*> _hooks;

// Relaxed loads: a hook pointer is a whole word, and every hook is valid at any moment.
inline malloc_hook_function _malloc_hook() {
  return _hooks.load(std::memory_order_relaxed)->malloc_hook.load(std::memory_order_relaxed);
}
inline realloc_hook_function _realloc_hook() {
  return _hooks.load(std::memory_order_relaxed)->realloc_hook.load(std::memory_order_relaxed);
}
inline free_hook_function _free_hook() {
  return _hooks.load(std::memory_order_relaxed)->free_hook.load(std::memory_order_relaxed);
}
inline memalign_hook_function _memalign_hook() {
  return _hooks.load(std::memory_order_relaxed)->memalign_hook.load(std::memory_order_relaxed);
}

// A run that stops (an attached JVM's `quorbel attach PID stop`) and one that begins after
// it, on the start-up thread: pause puts hooks in that serve every call untraced from the
// private heap (marking the blocks they hand out, see hooks.cpp), resume the traced hooks
// again. Both leave the redirect of agent-only mode in place.
void pause_memory_operation_hooking();
void resume_memory_operation_hooking();

// pvalloc asks the memalign hook for whole pages but is recorded at the size its caller
// asked for: its entry point holds that size plus one here around its one hook call (0
// otherwise), on its own thread.
extern __thread size_t _pvalloc_asked_size __attribute__((tls_model("initial-exec")));

// ---- Blocks of two allocators ----------------------------------------------------------
// A block the private heap did not hand out (glibc's, or one from before the library was
// the allocator) never reaches dlfree or dlrealloc, and a private block never reaches
// glibc's free or realloc. These helpers decide by the heap's exact ownership test.

// Releases a block to the allocator that owns it; null is ignored.
void _release_block(void* block);
// dlrealloc for a private (or null) block. A foreign block becomes a private block holding
// min(size, its usable size) of its bytes, and goes back to glibc; on failure it stays.
void* _resize_block(void* block, size_t size);
// The usable size of a block of either allocator; 0 for null.
size_t _usable_size(void* block);

// ---- The process's entry points (interpose.cpp) ----------------------------------------
// Each is a hidden function (qb_malloc, ...) with the glibc name as an exported alias. The
// table pairs each glibc allocator name with its replacement, for code that must redirect
// references which interposition does not reach. Weak: test programs, which do not link
// the entry points, see a null function here.
struct interposed_function {
  const char* name;   // glibc's symbol name, e.g. "malloc"
  void* replacement;  // the library's own entry point
};
const interposed_function* _interposed_function_table(size_t* count) __attribute__((weak));

#endif  // QUORBEL_MEMORY_OPERATIONS_H
