// quorbel_check_options: what a start-up with an option text would refuse, found without
// starting (the launcher's --check runs it before a service is restarted). The same steps
// as Agent_OnLoad up to the hooks, each checked as the start-up would take it, with the
// start-up's own messages: the option text, the settings and their environment variables,
// the report file (opened under its lock as the start would, then closed; a file the
// check made is removed again), Java frames, the trigger file.
//
// Threads: the caller's; it starts none.
#include <cstdio>

#include "base/config.h"
#include "event_processing/report.h"
#include "memory_operations/trigger.h"
#include "quorbel.h"
#include "startup/initialise.h"

static constexpr int kParseFailureLine = 54;
static constexpr int kEventProcessingFailureLine = 63;
static constexpr int kMemoryOperationsFailureLine = 72;

extern "C" QUORBEL_API int quorbel_check_options(const char* options) {
  config_option* list = nullptr;
  if (options != nullptr && parse_config_string(options, &list) != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't parse input string. Err = %d File: %s, Line %d\n",
                 1, kTiInterfaceFile, kParseFailureLine);
    return 1;
  }
  int error = check_event_processing(&list);
  if (error != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't configure event processing. Err = %d File: %s, Line %d\n",
                 error, kTiInterfaceFile, kEventProcessingFailureLine);
    return 1;
  }
  // The unwinder and the hooks' own options were taken by the steps above.
  if (check_trigger_file() != 0) {
    std::fprintf(
        stderr, "QUORBEL ERROR: Couldn't configure memory operations. Err = %d File: %s, Line %d\n",
        1, kTiInterfaceFile, kMemoryOperationsFailureLine);
    return 1;
  }
  warn_unknown_options(&list);
  return 0;
}
