// The exported dlclose (libquorbel.so only; agent-only mode redirects every other object's
// dlclose here too). An object about to go takes its code and symbols with it: the stacks
// already posted are named first, and the walk's rule table starts afresh once objects have
// gone, so that another object loaded at the same addresses is walked by its own rules.
//
// Threads: any thread that unloads an object; the state is glibc's dlclose, looked up once.
#include <dlfcn.h>

#include <atomic>

#include "elf/got_patch.h"
#include "event_processing/producers.h"
#include "stack_walk/tables.h"

using dlclose_function = int (*)(void*);

extern "C" {
__attribute__((visibility("hidden"))) int _own_dlclose(void* handle);
}

namespace {

std::atomic<dlclose_function> _glibc_dlclose{nullptr};

int _no_dlclose(void*) {
  return -1;
}

dlclose_function _real_dlclose() {
  dlclose_function function = _glibc_dlclose.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<dlclose_function>(libc_definition("dlclose"));
    if (function == nullptr) function = &_no_dlclose;
    _glibc_dlclose.store(function, std::memory_order_release);
  }
  return function;
}

}  // namespace

int _own_dlclose(void* handle) {
  event_processing_settle_before_unload();
  const int result = _real_dlclose()(handle);
  if (result == 0) stack_walk_forget_rules_if_unloaded();
  return result;
}

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) {
  return _own_dlclose(handle);
}
