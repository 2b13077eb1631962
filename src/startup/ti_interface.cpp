// Agent_OnLoad: the JVM TI entry point. Runs the start-up sequence on the thread of the
// virtual machine that loads the agent: options, pipeline, hooks, banner.
#include <cstdio>

#include "base/config.h"
#include "base/secure.h"
#include "quorbel.h"
#include "startup/initialise.h"

static constexpr int kParseFailureLine = 54;
static constexpr int kEventProcessingFailureLine = 63;
static constexpr int kMemoryOperationsFailureLine = 72;
static constexpr int kSecondStartUpLine = 30;
static constexpr int kSecureProcessLine = 20;

using agent_on_load_function = int32_t (*)(void*, char*, void*);

extern "C" QUORBEL_API int32_t Agent_OnLoad(void* vm, char* options, void* reserved) {
  // -agentpath naming another file than the preloaded library loads a second copy; the
  // agent must run in the copy that serves the allocator.
  auto owner = reinterpret_cast<agent_on_load_function>(allocator_owner_entry("Agent_OnLoad"));
  if (owner != nullptr) return owner(vm, options, reserved);
  // The JVM runs on, untraced.
  if (refuse_secure_process(kTiInterfaceFile, kSecureProcessLine)) return 0;
  if (!claim_start_up(kTiInterfaceFile, kSecondStartUpLine)) return -1;
  avoid_the_break_unless_preloaded();

  note_run_options(options);
  config_option* list = nullptr;
  if (options != nullptr) {
    int error = parse_config_string(options, &list);
    if (error != 0) {
      std::fprintf(stderr,
                   "QUORBEL ERROR: Couldn't parse input string. Err = %d File: %s, Line %d\n",
                   error, kTiInterfaceFile, kParseFailureLine);
      return -1;
    }
  }
  int error = configure_event_processing(&list, vm);
  if (error != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't configure event processing. Err = %d File: %s, Line %d\n",
                 error, kTiInterfaceFile, kEventProcessingFailureLine);
    return -1;
  }
  error = configure_memory_operation_hooking(&list);
  if (error != 0) {
    std::fprintf(
        stderr, "QUORBEL ERROR: Couldn't configure memory operations. Err = %d File: %s, Line %d\n",
        error, kTiInterfaceFile, kMemoryOperationsFailureLine);
    return -1;
  }
  warn_unknown_options(&list);
  print_start_up_banner();
  return 0;
}
