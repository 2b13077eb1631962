// Set-up of the event pipeline and its queries. configure_event_processing runs once, on
// the start-up thread, before any agent thread exists and before the hooks are installed,
// so it takes no lock. It sizes and allocates the ring, settles the write period and the
// stack depth, opens the report file and writes the run's header line, creates the tables
// and starts the processing and writing threads, in that order; event_processing_configured is set
// last. A failed step undoes nothing. The settings never change afterwards and are read without a
// lock; the thread identities are atomics read by every hooked call.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "base/string_util.h"
#include "event_processing/internal.h"
#include "event_processing/run_control.h"
#include "heap/heap.h"
#include "java_frames/java_frames.h"
#include "stack_walk/stack_walk.h"

static constexpr int32_t kDefaultBufferSize = 16000;
static constexpr int32_t kDefaultWritePeriodSeconds = 60;
static constexpr int32_t kDefaultStackDepth = 5;

// Settings are whole numbers (read_int32): a text that is not one is refused with the
// setting's own message, never used wrapped or cut at its first stray character. The
// environment is read with secure_getenv: a process started set-user-ID or set-group-ID
// takes nothing from it (nor is it traced: see process_is_secure).

// Checking (check_event_processing): the settings are read and the report opened as a
// start-up would, but nothing is made that would stay: no rings, no header, no threads.
static bool _checking = false;

// Beside a setting's own message: the option that held the value (and the environment
// variable, when that set it), so that a long option text points at what to change.
static void _name_unusable(const char* option, const char* variable, const char* value,
                           const char* wanted, int line) {
  std::fprintf(
      stderr,
      "QUORBEL ERROR: Unusable value %s for option %s%s%s%s: it must be %s File: %s, Line %d\n",
      value, option, variable != nullptr ? " (from " : "", variable != nullptr ? variable : "",
      variable != nullptr ? ")" : "", wanted, kEventProcessingFile, line);
}

static constexpr char kPositive[] = "a whole number of at least 1";
static constexpr char kDepthRange[] = "a whole number from 1 to 256";
static_assert(kMaxStackDepth == 256, "kDepthRange names the bound");

static void _summary(const char* what, int err, int line) {
  std::fprintf(stderr, "QUORBEL ERROR: Couldn't %s. Err = %d File: %s, Line %d\n", what, err,
               kEventProcessingFile, line);
}

// ---- Step 1: the event buffer ---------------------------------------------------------

static constexpr int kBadBufferCountLine = 1265;
static constexpr int kBufferMallocFailedLine = 1276;
static constexpr int kBufferSummaryLine = 1500;

static int32_t _configure_buffer(config_option** options) {
  config_option* option = find_option(options, "buffers");
  _buffer_size = kDefaultBufferSize;
  if (option != nullptr) {
    _buffer_size = 0;
    if (read_int32(option->value, &_buffer_size) == 0) {
      std::fprintf(stderr,
                   "QUORBEL ERROR: Unusable event buffer size supplied. Must be > 0. You "
                   "supplied %s which is not a whole number File: %s, Line %d\n",
                   option->value, kEventProcessingFile, kBadBufferCountLine);
      _name_unusable("buffers", nullptr, option->value, kPositive, kBadBufferCountLine);
      return 1;
    }
    if (_buffer_size <= 0) {
      std::fprintf(stderr,
                   "QUORBEL ERROR: Unusable event buffer size supplied. Must be > 0. You "
                   "supplied %s which was parsed as %d File: %s, Line %d\n",
                   option->value, _buffer_size, kEventProcessingFile, kBadBufferCountLine);
      _name_unusable("buffers", nullptr, option->value, kPositive, kBadBufferCountLine);
      return 1;
    }
    free_config_option(&option);
  }
  if (!_checking && !_configure_rings(_buffer_size)) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Could not allocate buffer of %d elements File: %s, Line %d\n",
                 _buffer_size, kEventProcessingFile, kBufferMallocFailedLine);
    return 2;
  }
  return 0;
}

