// The report writer. Once per write period the output writing thread appends a snapshot to
// the report file: the time, the ring's high-water mark and drop count for the period, and
// one block per caller record (frames, type line, counters), then "END". When the process
// ends through exit() (return from main, the JVM's shutdown, System.exit, a signal handler
// that exits), an exit handler has the same thread write a final snapshot, once, after the
// events posted before it have been handled.
//
// Threads: the output writing thread (tests call the snapshot functions on theirs) and, for
// the final snapshot's request, the thread that runs the exit handlers. Locks: none to read
// and reset the rings' two counters; _caller_table_mutex only while the caller
// tables are walked and the records copied; _writer_mutex guards the writer's state. All
// formatting and file output happen with no lock held: a record's stack, frames and library
// records never change once it is in its table, and its counters are read from the copy. A
// snapshot is one unit of the report (report_output.cpp): whole in the file or cut back off
// it. Only this thread writes, so periodic and final snapshots never mix and exit never cuts
// one short.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "event_processing/internal.h"
#include "event_processing/merge_sort.h"
#include "event_processing/run_control.h"

static constexpr int kEntryMallocFailedLine = 1068;
static constexpr int kUnknownGatheredTypeLine = 1096;
static constexpr int kUnknownWrittenTypeLine = 1216;

void _format_time(time_t when, char* text) {
  struct tm broken_down;
  gmtime_r(&when, &broken_down);
  if (strftime(text, kTimeTextSize, "%c", &broken_down) == 0) text[0] = '\0';
}

[[noreturn]] static void _unknown_type(uint32_t type, int line) {
  std::fprintf(stderr, "QUORBEL ERROR: Unknown type: %d File: %s, Line %d\n",
               static_cast<int>(type), kEventProcessingFile, line);
  abort();
}

// Report order: by type, then by stack.
static bool _entry_before(const report_entry* a, const report_entry* b) {
  if (a->type != b->type) return a->type < b->type;
  return _stack_compare_function(a->stack, b->stack) < 0;
}

// Merges two ordered lists.
static report_entry* _merge(report_entry* a, report_entry* b) {
  report_entry* head = nullptr;
  report_entry** tail = &head;
  while (a != nullptr && b != nullptr) {
    report_entry** least = _entry_before(b, a) ? &b : &a;
    *tail = *least;
    tail = &(*least)->next;
    *least = (*least)->next;
  }
  *tail = a != nullptr ? a : b;
  return head;
}

// Sorts a list in place with no memory of its own: runs of 1, 2, 4, ... merged in turn
// (a merge sort from the bottom up), so that a snapshot short of memory is still ordered.
static report_entry* _sort_list(report_entry* list) {
  constexpr int kLevels = 64;
  report_entry* pending[kLevels] = {};  // pending[i]: an ordered run of 2^i entries, or null
  while (list != nullptr) {
    report_entry* run = list;
    list = list->next;
    run->next = nullptr;
    int level = 0;
    for (; level < kLevels - 1 && pending[level] != nullptr; ++level) {
      run = _merge(pending[level], run);
      pending[level] = nullptr;
    }
    pending[level] = level == kLevels - 1 ? _merge(pending[level], run) : run;
  }
  report_entry* sorted = nullptr;
  for (report_entry* run : pending) {
    if (run != nullptr) sorted = _merge(run, sorted);
  }
  return sorted;
}

// What the order compares first, held beside the entry: a merge over these reads no
// record's stack until two stacks agree in length and outermost address.
struct sort_key {
  uint64_t major;  // type, then the stack's length
  uintptr_t outermost;
  report_entry* entry;
};

static bool _key_before(const sort_key& a, const sort_key& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.outermost != b.outermost) return a.outermost < b.outermost;
  return _stack_compare_function(a.entry->stack, b.entry->stack) < 0;
}

static sort_key _key_of(report_entry* entry) {
  const uint32_t count = entry->stack->count;
  return {uint64_t{entry->type} << 32 | count,
          count != 0 ? reinterpret_cast<uintptr_t>(entry->stack->addresses[count - 1]) : 0, entry};
}

