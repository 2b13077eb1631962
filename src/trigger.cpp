// Trace trigger (src/trigger): the trace gate and the trigger file that can hold it closed.
//
// Threads: every hooked allocator call reads the gate (is_trace_enabled); the start-up
// thread closes it once (configure_triggering) and the polling thread opens it once, when
// the trigger file has gone, and then ends. _enabled_lock, a read-write lock, guards
// _trace_enabled. _trigger_file and _late_triggered are written by the start-up thread
// before the hooks are installed and only read afterwards.
//
// The gate opens at most once and never closes again, so once it is open for good
// (_gate_open_for_good) readers skip the lock: on many threads the read lock's shared
// counter would otherwise bounce between cores on every allocation of the process.
#include "trigger.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace {

int16_t _trace_enabled = 1;
pthread_rwlock_t _enabled_lock = PTHREAD_RWLOCK_INITIALIZER;
const char* _trigger_file = nullptr;
// Read without a lock by the event processing thread.
std::atomic<int16_t> _late_triggered{0};
pthread_t _polling_thread;
// Set once the gate can no longer change: no trigger file, or the file has gone.
std::atomic<bool> _gate_open_for_good{false};

constexpr int kTestFailedLine = 71;
constexpr int kWriteLockFailedLine = 86;
constexpr int kWriteUnlockFailedLine = 97;
constexpr int kReadLockFailedLine = 139;
constexpr int kReadUnlockFailedLine = 151;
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
    _trace_enabled = value;
    return;
  }
  _trace_enabled = value;
  if (pthread_rwlock_unlock(&_enabled_lock) != 0) {
    report_fixed_error("Couldn't release enabled write lock", kTriggerFile, kWriteUnlockFailedLine);
  }
}

void* _polling_run(void* /*argument*/) {
  // The remainder of an interrupted sleep is not made up: a test early does no harm.
  while (_file_exists(_trigger_file) == 1) sleep(kTriggerPollSeconds);
  std::fprintf(stderr, "Trigger file %s has disappeared - enabling trace\n", _trigger_file);
  _set_trace_enabled(1);
  _gate_open_for_good.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

int configure_triggering() {
  _trigger_file = std::getenv("PROFILER_TRIGGER_FILE");
  if (_trigger_file == nullptr) {
    _gate_open_for_good.store(true, std::memory_order_release);
    return 0;
  }
  if (_file_exists(_trigger_file) == 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Specified trigger file: %s doesn't exist File: %s, Line %d\n",
                 _trigger_file, kTriggerFile, kMissingTriggerLine);
    return 1;
  }
  // Closed before the polling thread exists, so that its opening is always the last write.
  _set_trace_enabled(0);
  const int error = pthread_create(&_polling_thread, nullptr, &_polling_run, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't spawn polling thread: %d File: %s, Line %d\n",
                 error, kTriggerFile, kSpawnFailedLine);
    return 2;
  }
  std::fprintf(stderr, "Polling file %s. Trace will start when this file is deleted\n",
               _trigger_file);
  _late_triggered.store(1, std::memory_order_relaxed);
  return 0;
}

int is_trace_enabled() {
  if (_gate_open_for_good.load(std::memory_order_acquire)) return 1;
  // EAGAIN (too many readers) is transient and retried silently; anything else is
  // reported and retried too, as the gate has no other safe answer.
  for (;;) {
    const int error = pthread_rwlock_rdlock(&_enabled_lock);
    if (error == 0) break;
    if (error != EAGAIN) {
      report_fixed_error("Couldn't get enabled read lock", kTriggerFile, kReadLockFailedLine);
    }
  }
  const int16_t value = _trace_enabled;
  if (pthread_rwlock_unlock(&_enabled_lock) != 0) {
    report_fixed_error("Couldn't release enabled read lock", kTriggerFile, kReadUnlockFailedLine);
  }
  return value;
}

int was_triggered_late() {
  return _late_triggered.load(std::memory_order_relaxed);
}