// ---- Step 2: the write period ---------------------------------------------------------

static constexpr int kBadWritePeriodLine = 1478;
static constexpr int kWritePeriodSummaryLine = 1508;

static int32_t _configure_write_period(config_option** options) {
  config_option* option = find_option(options, "write_period_seconds");
  _write_thread_sleep_time_seconds = kDefaultWritePeriodSeconds;
  bool readable = true;
  if (option != nullptr) {
    _write_thread_sleep_time_seconds = 0;
    readable = read_int32(option->value, &_write_thread_sleep_time_seconds) != 0;
  }
  const char* variable = secure_getenv("PROFILER_WRITE_PERIOD_SECONDS");
  if (variable != nullptr) {  // set wins, even when empty
    _write_thread_sleep_time_seconds = 0;
    readable = read_int32(variable, &_write_thread_sleep_time_seconds) != 0;
    std::fputs(
        "Read profiler write thread period from PROFILER_WRITE_PERIOD_SECONDS environment "
        "variable\n",
        stderr);
  }
  int32_t result = 0;
  const char* source = variable != nullptr ? "PROFILER_WRITE_PERIOD_SECONDS" : nullptr;
  if (!readable) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unusable write thread sleep time supplied. Must be > 0. You "
                 "supplied %s which is not a whole number File: %s, Line %d\n",
                 variable != nullptr ? variable : option->value, kEventProcessingFile,
                 kBadWritePeriodLine);
    _name_unusable("write_period_seconds", source, variable != nullptr ? variable : option->value,
                   kPositive, kBadWritePeriodLine);
    result = 1;
  } else if (_write_thread_sleep_time_seconds <= 0) {
    // Only a supplied text can be unusable: the default is positive.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unusable write thread sleep time supplied. Must be > 0. You "
                 "supplied %s which was parsed as %d File: %s, Line %d\n",
                 variable != nullptr ? variable : option->value, _write_thread_sleep_time_seconds,
                 kEventProcessingFile, kBadWritePeriodLine);
    _name_unusable("write_period_seconds", source, variable != nullptr ? variable : option->value,
                   kPositive, kBadWritePeriodLine);
    result = 1;
  }
  if (option != nullptr) free_config_option(&option);
  return result;
}

// ---- Step 3: the stack depth and the unwinder -----------------------------------------

static constexpr int kBadStackDepthLine = 1375;
static constexpr int kStackDepthTooLargeLine = 1377;
static constexpr int kStackDepthSummaryLine = 1516;

static int32_t _configure_stack_depth(config_option** options) {
  config_option* option = find_option(options, "stack_depth");
  _stack_depth = kDefaultStackDepth;
  const char* variable = secure_getenv("PROFILER_STACK_DEPTH");
  const char* text = variable != nullptr ? variable : option != nullptr ? option->value : nullptr;
  const char* source = variable != nullptr ? "PROFILER_STACK_DEPTH" : nullptr;
  if (text != nullptr && read_int32(text, &_stack_depth) == 0) {
    _stack_depth = 0;
    std::fprintf(stderr,
                 "QUORBEL ERROR: Supplied stack depth option %s is not a whole number. Stack "
                 "depth must be at least 1 File: %s, Line %d\n",
                 text, kEventProcessingFile, kBadStackDepthLine);
    _name_unusable("stack_depth", source, text, kDepthRange, kBadStackDepthLine);
    if (option != nullptr) free_config_option(&option);
    return 1;
  }
  int32_t result = 0;
  if (_stack_depth <= 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Supplied stack depth option parsed as %d. Stack depth must be "
                 "at least 1 File: %s, Line %d\n",
                 _stack_depth, kEventProcessingFile, kBadStackDepthLine);
    _name_unusable("stack_depth", source, text, kDepthRange, kBadStackDepthLine);
    result = 1;
  } else if (_stack_depth > kMaxStackDepth) {
    // The capture buffer lives on the calling thread's stack.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Supplied stack depth option parsed as %d. Stack depth must be "
                 "at most %d File: %s, Line %d\n",
                 _stack_depth, kMaxStackDepth, kEventProcessingFile, kStackDepthTooLargeLine);
    _name_unusable("stack_depth", source, text, kDepthRange, kStackDepthTooLargeLine);
    result = 2;
  }
  if (option != nullptr) free_config_option(&option);
  if (result != 0) return result;
  config_option* unwinder = find_option(options, "unwinder");
  int selected = select_unwinder(unwinder != nullptr ? unwinder->value : nullptr);
  if (unwinder != nullptr) free_config_option(&unwinder);
  if (selected != 0) return 3;
  if (!quiet_start_up) std::fprintf(stderr, "Profiler stack depth=%d\n", _stack_depth);
  return 0;
}

