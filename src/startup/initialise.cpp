// initQuorbel, the start-up of a host program without a virtual machine, and what both
// entries share: the banner, the one-start-up claim, finding the copy of the library that
// serves the allocator. (The launcher's start at load is src/launched.)
//
// Threads: everything here runs on the thread that starts the agent (or the loader's
// thread, for the constructor). State: one atomic flag.
#include "startup/initialise.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/diagnostics.h"
#include "base/secure.h"
#include "elf/got_patch.h"
#include "heap/heap.h"
#include "quorbel.h"

static constexpr int kParseFailureLine = 32;
static constexpr int kEventProcessingFailureLine = 40;
static constexpr int kMemoryOperationsFailureLine = 49;
static constexpr int kSecondStartUpLine = 90;
static constexpr int kSecureProcessLine = 20;

static std::atomic<int> _started{0};
static char* _run_options = nullptr;
static std::atomic<bool> _run_stopped{false};

void set_run_stopped(bool stopped) {
  _run_stopped.store(stopped);
}

bool run_stopped() {
  return _run_stopped.load();
}

void note_run_options(const char* text) {
  char* copy = text != nullptr ? local_strdup(text) : nullptr;
  char* earlier = _run_options;
  _run_options = copy;
  if (earlier != nullptr) dlfree(earlier);
}

const char* run_options() {
  return _run_options;
}

void print_start_up_banner() {
  if (quiet_start_up) return;
  std::fprintf(stderr,
               "Linux Quorbel Version 1.0 Configured. Output file = %s, write out period = %d "
               "seconds\n",
               get_output_file_name(), get_write_thread_sleep_time());
}

bool refuse_secure_process(const char* file, int line) {
  if (!process_is_secure()) return false;
  std::fprintf(stderr,
               "QUORBEL WARNING: The process was started set-user-ID or set-group-ID; the agent "
               "traces nothing in it File: %s, Line %d\n",
               file, line);
  return true;
}

int agent_start_claimed() {
  return _started.load();
}

int claim_start_up(const char* file, int line) {
  if (_started.exchange(1) == 0) return 1;
  std::fprintf(stderr,
               "QUORBEL ERROR: The agent has already been started in this process; this "
               "start-up is refused File: %s, Line %d\n",
               file, line);
  return 0;
}

// The object whose malloc the process calls, into *owner; false when it cannot be told.
// *mine says whether that object is this library.
static bool _process_allocator(Dl_info* owner, bool* mine) {
  Dl_info self;
  void* process_malloc = bound_definition("malloc");
  if (process_malloc == nullptr || dladdr(reinterpret_cast<void*>(&claim_start_up), &self) == 0 ||
      dladdr(process_malloc, owner) == 0) {
    return false;
  }
  *mine = owner->dli_fbase == self.dli_fbase;
  return true;
}

bool serves_the_process_allocator() {
  Dl_info owner;
  bool mine = false;
  return _process_allocator(&owner, &mine) && mine;
}

void avoid_the_break_unless_preloaded() {
  Dl_info owner;
  bool mine = false;
  // This library serves the process: nobody else takes the break.
  if (_process_allocator(&owner, &mine) && mine) return;
  heap_avoid_break();
}

void* allocator_owner_entry(const char* name) {
  Dl_info owner;
  bool mine = false;
  if (!_process_allocator(&owner, &mine) || mine || owner.dli_fname == nullptr) return nullptr;
  // Only a copy of this library counts: it exports the hook set-up beside the entry.
  void* handle = dlopen(owner.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* entry = dlsym(handle, name);
  void* marker = dlsym(handle, "configure_memory_operation_hooking");
  dlclose(handle);
  return marker != nullptr ? entry : nullptr;
}

namespace {

// Objects loaded before this library whose names say they may be copies of it.
struct earlier_copies {
  uintptr_t self;  // this library's load address
  int count;
  char paths[4][PATH_MAX];
};

int _note_earlier_copy(struct dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<earlier_copies*>(data);
  if (info->dlpi_addr == found->self) return 1;  // this one comes first: none before it
  const char* name = info->dlpi_name;
  if (name != nullptr && std::strstr(name, "quorbel") != nullptr && found->count < 4) {
    std::snprintf(found->paths[found->count++], PATH_MAX, "%s", name);
  }
  return 0;
}

}  // namespace

void* earlier_copy_entry(const char* name) {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&claim_start_up), &self) == 0) return nullptr;
  static earlier_copies found;  // one attach at a time; too large for the listener's stack
  found.self = reinterpret_cast<uintptr_t>(self.dli_fbase);
  found.count = 0;
  // The names are copied out first: the loader's lock is held during the walk.
  dl_iterate_phdr(_note_earlier_copy, &found);
  for (int i = 0; i < found.count; ++i) {
    void* handle = dlopen(found.paths[i], RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* entry = dlsym(handle, name);
    void* marker = dlsym(handle, "configure_memory_operation_hooking");
    dlclose(handle);
    if (entry != nullptr && marker != nullptr) return entry;
  }
  return nullptr;
}

using init_function = void (*)(void);

extern "C" QUORBEL_API void initQuorbel(void) {
  auto owner = reinterpret_cast<init_function>(allocator_owner_entry("initQuorbel"));
  if (owner != nullptr) {
    owner();
    return;
  }
  if (refuse_secure_process(kInitialiseFile, kSecureProcessLine)) return;
  if (!claim_start_up(kInitialiseFile, kSecondStartUpLine)) return;
  avoid_the_break_unless_preloaded();

  config_option* list = nullptr;
  char text[80];
  std::snprintf(text, sizeof(text),
                "write_period_seconds=600,output=native_memory_%u.log,stack_depth=7",
                static_cast<unsigned>(getpid()));
  note_run_options(text);
  int error = parse_config_string(text, &list);
  if (error != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't parse input string. Err = %d File: %s, Line %d\n",
                 error, kInitialiseFile, kParseFailureLine);
    exit(1);
  }
  error = configure_event_processing(&list, nullptr);
  if (error != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't configure event processing. Err = %d File: %s, Line %d\n",
                 error, kInitialiseFile, kEventProcessingFailureLine);
    exit(2);
  }
  error = configure_memory_operation_hooking(&list);
  if (error != 0) {
    std::fprintf(
        stderr, "QUORBEL ERROR: Couldn't configure memory operations. Err = %d File: %s, Line %d\n",
        error, kInitialiseFile, kMemoryOperationsFailureLine);
    exit(3);
  }
  warn_unknown_options(&list);
  print_start_up_banner();
}
