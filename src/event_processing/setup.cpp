// Set-up of the event pipeline and its queries. configure_event_processing runs once, on
// the start-up thread, before any agent thread exists and before the hooks are installed,
// so it takes no lock. It sizes and allocates the ring, settles the write period and the
// stack depth, opens the report file and writes the run's header line, creates the tables
// and starts the processing and writing threads, in that order; _configured is set last.
// A failed step undoes nothing. The settings never change afterwards and are read without
// a lock; the thread identities are atomics read by every hooked call.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "event_processing/event_processing.h"
#include "heap/heap.h"
#include "java_frames/java_frames.h"
#include "stack_walk.h"

static constexpr int32_t kDefaultBufferSize = 16000;
static constexpr int32_t kDefaultWritePeriodSeconds = 60;
static constexpr int32_t kDefaultStackDepth = 5;
static const char kDefaultFileName[] = "native_memory.log";

// A number as strtol reads base 10, narrowed to its low 32 bits.
static int32_t _read_number(const char* text) {
  long value = strtol(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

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
    _buffer_size = _read_number(option->value);
    if (_buffer_size <= 0) {
      std::fprintf(stderr,
                   "QUORBEL ERROR: Unusable event buffer size supplied. Must be > 0. You "
                   "supplied %s which was parsed as %d File: %s, Line %d\n",
                   option->value, _buffer_size, kEventProcessingFile, kBadBufferCountLine);
      return 1;
    }
    free_config_option(&option);
  }
  uint64_t bytes = static_cast<uint64_t>(_buffer_size) * sizeof(memory_event);
  _buffer = static_cast<memory_event*>(dlmalloc(bytes));
  if (_buffer == nullptr) {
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
  _write_thread_sleep_time_seconds =
      option != nullptr ? _read_number(option->value) : kDefaultWritePeriodSeconds;
  const char* variable = getenv("PROFILER_WRITE_PERIOD_SECONDS");
  if (variable != nullptr) {  // set wins, even when empty
    _write_thread_sleep_time_seconds = _read_number(variable);
    std::fputs(
        "Read profiler write thread period from PROFILER_WRITE_PERIOD_SECONDS environment "
        "variable\n",
        stderr);
  }
  int32_t result = 0;
  if (_write_thread_sleep_time_seconds <= 0) {
    // Only a supplied text can be unusable: the default is positive.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unusable write thread sleep time supplied. Must be > 0. You "
                 "supplied %s which was parsed as %d File: %s, Line %d\n",
                 variable != nullptr ? variable : option->value, _write_thread_sleep_time_seconds,
                 kEventProcessingFile, kBadWritePeriodLine);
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
  if (option != nullptr) {
    _stack_depth = _read_number(option->value);
    free_config_option(&option);
  }
  const char* variable = getenv("PROFILER_STACK_DEPTH");
  if (variable != nullptr) _stack_depth = _read_number(variable);
  if (_stack_depth <= 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Supplied stack depth option parsed as %d. Stack depth must be "
                 "at least 1 File: %s, Line %d\n",
                 _stack_depth, kEventProcessingFile, kBadStackDepthLine);
    return 1;
  }
  if (_stack_depth > kMaxStackDepth) {
    // The capture buffer lives on the calling thread's stack.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Supplied stack depth option parsed as %d. Stack depth must be "
                 "at most %d File: %s, Line %d\n",
                 _stack_depth, kMaxStackDepth, kEventProcessingFile, kStackDepthTooLargeLine);
    return 2;
  }
  config_option* unwinder = find_option(options, "unwinder");
  int selected = select_unwinder(unwinder != nullptr ? unwinder->value : nullptr);
  if (unwinder != nullptr) free_config_option(&unwinder);
  if (selected != 0) return 3;
  reserve_stack_records(_stack_depth);
  std::fprintf(stderr, "Profiler stack depth=%d\n", _stack_depth);
  return 0;
}

// ---- Step 4: the report file ----------------------------------------------------------

static constexpr int kInvalidFileNameLine = 1400;
static constexpr int kOpenFailedLine = 1414;
static constexpr int kOutputSummaryLine = 1524;