// ---- Step 4: the report file ----------------------------------------------------------

static constexpr int kInvalidFileNameLine = 1400;
static constexpr int kOpenFailedLine = 1414;
static constexpr int kReportInUseLine = 1420;
static constexpr int kOutputSummaryLine = 1524;

// The name to open: the option's text (or the default) with %p and %t expanded. Null after
// the message when the text is empty or cannot be copied.
static char* _report_name(const config_option* option, pid_t pid, time_t start) {
  const char* pattern = option != nullptr ? option->value : kDefaultReportName;
  char* name = pattern[0] != '\0' ? _expand_file_name(pattern, pid, start) : nullptr;
  if (name == nullptr) {
    // Without a copy the option's own text is all there is to show.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Invalid file name: %s. File name must have at least one "
                 "character File: %s, Line %d\n",
                 pattern, kEventProcessingFile, kInvalidFileNameLine);
  }
  return name;
}

static constexpr int kReportIsLinkLine = 1606;
static constexpr int kNotAReportLine = 1608;
static constexpr int kNoZlibLine = 1610;
static constexpr int kTornTailLine = 1612;
static constexpr int kBadCapLine = 1620;
static constexpr int kBadCapFilesLine = 1622;
static constexpr uint32_t kDefaultMaxReportFiles = 5;

// The errno shown when a name is refused for a reason of the agent's own.
static int _refusal_errno(int result) {
  if (result == kReportInUse) return EWOULDBLOCK;
  if (result == kReportIsLink) return ELOOP;
  return result == kReportNotReport ? EEXIST : result;
}

// Opens _file_name under this process's lock. Held by another process, a symbolic link, or
// a file that is not a report, it is left alone, and this process writes the same name with
// its id before the extension instead.
static bool _open_report(pid_t pid, bool compressed, report_opened* opened) {
  int result = _open_report_locked(_file_name, compressed, _checking, opened);
  if (result < 0) {
    char* own = report_file_name_for_process(_file_name, pid);
    if (own != nullptr) {
      static const char* const kWhy[] = {
          "is in use by another process",
          "is a symbolic link, which the agent never writes through",
          "holds something other than a report",
      };
      static const int kLines[] = {kReportInUseLine, kReportIsLinkLine, kNotAReportLine};
      const int reason = -result - 1;
      std::fprintf(stderr,
                   "QUORBEL WARNING: Report file %s %s; this process writes %s instead File: %s, "
                   "Line %d\n",
                   _file_name, kWhy[reason], own, kEventProcessingFile, kLines[reason]);
      dlfree(const_cast<char*>(_file_name));
      _file_name = own;
      result = _open_report_locked(_file_name, compressed, _checking, opened);
    }
  }
  if (result != 0) {
    int error = _refusal_errno(result);
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't open file %s. Errno=%d:%s File: %s, Line %d\n",
                 _file_name, error, strerror(error), kEventProcessingFile, kOpenFailedLine);
    return false;
  }
  return true;
}

