// Trace trigger (src/trigger): the trace gate and the trigger file that can hold it closed.
//
// Threads: every hooked allocator call reads the gate (is_trace_enabled); the start-up
// thread closes it once (configure_triggering) and the polling thread opens it once, when
// the trigger file has gone, and then ends. The two writers store trigger_trace_enabled under
// _enabled_lock, a read-write lock; readers load it without the lock. The gate is one
// 16-bit word written by single stores, so a read lock around the load could not change
// what a reader sees, and taking it would cost every allocation of the process two atomic
// updates of a counter that all threads share (held back by a trigger file, the process
// runs with the hooks installed and the gate closed, and that must stay cheap).
// _trigger_file and _late_triggered are written by the start-up thread before the hooks
// are installed and only read afterwards.
#include "memory_operations/trigger.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"

std::atomic<int16_t> trigger_trace_enabled{1};

namespace {

pthread_rwlock_t _enabled_lock = PTHREAD_RWLOCK_INITIALIZER;
const char* _trigger_file = nullptr;
// Read without a lock by the event processing thread.
std::atomic<int16_t> _late_triggered{0};
pthread_t _polling_thread;

constexpr int kTestFailedLine = 71;
constexpr int kWriteLockFailedLine = 86;
constexpr int kWriteUnlockFailedLine = 97;
constexpr int kMissingTriggerLine = 176;
constexpr int kSpawnFailedLine = 187;

// A path that cannot be tested counts as absent, after a message: the gate must not stay
// closed for ever on a file nobody can see.
int _file_exists(const char* path) {
  struct stat status;
  if (stat(path, &status) == 0) return 1;
  const int error = errno;
  if (error != ENOENT) {
    std::fprintf(stderr, "QUORBEL ERROR: Error testing file %s: %d - %s File: %s, Line %d\n", path,
                 error, std::strerror(error), kTriggerFile, kTestFailedLine);
  }
  return 0;
}

void _set_trace_enabled(int16_t value) {
  if (pthread_rwlock_wrlock(&_enabled_lock) != 0) {
    report_fixed_error("Couldn't get enabled write lock", kTriggerFile, kWriteLockFailedLine);
    trigger_trace_enabled.store(value, std::memory_order_release);
    return;
  }
  trigger_trace_enabled.store(value, std::memory_order_release);
  if (pthread_rwlock_unlock(&_enabled_lock) != 0) {
    report_fixed_error("Couldn't release enabled write lock", kTriggerFile, kWriteUnlockFailedLine);
  }
}

std::atomic<void (*)()> _trace_start_hook{nullptr};
std::atomic<unsigned> _poll_milliseconds{kTriggerPollSeconds * 1000};

void* _polling_run(void* /*argument*/) {
  // The remainder of an interrupted sleep is not made up: a test early does no harm.
  while (_file_exists(_trigger_file) == 1) {
    const unsigned milliseconds = _poll_milliseconds.load(std::memory_order_relaxed);
    const timespec pause = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
  std::fprintf(stderr, "Trigger file %s has disappeared - enabling trace\n", _trigger_file);
  _set_trace_enabled(1);
  if (void (*hook)() = _trace_start_hook.load()) hook();
  return nullptr;
}

}  // namespace

// secure_getenv: a process started set-user-ID or set-group-ID takes nothing from the
// environment.
static int _named_trigger_file_missing() {
  _trigger_file = secure_getenv("PROFILER_TRIGGER_FILE");
  if (_trigger_file == nullptr || _file_exists(_trigger_file) != 0) return 0;
  std::fprintf(stderr,
               "QUORBEL ERROR: Specified trigger file: %s doesn't exist File: %s, Line %d\n",
               _trigger_file, kTriggerFile, kMissingTriggerLine);
  return 1;
}

int check_trigger_file() {
  int missing = _named_trigger_file_missing();
  _trigger_file = nullptr;
  return missing;
}

int configure_triggering() {
  if (_named_trigger_file_missing() != 0) return 1;
  if (_trigger_file == nullptr) return 0;
  // Closed before the polling thread exists, so that its opening is always the last write.
  _set_trace_enabled(0);
  const int error = pthread_create(&_polling_thread, nullptr, &_polling_run, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't spawn polling thread: %d File: %s, Line %d\n",
                 error, kTriggerFile, kSpawnFailedLine);
    return 2;
  }
  // Nobody joins it: detached, its stack goes back when it ends, once the trace is open.
  pthread_detach(_polling_thread);
  if (!quiet_start_up) {
    std::fprintf(stderr, "Polling file %s. Trace will start when this file is deleted\n",
                 _trigger_file);
  }
  _late_triggered.store(1, std::memory_order_relaxed);
  return 0;
}

int is_trace_enabled() {
  return trace_gate_open() ? 1 : 0;
}

int was_triggered_late() {
  return _late_triggered.load(std::memory_order_relaxed);
}

void set_trigger_poll_period_for_testing(unsigned milliseconds) {
  _poll_milliseconds.store(milliseconds != 0 ? milliseconds : kTriggerPollSeconds * 1000);
}

void set_trace_start_hook(void (*hook)()) {
  _trace_start_hook.store(hook);
}