// In report order. With memory for the keys (the writer's scratch, released before it
// returns), sorted over them; without, in place.
static report_entry* _sort_entries(report_entry* list, size_t count) {
  if (count < 2) return list;
  auto* keys = static_cast<sort_key*>(dlmalloc(2 * count * sizeof(sort_key)));
  if (keys == nullptr) return _sort_list(list);
  size_t n = 0;
  for (report_entry* entry = list; entry != nullptr; entry = entry->next)
    keys[n++] = _key_of(entry);
  const sort_key* sorted = merge_sort(keys, keys + n, n, _key_before);
  for (size_t i = 0; i + 1 < n; ++i) sorted[i].entry->next = sorted[i + 1].entry;
  sorted[n - 1].entry->next = nullptr;
  report_entry* head = sorted[0].entry;
  dlfree(keys);
  return head;
}

report_entry* _gather_snapshot() {
  report_entry* head = nullptr;
  report_entry** tail = &head;
  size_t count = 0;
  // Under the mutex only the copies are made; they are put in order after.
  pthread_mutex_lock(&_caller_table_mutex);
  uint64_t cursor = 0;
  const caller_record* record;
  while ((record = caller_index_next(&cursor)) != nullptr) {
    if (record->type >= kCallerTypeCount) _unknown_type(record->type, kUnknownGatheredTypeLine);
    report_entry* entry = static_cast<report_entry*>(_pipeline_allocate(sizeof(report_entry)));
    if (entry == nullptr) {
      // What was gathered is still written, and ends with "END" as usual.
      pthread_mutex_unlock(&_caller_table_mutex);
      report_fixed_error("Malloc Failed", kEventProcessingFile, kEntryMallocFailedLine);
      return _sort_entries(head, count);
    }
    entry->next = nullptr;
    entry->stack = record->stack;
    entry->frames = record->frames;
    entry->type = record->type;
    entry->total_allocated = record->total_allocated;
    entry->total_freed = record->total_freed;
    entry->number_of_allocations = record->number_of_allocations;
    entry->number_of_frees = record->number_of_frees;
    *tail = entry;
    tail = &entry->next;
    ++count;
  }
  caller_index_reclaim();
  pthread_mutex_unlock(&_caller_table_mutex);
  return _sort_entries(head, count);
}

static const char* const kTypeLines[kCallerTypeCount] = {
    "TYPE:ALLOCATOR\n",           "TYPE:JNI_ALLOCATOR\n",       "TYPE:UNMATCHED_FREER\n",
    "TYPE:UNMATCHED_REALLOCER\n", "TYPE:UNMATCHED_JNI_FREER\n", "TYPE:UNMATCHED_JNI_REALLOCER\n",
};

// A counter line: its key (with the colon) and the value.
static void _write_counter(report_text* text, const char* key, uint64_t value) {
  _text_put_string(text, key);
  _text_put_decimal(text, value);
  _text_put(text, "\n", 1);
}

// A line's pieces, into room reserved for the whole line, or (short of memory) into the
// text one by one.
struct line_writer {
  report_text* text;
  char* at;  // null: piece by piece
  void put(const char* bytes, size_t n) {
    if (at == nullptr) {
      _text_put(text, bytes, n);
      return;
    }
    memcpy(at, bytes, n);
    at += n;
  }
  void decimal(uint64_t value) {
    char digits[kDecimalChars];
    put(digits, static_cast<size_t>(_format_decimal(digits, value) - digits));
  }
  void pointer(uintptr_t value) {
    char digits[kPointerChars];
    put(digits, static_cast<size_t>(_format_pointer(digits, value) - digits));
  }
  void finish() {
    if (at != nullptr) _text_commit(text, at);
  }
};

// "STACK_%d:%s(%p):%s+%p (%p)\n", piece by piece rather than through a format: a snapshot of
// many records is mostly these lines, and the C library's formatting costs more than the
// rest together.
static void _write_frame(report_text* text, uint32_t index, const frame_info* frame,
                         const void* address) {
  const char* library = frame->library->name;
  const size_t library_length = strlen(library);
  const size_t symbol_length = strlen(frame->symbol);
  constexpr size_t kFixedChars = 6 + 1 + 1 + 2 + 1 + 2 + 2;
  line_writer line = {text, _text_reserve(text, kFixedChars + kDecimalChars + 3 * kPointerChars +
                                                    library_length + symbol_length)};
  line.put("STACK_", 6);
  line.decimal(index);
  line.put(":", 1);
  line.put(library, library_length);
  line.put("(", 1);
  line.pointer(reinterpret_cast<uintptr_t>(frame->library->base));
  line.put("):", 2);
  line.put(frame->symbol, symbol_length);
  line.put("+", 1);
  line.pointer(static_cast<uintptr_t>(frame->offset));
  line.put(" (", 2);
  line.pointer(reinterpret_cast<uintptr_t>(address));
  line.put(")\n", 2);
  line.finish();
}