// A cap option's whole number, at least 1; false after its message.
static bool _read_cap(config_option** options, const char* key, int line, int32_t* value) {
  config_option* option = find_option(options, key);
  if (option == nullptr) return true;
  bool usable = read_int32(option->value, value) != 0 && *value > 0;
  if (!usable) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unusable %s supplied. Must be a whole number > 0. You supplied %s "
                 "File: %s, Line %d\n",
                 key, option->value, kEventProcessingFile, line);
  }
  free_config_option(&option);
  return usable;
}

// A name ending in .gz without zlib: the same report, uncompressed, under the name without
// the ending. False when that name cannot be made.
static bool _without_compression(char** name, const char* why) {
  size_t length = strlen(*name) - 3;
  char* plain = static_cast<char*>(dlmalloc(length + 1));
  if (plain == nullptr) return false;
  memcpy(plain, *name, length);
  plain[length] = '\0';
  std::fprintf(stderr,
               "QUORBEL WARNING: Report file %s asks for gzip compression, but %s; the report is "
               "written uncompressed to %s File: %s, Line %d\n",
               *name, why, plain, kEventProcessingFile, kNoZlibLine);
  dlfree(*name);
  *name = plain;
  return true;
}

static int32_t _configure_output(config_option** options) {
  time_t start = time(nullptr);
  pid_t pid = getpid();
  config_option* option = find_option(options, "output");
  char* name = _report_name(option, pid, start);
  if (name == nullptr) return 1;
  int32_t max_mb = 0;
  int32_t max_files = static_cast<int32_t>(kDefaultMaxReportFiles);
  if (!_read_cap(options, "max_report_mb", kBadCapLine, &max_mb) ||
      !_read_cap(options, "max_report_files", kBadCapFilesLine, &max_files)) {
    dlfree(name);
    return 3;
  }
  bool compressed = _name_is_compressed(name);
  const char* why = nullptr;
  if (compressed && !gzip_load(&why)) {
    compressed = false;
    if (!_without_compression(&name, why)) {
      dlfree(name);
      return 1;
    }
  }
  _file_name = name;
  report_opened opened;
  if (!_open_report(pid, compressed, &opened)) return 2;
  if (option != nullptr) free_config_option(&option);
  if (opened.cut != 0) {
    std::fprintf(stderr,
                 "QUORBEL WARNING: Report file %s ended inside a snapshot (its writer was "
                 "killed while writing); the last %llu bytes %s File: %s, Line %d\n",
                 _file_name, static_cast<unsigned long long>(opened.cut),
                 _checking ? "would be cut off" : "were cut off", kEventProcessingFile,
                 kTornTailLine);
  }
  if (_checking) {
    // Nothing stays behind: a file made by the check goes again.
    if (opened.created) unlink(_file_name);
    close(opened.descriptor);
    return 0;
  }
  char time_text[kTimeTextSize];
  _format_time(start, time_text);
  int length = snprintf(_report_header, kReportHeaderSize,
                        "Started log at %s, write period = %d seconds, stack depth = %d\n",
                        time_text, _write_thread_sleep_time_seconds, _stack_depth);
  _report_header_length = static_cast<size_t>(length);
  _output_start(&_report, _file_name, compressed, opened);
  _report.max_bytes = static_cast<uint64_t>(max_mb) << 20;
  _report.max_files = static_cast<uint32_t>(max_files);
  // A header that does not fit now is written before the first snapshot that does.
  _output_write_header(&_report);
  return 0;
}

// ---- Step 5: the tables ---------------------------------------------------------------

static constexpr int kAllocationTableLine = 1290;
static constexpr int kCallerTableLine = 1300;
static constexpr int kLibraryTableLine = 1310;
static constexpr int kJniAllocationTableLine = 1318;
static constexpr int kTablesSummaryLine = 1532;

// Its code is never run: its address names the record of frees of blocks from before the
// attach. Not empty, so that no other function can share its address.
extern "C" QUORBEL_API __attribute__((noinline)) void frees_of_blocks_allocated_before_the_attach(
    void) {
  __asm__ volatile("nop");
}

