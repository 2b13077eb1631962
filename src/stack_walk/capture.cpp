// Call-stack capture (src/stack_walk): walk_stack records the calling thread's return
// addresses into a call_stack record, walk_stack_into into the caller's own storage.
//
// Threads: the captures run on every traced thread at once and touch nothing shared but
// the private heap (which locks itself), the unwinder pointer, which set-up writes once
// before any thread is traced, and the rule table of the walk from the unwinding tables
// (tables.cpp, atomics only). No lock of the agent is taken here.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/diagnostics.h"
#include "elf/got_patch.h"
#include "heap/heap.h"
#include "stack_walk/internal.h"
#include "stack_walk/tables.h"

namespace {

// walk_stack's own bound on depth + skip, whatever it is given: the capture buffer lives
// on the calling thread's stack. Set-up keeps depth within kMaxStackDepth and the callers
// skip 4, so this only matters for callers outside that contract.
constexpr int64_t kMaxCapture = kMaxStackDepth + 64;

constexpr int kWalkRecordFailedLine = 50;

// The capture itself: the thread's kept walk for this place, else the unwinder. Inlined,
// so that the unwinder's first address is the return into the capture function.
__attribute__((always_inline)) inline int _capture(void** buffer, int n, uintptr_t ip,
                                                   uintptr_t sp) {
  if (n <= 0) return 0;
  unwinder_function unwinder = _unwinder.load(std::memory_order_relaxed);
  // Kept walks live with the thread's record reserve, when reserves are in use.
  record_reserve* reserve =
      unwinder == &backtrace || _reserve_depth.load(std::memory_order_relaxed) == 0
          ? nullptr
          : _thread_reserve();
  const walk_key key = {ip, sp, n};
  if (const cached_walk* walk = _cached_walk(reserve, key)) {
    for (int i = 0; i < walk->got; ++i) buffer[i] = walk->addresses[i];
    _walk_slots = {walk->slots, walk->got, 0};
    return walk->got;
  }
  const int got = unwinder(buffer, n);
  // backtrace leaves the tables' slots of an earlier walk in place.
  if (unwinder == &backtrace) {
    _walk_slots = {nullptr, 0, 0};
  } else {
    _walk_slots = {_known_slots.slots, _known_slots.count < got ? _known_slots.count : got, 0};
  }
  _note_walk(reserve, key, buffer, got);
  return got;
}

}  // namespace

// An unwinder may allocate with malloc while it captures: libunwind on each thread's first
// capture (the block of its thread-local variables), backtrace on its first call in the
// process (it loads its unwinder). Such a malloc comes back through the hooks: it must not
// capture again, or the thread recurses until its stack is gone, and its block is the
// agent's, however the capture was reached (a hook or a JNI report).
__attribute__((tls_model("initial-exec"))) constinit thread_local int stack_walk_busy = 0;
__attribute__((tls_model("initial-exec"))) constinit thread_local walk_slots _walk_slots = {};

// Not inlined, so that the first captured address is always the return into this function,
// whichever unwinder fills the buffer.
__attribute__((noinline)) call_stack* walk_stack(int32_t depth, int32_t skip) {
  int64_t wanted = static_cast<int64_t>(depth) + skip;
  if (wanted < 0) wanted = 0;
  if (wanted > kMaxCapture) wanted = kMaxCapture;
  const int n = static_cast<int>(wanted);

  // An allocation made by the unwinder itself: no record, so the caller posts no event.
  if (stack_walk_busy != 0) return nullptr;
  void** buffer = static_cast<void**>(__builtin_alloca((n > 0 ? n : 1) * sizeof(void*)));
  stack_walk_busy = 1;
  const int got = _capture(buffer, n, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  stack_walk_busy = 0;
  _walk_slots.skip = skip;

  // Unsigned, as a negative skip must leave nothing rather than read before the buffer.
  const uint32_t count = static_cast<uint32_t>(got) > static_cast<uint32_t>(skip)
                             ? static_cast<uint32_t>(got) - static_cast<uint32_t>(skip)
                             : 0;
  call_stack* record = _reserved_record(count);
  if (record == nullptr) record = _new_record(count);
  if (record == nullptr) {
    report_fixed_error("Malloc failed (out of native memory)", kStackWalkFile,
                       kWalkRecordFailedLine);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) record->addresses[i] = buffer[skip + i];
  if (count == 0) record->addresses = nullptr;
  return record;
}

// Not inlined, for the same reason as walk_stack, whose frame structure it shares.
__attribute__((noinline)) call_stack* walk_stack_into(int32_t depth, int32_t skip, call_stack* out,
                                                      void** storage) {
  if (depth > static_cast<int32_t>(kInlineFrames)) depth = kInlineFrames;
  int64_t wanted = static_cast<int64_t>(depth) + skip;
  if (wanted < 0) wanted = 0;
  const int n = static_cast<int>(wanted);
  if (stack_walk_busy != 0) return nullptr;
  void** buffer = static_cast<void**>(__builtin_alloca((n > 0 ? n : 1) * sizeof(void*)));
  stack_walk_busy = 1;
  const int got = _capture(buffer, n, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  stack_walk_busy = 0;
  _walk_slots.skip = skip;
  const uint32_t count = static_cast<uint32_t>(got) > static_cast<uint32_t>(skip)
                             ? static_cast<uint32_t>(got) - static_cast<uint32_t>(skip)
                             : 0;
  for (uint32_t i = 0; i < count; ++i) storage[i] = buffer[skip + i];
  out->count = count;
  out->addresses = count != 0 ? storage : nullptr;
  return out;
}
