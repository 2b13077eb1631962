// initQuorbel, the start-up of a host program without a virtual machine, and what both
// entries share: the banner, the one-start-up claim, finding the copy of the library that
// serves the allocator, and the launcher's start (at the first allocation, or at load).
//
// Threads: everything here runs on the thread that starts the agent (or the loader's
// thread, for the constructor; any thread's first allocation, for the launcher's start).
// State: two atomic words, the start-up claim and the launcher's start.
#include "initialise.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "memory_operations/elf_image.h"
#include "quorbel.h"

extern "C" void __libc_free(void* block);

static constexpr int kParseFailureLine = 32;
static constexpr int kEventProcessingFailureLine = 40;
static constexpr int kMemoryOperationsFailureLine = 49;
static constexpr int kSecondStartUpLine = 90;

static std::atomic<int> _started{0};

void print_start_up_banner() {
  std::fprintf(stderr,
               "Linux Quorbel Version 1.0 Configured. Output file = %s, write out period = %d "
               "seconds\n",
               get_output_file_name(), get_write_thread_sleep_time());
}

int claim_start_up(const char* file, int line) {
  if (_started.exchange(1) == 0) return 1;
  std::fprintf(stderr,
               "QUORBEL ERROR: The agent has already been started in this process; this "
               "start-up is refused File: %s, Line %d\n",
               file, line);
  return 0;
}