// In every snapshot of an attached run from the first on, at 0 until such a free comes: the
// reader knows from it that the run began late.
static caller_record* _make_early_free_record() {
  void* address = reinterpret_cast<void*>(&frees_of_blocks_allocated_before_the_attach);
  call_stack stack = {1, &address};
  pthread_mutex_lock(&_caller_table_mutex);
  caller_record* record = _get_caller_record(&stack, UNMATCHED_FREER);
  pthread_mutex_unlock(&_caller_table_mutex);
  return record;
}

int32_t _build_tables() {
  // Every shard has its tables, however many threads set-up starts: a table is small until
  // it holds blocks.
  for (processing_shard& shard : _shards) {
    // Records of earlier tables are forgotten, counted or not; so are the counts of events
    // of earlier rings (a new run after a stop has rings of its own).
    shard.handled.store(0, std::memory_order_relaxed);
    shard.pending_seen.store(0, std::memory_order_relaxed);
    shard.waiting.store(0, std::memory_order_relaxed);
    shard.unapplied_events = 0;
    shard.unapplied_batches = 0;
    shard.full_takes = 0;
    shard.next_ring = 0;
    std::memset(shard.callers, 0, sizeof(shard.callers));
    for (uint32_t i = 0; i < shard.touched_count; ++i)
      shard.deltas[shard.touched[i]].record = nullptr;
    shard.touched_count = 0;
    shard.allocations = block_table_create();
    if (shard.allocations == nullptr) {
      report_fixed_error("Couldn't allocate allocation table", kEventProcessingFile,
                         kAllocationTableLine);
      return 1;
    }
  }
  // A missing caller table would reach the processing threads and the writer: refuse it.
  if (!caller_index_create()) {
    report_fixed_error("Couldn't allocate caller table", kEventProcessingFile, kCallerTableLine);
    return 2;
  }
  forget_frame_names();  // their libraries are in the table about to be replaced
  _library_table = aht_alloc_avl_tree(_pointer_compare_function, nullptr, nullptr);
  if (_library_table == nullptr) {
    report_fixed_error("Couldn't allocate library table", kEventProcessingFile, kLibraryTableLine);
    return 4;
  }
  _early_free_record = event_processing_attached.load() ? _make_early_free_record() : nullptr;
  for (processing_shard& shard : _shards) {
    shard.jni_allocations = block_table_create();
    if (shard.jni_allocations == nullptr) {
      report_fixed_error("Couldn't allocate JNI allocation table", kEventProcessingFile,
                         kJniAllocationTableLine);
      return 8;
    }
  }
  return 0;
}

// ---- Step 6: the threads --------------------------------------------------------------

static constexpr int kProcessingThreadLine = 1333;
static constexpr int kWritingThreadLine = 1341;
static constexpr int kThreadsSummaryLine = 1540;

static int32_t _start_threads(void* vm) {
  _configure_shards(_processing_threads_for_machine());
  _shards_settled.store(0, std::memory_order_release);  // a new run after a stop
  _processing_threads_begin();
  pthread_t thread;
  for (uint32_t i = 0; i < _shard_count; ++i) {
    int result = pthread_create(&thread, nullptr, _event_processing_run, &_shards[i]);
    if (result == 0) {
      if (i == 0) _event_processing_thread.store(thread);
      _processing_threads[_processing_thread_count++] = thread;
      continue;
    }
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't start event processing thread: %d File: %s, Line %d\n",
                 result, kEventProcessingFile, kProcessingThreadLine);
    if (i == 0) return 1;
    // Fewer shards, so that the threads started serve every ring: none has taken one yet.
    uint32_t fewer = 1;
    while (fewer * 2 <= i) fewer *= 2;
    _shard_count = fewer;
    break;
  }
  _shards_settled.store(1, std::memory_order_release);
  _register_final_snapshot();
  int result = 0;
  result = pthread_create(&thread, nullptr, _output_writing_run, vm);
  if (result != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't start output writing thread: %d File: %s, Line %d\n",
                 result, kEventProcessingFile, kWritingThreadLine);
    return 2;
  }
  _output_writing_thread.store(thread);
  return 0;
}