static void _write_entry(report_text* text, const report_entry* entry) {
  if (entry->type >= kCallerTypeCount) _unknown_type(entry->type, kUnknownWrittenTypeLine);
  for (uint32_t i = 0; i < entry->stack->count; i++) {
    _write_frame(text, i, entry->frames[i], entry->stack->addresses[i]);
  }
  _text_put_string(text, kTypeLines[entry->type]);
  switch (entry->type) {
    case ALLOCATOR:
    case JNI_ALLOCATOR:
      _write_counter(text, "TOTAL_ALLOCATED:", entry->total_allocated);
      _write_counter(text, "NUMBER_OF_ALLOCATIONS:", entry->number_of_allocations);
      _write_counter(text, "TOTAL_FREED:", entry->total_freed);
      _write_counter(text, "NUMBER_OF_FREES:", entry->number_of_frees);
      break;
    case UNMATCHED_FREER:
    case UNMATCHED_JNI_FREER:
      _write_counter(text, "UNMATCHED_FREES:", entry->total_allocated);
      break;
    default:  // the two realloc types; the key's double S is the format's own
      _write_counter(text, "UNMATCHED_REALLOCSS:", entry->total_allocated);
      break;
  }
}

void _release_snapshot(report_entry* entries) {
  while (entries != nullptr) {
    report_entry* next = entries->next;
    _pipeline_release(entries);
    entries = next;
  }
}

// The entries' stacks, frame lists, frame entries and symbols lie scattered over the heap,
// made by the processing threads and cold in the writer's caches, and formatting them waits
// on memory more than it computes. So each is asked for ahead, a stage per entry, every
// stage reading only what the one before it fetched: many misses are then under way at once.
static void _fetch_ahead(const report_entry* entry) {
  const report_entry* first = entry->next;
  const report_entry* second = first != nullptr ? first->next : nullptr;
  const report_entry* third = second != nullptr ? second->next : nullptr;
  if (third != nullptr) {
    __builtin_prefetch(third->stack);
    __builtin_prefetch(third->frames);
  }
  if (second != nullptr) {
    for (uint32_t i = 0; i < second->stack->count; ++i) __builtin_prefetch(second->frames[i]);
  }
  if (first != nullptr) {
    for (uint32_t i = 0; i < first->stack->count; ++i) {
      __builtin_prefetch(first->frames[i]->symbol);
    }
  }
}

void _write_snapshot(report_output* out, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries) {
  char time_text[kTimeTextSize];
  _format_time(now, time_text);
  report_text text;
  _text_begin(&text, out);
  _text_printf(&text, "TIMESTAMP:%s\nMAX_PENDING:%u\nDISCARDED_EVENTS:%u\n", time_text,
               maximum_pending, discarded);
  for (const report_entry* entry = entries; entry != nullptr; entry = entry->next) {
    // A unit that failed is cut back whole: the rest would go nowhere.
    if (_text_failed(&text)) break;
    _fetch_ahead(entry);
    _write_entry(&text, entry);
  }
  _text_put(&text, "END\n", 4);
  _release_snapshot(entries);
  _text_finish(&text);  // a failure is counted, and said in the next snapshot written
}

void _write_snapshot(int descriptor, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries) {
  report_output out;
  _output_adopt(&out, descriptor);
  _write_snapshot(&out, now, maximum_pending, discarded, entries);
}

void _snapshot(report_output* out, time_t now) {
  uint32_t maximum_pending;
  uint32_t discarded;
  _take_ring_counters(&maximum_pending, &discarded);
  report_entry* entries = _gather_snapshot();
  _write_snapshot(out, now, maximum_pending, discarded, entries);
}