void* allocator_owner_entry(const char* name) {
  Dl_info mine;
  Dl_info owner;
  void* process_malloc = dlsym(RTLD_DEFAULT, "malloc");
  if (process_malloc == nullptr || dladdr(reinterpret_cast<void*>(&claim_start_up), &mine) == 0 ||
      dladdr(process_malloc, &owner) == 0 || owner.dli_fbase == mine.dli_fbase ||
      owner.dli_fname == nullptr) {
    return nullptr;
  }
  // Only a copy of this library counts: it exports the hook set-up beside the entry.
  void* handle = dlopen(owner.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* entry = dlsym(handle, name);
  void* marker = dlsym(handle, "configure_memory_operation_hooking");
  dlclose(handle);
  return marker != nullptr ? entry : nullptr;
}

using init_function = void (*)(void);

extern "C" QUORBEL_API void initQuorbel(void) {
  auto owner = reinterpret_cast<init_function>(allocator_owner_entry("initQuorbel"));
  if (owner != nullptr) {
    owner();
    return;
  }
  if (!claim_start_up(kInitialiseFile, kSecondStartUpLine)) return;

  config_option* list = nullptr;
  char text[80];
  std::snprintf(text, sizeof(text),
                "write_period_seconds=600,output=native_memory_%u.log,stack_depth=7",
                static_cast<unsigned>(getpid()));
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
  print_start_up_banner();
}

// ---- Start for the launcher ----------------------------------------------------------------
// The library never starts itself: only the `quorbel` launcher sets these variables. The
// launcher's additions are taken out of the environment first, so the program's children
// run exactly as they would have without the launcher (no preload, no start).
//
// The constructor below runs late: the loader initialises every object after the objects it
// depends on, and a preloaded library is nobody's dependency, so the constructors of the
// libraries the program links run first, and what they allocate would be served untraced
// (counted as unmatched once resized or freed). So the launched library starts inside the
// first allocation that code outside the C library and the dynamic loader makes; the
// constructor starts it only when no such allocation came first. Those two are left out
// because they allocate while holding locks of their own that start-up takes too (the
// exit-handler table, the loader's lists half-way through loading an object). Deciding
// takes no lock and allocates nothing: the environment, the auxiliary vector, the loader's
// program headers and _dl_find_object, which reads the loader's lists without a lock.

static constexpr const char* kStartOptionsVariable = "QUORBEL_AGENT_OPTIONS";
static constexpr const char* kLaunchedVariable = "QUORBEL_LAUNCHED";
static constexpr const char* kPreloadBeforeVariable = "QUORBEL_PRELOAD_BEFORE";

std::atomic<int> _launch_state{kLaunchUnknown};

namespace {

struct launch_context {
  uintptr_t loader_base;
  const Elf64_Phdr* loader_headers;
  size_t loader_header_count;
  const void* libc_map;  // the C library's link map, once known
};
launch_context _launch;

// The loader's extent, from its ELF image. False when it is not known.
bool _read_loader() {
  uintptr_t base = getauxval(AT_BASE);
  if (base == 0) return false;  // the loader run as the program: no early start
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  _launch = {base, reinterpret_cast<const Elf64_Phdr*>(base + header->e_phoff), header->e_phnum,
             nullptr};
  return true;
}

// Whether the launcher asked for a start: kLaunchWaiting, kLaunchNever, or kLaunchUnknown
// while the C library has not set up the environment yet.
int _read_launch_request() {
  if (environ == nullptr) return kLaunchUnknown;
  int wanted = getenv(kLaunchedVariable) != nullptr && getenv(kStartOptionsVariable) != nullptr &&
                       _read_loader()
                   ? kLaunchWaiting
                   : kLaunchNever;
  int expected = kLaunchUnknown;
  if (_launch_state.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) {
    return wanted;
  }
  return expected;
}

// Code of the loader or the C library may hold their locks: not a caller to start from.
// Nor is one that the loader cannot place (generated code, the vDSO).
bool _caller_may_start(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  // Checked first: inside the loader, its lists may not be set up yet.
  if (elf_headers_contain(_launch.loader_base, _launch.loader_headers, _launch.loader_header_count,
                          address)) {
    return false;
  }
  struct dl_find_object found;
  if (_launch.libc_map == nullptr) {
    if (_dl_find_object(reinterpret_cast<void*>(&__libc_free), &found) != 0) return false;
    _launch.libc_map = found.dlfo_link_map;
  }
  if (_dl_find_object(const_cast<void*>(caller), &found) != 0) return false;
  return found.dlfo_link_map != _launch.libc_map;
}

void _start_with_options(char* text) {
  if (text == nullptr || Agent_OnLoad(nullptr, text, nullptr) != 0) exit(1);
}

}  // namespace

bool start_at_allocation(const void* caller) {
  int state = _launch_state.load(std::memory_order_acquire);
  if (state == kLaunchUnknown) state = _read_launch_request();
  if (state != kLaunchWaiting || !_caller_may_start(caller)) return false;
  // Copied before the claim: once claimed, the constructor takes the variable away.
  const char* options = getenv(kStartOptionsVariable);
  if (options == nullptr) return false;
  char* text = local_strdup(options);
  int expected = kLaunchWaiting;
  if (!_launch_state.compare_exchange_strong(expected, kLaunchClaimed, std::memory_order_acq_rel)) {
    if (text != nullptr) dlfree(text);
    return false;
  }
  _start_with_options(text);
  return true;
}

static void _restore_preload() {
  const char* before = getenv(kPreloadBeforeVariable);
  if (before != nullptr) {
    setenv("LD_PRELOAD", before, 1);
  } else {
    unsetenv("LD_PRELOAD");
  }
  unsetenv(kPreloadBeforeVariable);
  unsetenv(kLaunchedVariable);
}

__attribute__((constructor)) static void _start_at_load() {
  if (getenv(kLaunchedVariable) == nullptr) return;
  // From here on no allocation starts the agent: it starts here, or it has started.
  const bool started = _launch_state.exchange(kLaunchClaimed) == kLaunchClaimed;
  _restore_preload();
  const char* options = getenv(kStartOptionsVariable);
  if (options == nullptr) return;
  // The text stays where the environment held it; only the variable goes.
  char* text = started ? nullptr : local_strdup(options);
  unsetenv(kStartOptionsVariable);
  if (!started) _start_with_options(text);
}