static constexpr int kJavaFramesSummaryLine = 1548;

// A JVM's VMDeath waits this long at most for the events posted before it.
static constexpr long kDeathDrainMilliseconds = 2000;

static void _drain_before_vm_death() {
  _await_posted_events(kDeathDrainMilliseconds);
}

// ---- The entry point and the queries --------------------------------------------------

// Steps 1 to 4: the settings and the report file.
static int32_t _configure_settings(config_option** options) {
  int32_t err;
  if ((err = _configure_buffer(options)) != 0) {
    _summary("configure event buffer", err, kBufferSummaryLine);
    return 1;
  }
  if ((err = _configure_write_period(options)) != 0) {
    _summary("parse write period", err, kWritePeriodSummaryLine);
    return 2;
  }
  if ((err = _configure_stack_depth(options)) != 0) {
    _summary("configure stack depth", err, kStackDepthSummaryLine);
    return 4;
  }
  if ((err = _configure_output(options)) != 0) {
    _summary("configure output file", err, kOutputSummaryLine);
    return 8;
  }
  return 0;
}

int32_t configure_event_processing(config_option** options, void* vm) {
  int32_t err = _configure_settings(options);
  if (err != 0) return err;
  _note_program_paths();
  if ((err = _build_tables()) != 0) {
    _summary("build tables", err, kTablesSummaryLine);
    return 16;
  }
  if ((err = configure_java_frames(options, vm)) != 0) {
    _summary("configure Java frames", err, kJavaFramesSummaryLine);
    return 64;
  }
  // Sized for the Java frames a capture may add, now that their mode is settled.
  reserve_stack_records(java_frames_capture_room(_stack_depth));
  java_frames_set_death_drain(&_drain_before_vm_death);
  if ((err = _start_threads(vm)) != 0) {
    _summary("start threads", err, kThreadsSummaryLine);
    return 32;
  }
  // The JNI producers may be called in a forked child, where the pipeline threads do not
  // exist and _event_mutex may be held for good: they ask for this mark as well.
  heap_mark_this_process();
  event_processing_configured.store(1);
  return 0;
}

int32_t check_event_processing(config_option** options) {
  _checking = true;
  int32_t err = _configure_settings(options);
  _checking = false;
  if (err != 0) return err;
  if ((err = configure_java_frames(options, nullptr)) != 0) {
    _summary("configure Java frames", err, kJavaFramesSummaryLine);
    return 64;
  }
  return 0;
}

void shutdown_event_processing(void) {}

// ---- The end of a run (an attached JVM's stop) ------------------------------------------

// How long the calls already inside a traced hook when the hooks stopped may take to post
// their events: microseconds, unless a thread is descheduled in between (its event then
// stays in a ring that nobody reads, and the run misses it).
static constexpr long kInFlightNanoseconds = 20000000;

bool event_processing_stop() {
  if (event_processing_configured.load() == 0) return false;
  event_processing_configured.store(0);  // the JNI reports stop posting
  timespec in_flight = {0, kInFlightNanoseconds};
  nanosleep(&in_flight, nullptr);
  // The writer's last snapshot waits for every event posted so far, then the processing
  // threads go, then the file: its lock goes with it, so a later run may open it again.
  const bool written = _stop_writer();
  _stop_processing_threads();
  if (_report.descriptor >= 0) close(_report.descriptor);
  _report = report_output{};
  _maximum_pending_events.store(0);
  return written;
}

int32_t get_write_thread_sleep_time(void) {
  return _write_thread_sleep_time_seconds;
}

const char* get_output_file_name(void) {
  return _file_name;
}

int32_t get_stack_depth(void) {
  return _stack_depth;
}

int current_thread_is_profiler(void) {
  return _pipeline_thread ? 1 : 0;
}