void _snapshot(int descriptor, time_t now) {
  report_output out;
  _output_adopt(&out, descriptor);
  _snapshot(&out, now);
}

// ---- The thread and the final snapshot --------------------------------------------------

// kPeriodic until the process ends (kFinalWanted, kFinalWritten) or the run is stopped
// (kStopWanted, then kStopped, when the writer thread has ended); a new run's set-up starts
// it at kPeriodic again.
enum writer_state { kPeriodic, kFinalWanted, kFinalWritten, kStopWanted, kStopped };

static pthread_mutex_t _writer_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t _writer_condition = PTHREAD_COND_INITIALIZER;
static writer_state _state = kPeriodic;
// Snapshots asked for out of period (event_processing_snapshot_now), and of those the ones
// written: a request is served once the count written reaches its number.
static uint64_t _snapshots_asked = 0;
static uint64_t _snapshots_answered = 0;
// The process that set the pipeline up; a forked child inherits the exit handler but not
// the writer, and writes nothing.
static pid_t _report_owner = 0;

// How long the final snapshot waits for the processing threads, and exit for the snapshot:
// bounds for a process whose exit handlers run where a lock is held for good (exit called
// from a signal handler that interrupted an allocation). Either normally takes milliseconds.
static constexpr long kDrainMilliseconds = 5000;
static constexpr int kFinalWaitSeconds = 30;
// Fine enough that the exit waits no longer than the processing threads' own naps: the
// events still in the rings at exit are a few, handled within a nap.
static constexpr long kDrainPollNanoseconds = 50000;

static timespec _monotonic_after(long milliseconds) {
  timespec when;
  clock_gettime(CLOCK_MONOTONIC, &when);
  when.tv_sec += milliseconds / 1000;
  when.tv_nsec += (milliseconds % 1000) * 1000000;
  if (when.tv_nsec >= 1000000000) {
    when.tv_sec++;
    when.tv_nsec -= 1000000000;
  }
  return when;
}

static bool _passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Until the processing threads have handled every event in the rings now (or the bound passes).
void _await_posted_events(long milliseconds) {
  const uint64_t posted = _posted_event_total();
  timespec deadline = _monotonic_after(milliseconds);
  timespec poll = {0, kDrainPollNanoseconds};
  while (_handled_event_total() < posted && !_passed(deadline)) {
    nanosleep(&poll, nullptr);
  }
}

// What ends a wait of the writer.
enum writer_wake { kPeriodOver, kSnapshotAsked, kFinal, kStop };

// Waits out the write period, or until a snapshot is asked for, the process ends or the run
// is stopped; *asked receives the requests to answer. The next snapshot is due one full
// period after the previous one was written, also when a signal interrupts the wait.
static writer_wake _wait_period(int32_t period, uint64_t* asked) {
  timespec deadline = _monotonic_after(static_cast<long>(period) * 1000);
  pthread_mutex_lock(&_writer_mutex);
  while (_state == kPeriodic && _snapshots_asked == _snapshots_answered) {
    if (pthread_cond_clockwait(&_writer_condition, &_writer_mutex, CLOCK_MONOTONIC, &deadline) ==
        ETIMEDOUT) {
      break;
    }
  }
  writer_wake wake = _state == kFinalWanted                    ? kFinal
                     : _state == kStopWanted                   ? kStop
                     : _snapshots_asked != _snapshots_answered ? kSnapshotAsked
                                                               : kPeriodOver;
  *asked = _snapshots_asked;
  pthread_mutex_unlock(&_writer_mutex);
  return wake;
}

static void _write_final_snapshot() {
  _await_posted_events(kDrainMilliseconds);
  _snapshot(&_report, time(nullptr));
  pthread_mutex_lock(&_writer_mutex);
  _state = kFinalWritten;
  pthread_cond_broadcast(&_writer_condition);
  // Nothing more is written: the process is ending.
  for (;;) pthread_cond_wait(&_writer_condition, &_writer_mutex);
}

