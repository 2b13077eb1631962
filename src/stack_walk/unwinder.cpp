// The choice of unwinder (part of src/stack_walk): backtrace, or libunwind loaded at
// set-up, with the walk from the unwinding tables tried first (tables.h). libunwind's
// signal-mask calls inside our captures are patched away, and its stepping interface is
// looked up for the kept walks that it gives.
//
// Threads: set-up writes everything here once, before any thread is traced.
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

std::atomic<unwinder_function> _unwinder{&backtrace};
step_interface _stepping = {nullptr, nullptr, nullptr, nullptr, nullptr};
__attribute__((tls_model("initial-exec"))) constinit thread_local known_slots _known_slots = {};

namespace {

constexpr int kUnknownUnwinderLine = 140;
constexpr int kLibunwindMissingLine = 152;

// The local unwinder library under the names Debian and other distributions give it, and
// the entry point under its plain and its architecture-prefixed name.
constexpr const char* kLibunwindNames[] = {"libunwind.so.8", "libunwind-x86_64.so.8"};
constexpr const char* kBacktraceSymbols[] = {"unw_backtrace", "_ULx86_64_backtrace"};

// libunwind blocks every signal around each look for an address it has not met yet (its
// walk over the loaded objects), and restores the mask after: two system calls each time.
// A JVM's start-up meets thousands of new addresses, and paid milliseconds in them. Inside
// a capture of ours the mask buys nothing: a handler that allocates meanwhile finds
// stack_walk_busy set and captures nothing, so it never enters libunwind through us; the
// loader's lock taken inside is recursive; and a signal may arrive anywhere else in the
// capture anyway. Any other call (another user of the same libunwind) goes through.
int _capture_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  if (stack_walk_busy != 0) return 0;
  return sigprocmask(how, set, old);
}

void _skip_signal_masks(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  got_patch_symbol(map->l_addr, "sigprocmask", reinterpret_cast<void*>(&_capture_sigprocmask));
}

void _load_stepping(void* handle) {
  step_interface found = {
      reinterpret_cast<int (*)(ucontext_t*)>(dlsym(handle, "_Ux86_64_getcontext")),
      reinterpret_cast<int (*)(void*, ucontext_t*)>(dlsym(handle, "_ULx86_64_init_local")),
      reinterpret_cast<int (*)(void*)>(dlsym(handle, "_ULx86_64_step")),
      reinterpret_cast<int (*)(void*, int, uintptr_t*)>(dlsym(handle, "_ULx86_64_get_reg")),
      reinterpret_cast<int (*)(void*, int, save_location*)>(
          dlsym(handle, "_ULx86_64_get_save_loc"))};
  if (found.get_context != nullptr && found.init_local != nullptr && found.step != nullptr &&
      found.get_reg != nullptr && found.get_save_loc != nullptr) {
    _stepping = found;
  }
}

// libunwind's entry point, once loaded.
unwinder_function _libunwind_backtrace = nullptr;

// The unwinder when libunwind is chosen: the unwinding tables first (see
// tables.h), libunwind for the stacks they leave to it. Both walk from here, and
// this frame's own return address is dropped: the first address given is the return into
// the caller, as with a direct call of either.
__attribute__((noinline)) int _tables_then_libunwind(void** buffer, int n) {
  if (n <= 0) return 0;
  void** all = static_cast<void**>(__builtin_alloca((n + 1) * sizeof(void*)));
  auto* slots = static_cast<uintptr_t*>(__builtin_alloca((n + 1) * sizeof(uintptr_t)));
  int got = stack_walk_from_tables(all, n + 1, slots);
  _known_slots.count = 0;
  if (got < 0) {
    got = _libunwind_backtrace(all, n + 1);
  } else {
    _known_slots.count = got - 1 < kKnownSlots ? got - 1 : kKnownSlots;
    for (int i = 0; i < _known_slots.count; ++i) _known_slots.slots[i] = slots[i + 1];
  }
  for (int i = 1; i < got; ++i) buffer[i - 1] = all[i];
  return got > 1 ? got - 1 : 0;
}

unwinder_function _load_libunwind() {
  for (const char* library : kLibunwindNames) {
    // RTLD_LOCAL: the library also defines backtrace and _Unwind_Backtrace, which must not
    // replace the C library's for the rest of the process.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    for (const char* symbol : kBacktraceSymbols) {
      void* entry = dlsym(handle, symbol);
      if (entry == nullptr) continue;
      _skip_signal_masks(handle);
      _load_stepping(handle);
      return reinterpret_cast<unwinder_function>(entry);
    }
    dlclose(handle);
  }
  return nullptr;
}

}  // namespace

int select_unwinder(const char* value) {
  if (value == nullptr || strcasecmp(value, "backtrace") == 0) {
    _unwinder.store(&backtrace, std::memory_order_relaxed);
    return 0;
  }
  if (strcasecmp(value, "libunwind") != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unknown unwinder %s. Use backtrace or libunwind File: %s, "
                 "Line %d\n",
                 value, kStackWalkFile, kUnknownUnwinderLine);
    return 1;
  }
  unwinder_function loaded = _load_libunwind();
  if (loaded == nullptr) {
    report_fixed_error("Couldn't load libunwind, stack capture stays with backtrace",
                       kStackWalkFile, kLibunwindMissingLine);
    return 0;
  }
  // One capture now, so that the unwinder's first-use set-up does not happen inside a hook.
  void* warm_up[1];
  loaded(warm_up, 1);
  prepare_stack_walk_from_tables();
  _libunwind_backtrace = loaded;
  _unwinder.store(&_tables_then_libunwind, std::memory_order_relaxed);
  if (!quiet_start_up) std::fputs("Stack capture uses libunwind\n", stderr);
  return 0;
}
