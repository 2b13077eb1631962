// Trace trigger (src/trigger): the trace gate asked by every hooked allocator call, and
// the optional trigger file that holds tracing back until it disappears. The exported
// functions configure_triggering, is_trace_enabled and was_triggered_late are declared in
// quorbel.h.
#ifndef QUORBEL_TRIGGER_H
#define QUORBEL_TRIGGER_H

#include <atomic>
#include <cstdint>

#include "quorbel.h"

inline constexpr const char* kTriggerFile = "src/trigger";

// Seconds between two tests of the trigger file while tracing is held back.
inline constexpr unsigned kTriggerPollSeconds = 10;
// Tests: the pause between two tests of the file instead (0: kTriggerPollSeconds again).
void set_trigger_poll_period_for_testing(unsigned milliseconds);

// The gate itself, for the hooks: is_trace_enabled without the call.
extern std::atomic<int16_t> trigger_trace_enabled;
inline bool trace_gate_open() {
  return trigger_trace_enabled.load(std::memory_order_acquire) != 0;
}

// Called on the polling thread just after a trigger file's disappearance opens the gate
// (not when tracing is on from the start); one hook, set at set-up.
void set_trace_start_hook(void (*hook)());

// What configure_triggering would refuse, with its message: 1 when PROFILER_TRIGGER_FILE
// names a file that does not exist, else 0. Nothing is closed or started.
int check_trigger_file();

#endif  // QUORBEL_TRIGGER_H
