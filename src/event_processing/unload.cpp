// Before an object is unloaded: the stacks of the events already posted are named while the
// object's code and symbols are still there. Caller records name their frames when they are
// made, on the processing threads, so it is enough to wait until those threads have handled
// every event posted so far.
//
// Threads: any thread that unloads an object; it takes no lock of the agent.
#include <time.h>

#include "event_processing/internal.h"

namespace {

// Unloads are rare, and the processing threads keep up within microseconds; the bound only
// keeps a process whose processing threads are gone or stuck (its exit, a fault) from
// waiting long for each of its unloads.
constexpr long kUnloadWaitNanoseconds = 100 * 1000 * 1000;
constexpr long kUnloadPollNanoseconds = 50 * 1000;

}  // namespace

void event_processing_settle_before_unload() {
  if (event_processing_configured.load(std::memory_order_acquire) == 0 || _pipeline_thread) {
    return;
  }
  const uint64_t posted = _posted_event_total();
  const timespec poll = {0, kUnloadPollNanoseconds};
  for (long waited = 0; _handled_event_total() < posted && waited < kUnloadWaitNanoseconds;
       waited += kUnloadPollNanoseconds) {
    nanosleep(&poll, nullptr);
  }
}