static void _final_snapshot_at_exit() {
  if (_report.descriptor < 0 || getpid() != _report_owner) return;
  pthread_t writer = _output_writing_thread.load();
  if (writer == 0 || pthread_equal(writer, pthread_self())) return;
  timespec deadline = _monotonic_after(kFinalWaitSeconds * 1000L);
  pthread_mutex_lock(&_writer_mutex);
  if (_state == kPeriodic) {
    _state = kFinalWanted;
    pthread_cond_broadcast(&_writer_condition);
  }
  // A stop under way writes the last snapshot itself.
  while (_state != kFinalWritten && _state != kStopped) {
    if (pthread_cond_clockwait(&_writer_condition, &_writer_mutex, CLOCK_MONOTONIC, &deadline) ==
        ETIMEDOUT) {
      break;
    }
  }
  pthread_mutex_unlock(&_writer_mutex);
}

void _register_final_snapshot() {
  static bool registered = false;
  pthread_mutex_lock(&_writer_mutex);
  _state = kPeriodic;  // a new run after a stop
  _snapshots_answered = _snapshots_asked;
  pthread_mutex_unlock(&_writer_mutex);
  _report_owner = getpid();
  if (!registered) atexit(_final_snapshot_at_exit);
  registered = true;
}

// Until the writer has answered the request numbered ticket, the run ended, or the bound.
static bool _await_writer(uint64_t ticket, writer_state until, int seconds) {
  timespec deadline = _monotonic_after(seconds * 1000L);
  bool done = false;
  while (!done) {
    done = ticket != 0 ? _snapshots_answered >= ticket || _state != kPeriodic : _state == until;
    if (done || pthread_cond_clockwait(&_writer_condition, &_writer_mutex, CLOCK_MONOTONIC,
                                       &deadline) == ETIMEDOUT) {
      break;
    }
  }
  return ticket != 0 ? _snapshots_answered >= ticket : _state == until;
}

// How long a request waits for its snapshot: it waits for the events posted before it,
// which takes milliseconds unless the processing threads cannot run.
static constexpr int kRequestWaitSeconds = 30;

bool event_processing_snapshot_now() {
  if (_output_writing_thread.load() == 0) return false;
  pthread_mutex_lock(&_writer_mutex);
  if (_state != kPeriodic) {
    pthread_mutex_unlock(&_writer_mutex);
    return false;
  }
  const uint64_t ticket = ++_snapshots_asked;
  pthread_cond_broadcast(&_writer_condition);
  const bool written = _await_writer(ticket, kPeriodic, kRequestWaitSeconds);
  pthread_mutex_unlock(&_writer_mutex);
  return written;
}

bool _stop_writer() {
  pthread_t writer = _output_writing_thread.load();
  if (writer == 0) return false;
  pthread_mutex_lock(&_writer_mutex);
  if (_state != kPeriodic) {
    pthread_mutex_unlock(&_writer_mutex);
    return false;
  }
  _state = kStopWanted;
  pthread_cond_broadcast(&_writer_condition);
  const bool stopped = _await_writer(0, kStopped, kRequestWaitSeconds);
  pthread_mutex_unlock(&_writer_mutex);
  if (!stopped) return false;
  pthread_join(writer, nullptr);
  _output_writing_thread.store(0);
  return true;
}

// A JVM's snapshots run to a megabyte and more from its start on.
static constexpr size_t kJvmTextCapacity = size_t{1} << 20;

void* _output_writing_run(void* vm) {
  // Before anything here can allocate, so that the hooks know this thread at once.
  _pipeline_thread = true;
  _output_writing_thread.store(pthread_self());
  pthread_setname_np(pthread_self(), "quorbel-writer");
  if (vm != nullptr) _text_prepare(kJvmTextCapacity);
  for (;;) {
    uint64_t asked = 0;
    const writer_wake wake = _wait_period(_write_thread_sleep_time_seconds, &asked);
    if (wake == kFinal) _write_final_snapshot();
    // A snapshot asked for, and the last one of a stopped run, hold the events posted
    // before the request.
    if (wake != kPeriodOver) _await_posted_events(kDrainMilliseconds);
    _snapshot(&_report, time(nullptr));
    pthread_mutex_lock(&_writer_mutex);
    if (wake == kSnapshotAsked && asked > _snapshots_answered) _snapshots_answered = asked;
    const bool stop = wake == kStop;
    if (stop) _state = kStopped;
    pthread_cond_broadcast(&_writer_condition);
    pthread_mutex_unlock(&_writer_mutex);
    if (stop) return nullptr;
  }
}