static int32_t _configure_output(config_option** options) {
  time_t start = time(nullptr);
  config_option* option = find_option(options, "output");
  if (option != nullptr) {
    char* name = local_strdup(option->value);
    if (name == nullptr || name[0] == '\0') {
      // Without a copy the option's own text is all there is to show.
      std::fprintf(stderr,
                   "QUORBEL ERROR: Invalid file name: %s. File name must have at least one "
                   "character File: %s, Line %d\n",
                   name != nullptr ? name : option->value, kEventProcessingFile,
                   kInvalidFileNameLine);
      if (name != nullptr) dlfree(name);
      return 1;
    }
    _file_name = name;
  } else {
    _file_name = kDefaultFileName;
  }
  // Close-on-exec: the host's child processes must not inherit the report file.
  _output_file = fopen(_file_name, "ae");
  if (_output_file == nullptr) {
    int error = errno;
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't open file %s. Errno=%d:%s File: %s, Line %d\n",
                 _file_name, error, strerror(error), kEventProcessingFile, kOpenFailedLine);
    return 2;
  }
  if (option != nullptr) free_config_option(&option);
  char time_text[kTimeTextSize];
  _format_time(start, time_text);
  std::fprintf(_output_file, "Started log at %s, write period = %d seconds, stack depth = %d\n",
               time_text, _write_thread_sleep_time_seconds, _stack_depth);
  std::fflush(_output_file);
  return 0;
}

// ---- Step 5: the tables ---------------------------------------------------------------

static constexpr int kAllocationTableLine = 1290;
static constexpr int kCallerTableLine = 1300;
static constexpr int kLibraryTableLine = 1310;
static constexpr int kJniAllocationTableLine = 1318;
static constexpr int kTablesSummaryLine = 1532;

int32_t _build_tables() {
  _allocation_table = aht_alloc_avl_tree(_pointer_compare_function, nullptr, nullptr);
  if (_allocation_table == nullptr) {
    report_fixed_error("Couldn't allocate allocation table", kEventProcessingFile,
                       kAllocationTableLine);
    return 1;
  }
  // A missing caller table would reach the processing thread and the writer: refuse it.
  for (int type = 0; type < kCallerTypeCount; type++) {
    _caller_table[type] = aht_alloc_avl_tree(_stack_compare_function, nullptr, nullptr);
    if (_caller_table[type] == nullptr) {
      report_fixed_error("Couldn't allocate caller table", kEventProcessingFile, kCallerTableLine);
      return 2;
    }
  }
  _library_table = aht_alloc_avl_tree(_pointer_compare_function, nullptr, nullptr);
  if (_library_table == nullptr) {
    report_fixed_error("Couldn't allocate library table", kEventProcessingFile, kLibraryTableLine);
    return 4;
  }
  _jni_allocation_table = aht_alloc_avl_tree(_pointer_compare_function, nullptr, nullptr);
  if (_jni_allocation_table == nullptr) {
    report_fixed_error("Couldn't allocate JNI allocation table", kEventProcessingFile,
                       kJniAllocationTableLine);
    return 8;
  }
  return 0;
}

// ---- Step 6: the threads --------------------------------------------------------------

static constexpr int kProcessingThreadLine = 1333;
static constexpr int kWritingThreadLine = 1341;
static constexpr int kThreadsSummaryLine = 1540;

static int32_t _start_threads(void* vm) {
  pthread_t thread;
  int result = pthread_create(&thread, nullptr, _event_processing_run, vm);
  if (result != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't start event processing thread: %d File: %s, Line %d\n",
                 result, kEventProcessingFile, kProcessingThreadLine);
    return 1;
  }
  _event_processing_thread.store(thread);
  result = pthread_create(&thread, nullptr, _output_writing_run, vm);
  if (result != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't start output writing thread: %d File: %s, Line %d\n",
                 result, kEventProcessingFile, kWritingThreadLine);
    return 2;
  }
  _output_writing_thread.store(thread);
  _register_report_exit_hold();
  return 0;
}

// ---- Step 7 (before the threads): Java frames in a JVM's stacks ------------------------

static constexpr int kJavaFramesSummaryLine = 1548;

// ---- The entry point and the queries --------------------------------------------------

int32_t configure_event_processing(config_option** options, void* vm) {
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
  if ((err = _build_tables()) != 0) {
    _summary("build tables", err, kTablesSummaryLine);
    return 16;
  }
  if ((err = configure_java_frames(options, vm)) != 0) {
    _summary("configure Java frames", err, kJavaFramesSummaryLine);
    return 64;
  }
  if ((err = _start_threads(vm)) != 0) {
    _summary("start threads", err, kThreadsSummaryLine);
    return 32;
  }
  // The JNI producers may be called in a forked child, where the pipeline threads do not
  // exist and _event_mutex may be held for good: they ask for this mark as well.
  heap_mark_this_process();
  _configured.store(1);
  return 0;
}

void shutdown_event_processing(void) {}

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
  pthread_t self = pthread_self();
  pthread_t processing = _event_processing_thread.load(std::memory_order_relaxed);
  pthread_t writing = _output_writing_thread.load(std::memory_order_relaxed);
  return (processing != 0 && pthread_equal(self, processing)) ||
         (writing != 0 && pthread_equal(self, writing));
}
