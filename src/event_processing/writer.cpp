// The report writer. Once per write period the output writing thread appends a snapshot to
// the report file: the time, the ring's high-water mark and drop count for the period, and
// one block per caller record (frames, type line, counters), then "END".
//
// Threads: the output writing thread (tests call the snapshot functions on theirs). Locks:
// none to read and reset the rings' two counters; _caller_table_mutex only
// while the caller tables are walked and the records copied. All formatting and file
// output happen with no lock held: a record's stack, frames and library records never
// change once it is in its table, and its counters are read from the copy. The stream's own
// lock is held from the first line of a snapshot to its flush, so that exit(), which
// flushes every stream without taking their locks, waits for the snapshot being written
// (see _hold_report_at_exit) instead of cutting it short or mixing into it.
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdlib>

#include "diagnostics.h"
#include "event_processing/event_processing.h"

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

report_entry* _gather_snapshot() {
  report_entry* head = nullptr;
  report_entry** tail = &head;
  pthread_mutex_lock(&_caller_table_mutex);
  for (int type = 0; type < kCallerTypeCount; type++) {
    aht_avl_node* cursor = nullptr;
    void* data;
    while ((data = aht_avl_tree_iterate(_caller_table[type], &cursor)) != nullptr) {
      const caller_record* record = static_cast<const caller_record*>(data);
      if (record->type >= kCallerTypeCount) _unknown_type(record->type, kUnknownGatheredTypeLine);
      report_entry* entry = static_cast<report_entry*>(_pipeline_allocate(sizeof(report_entry)));
      if (entry == nullptr) {
        // What was gathered is still written, and ends with "END" as usual.
        pthread_mutex_unlock(&_caller_table_mutex);
        report_fixed_error("Malloc Failed", kEventProcessingFile, kEntryMallocFailedLine);
        return head;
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
    }
  }
  pthread_mutex_unlock(&_caller_table_mutex);
  return head;
}

static const char* const kTypeLines[kCallerTypeCount] = {
    "TYPE:ALLOCATOR\n",           "TYPE:JNI_ALLOCATOR\n",       "TYPE:UNMATCHED_FREER\n",
    "TYPE:UNMATCHED_REALLOCER\n", "TYPE:UNMATCHED_JNI_FREER\n", "TYPE:UNMATCHED_JNI_REALLOCER\n",
};

static void _write_entry(FILE* out, const report_entry* entry) {
  if (entry->type >= kCallerTypeCount) _unknown_type(entry->type, kUnknownWrittenTypeLine);
  for (uint32_t i = 0; i < entry->stack->count; i++) {
    const frame_info* frame = &entry->frames[i];
    std::fprintf(out, "STACK_%d:%s(%p):%s+%p (%p)\n", static_cast<int>(i), frame->library->name,
                 frame->library->base, frame->symbol,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(frame->offset)),
                 entry->stack->addresses[i]);
  }
  std::fputs(kTypeLines[entry->type], out);
  switch (entry->type) {
    case ALLOCATOR:
    case JNI_ALLOCATOR:
      std::fprintf(out,
                   "TOTAL_ALLOCATED:%llu\nNUMBER_OF_ALLOCATIONS:%llu\nTOTAL_FREED:%llu\n"
                   "NUMBER_OF_FREES:%llu\n",
                   static_cast<unsigned long long>(entry->total_allocated),
                   static_cast<unsigned long long>(entry->number_of_allocations),
                   static_cast<unsigned long long>(entry->total_freed),
                   static_cast<unsigned long long>(entry->number_of_frees));
      break;
    case UNMATCHED_FREER:
    case UNMATCHED_JNI_FREER:
      std::fprintf(out, "UNMATCHED_FREES:%llu\n",
                   static_cast<unsigned long long>(entry->total_allocated));
      break;
    default:  // the two realloc types; the key's double S is the format's own
      std::fprintf(out, "UNMATCHED_REALLOCSS:%llu\n",
                   static_cast<unsigned long long>(entry->total_allocated));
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

void _write_snapshot(FILE* out, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries) {
  char time_text[kTimeTextSize];
  _format_time(now, time_text);
  flockfile(out);
  std::fprintf(out, "TIMESTAMP:%s\nMAX_PENDING:%u\nDISCARDED_EVENTS:%u\n", time_text,
               maximum_pending, discarded);
  for (const report_entry* entry = entries; entry != nullptr; entry = entry->next) {
    _write_entry(out, entry);
  }
  std::fputs("END\n", out);
  _release_snapshot(entries);
  std::fflush(out);  // write errors are ignored: the next period tries afresh
  funlockfile(out);
}

// The process that set the pipeline up; a forked child inherits the handler but not the
// writer, whose lock on the stream it may have inherited held.
static pid_t _report_owner = 0;

static void _hold_report_at_exit() {
  if (_output_file == nullptr) return;
  if (getpid() != _report_owner) {
    // A child ending with exit() would flush what the parent had buffered of a snapshot
    // into the report a second time. A child of fork has dropped it already; a child of
    // _Fork, which runs no fork handler, drops it here.
    __fpurge(_output_file);
    return;
  }
  // Never released: the process is ending, and the writer must not start another snapshot.
  flockfile(_output_file);
}

void _register_report_exit_hold() {
  _report_owner = getpid();
  atexit(_hold_report_at_exit);
}

void _snapshot(FILE* out, time_t now) {
  uint32_t maximum_pending;
  uint32_t discarded;
  _take_ring_counters(&maximum_pending, &discarded);
  report_entry* entries = _gather_snapshot();
  _write_snapshot(out, now, maximum_pending, discarded, entries);
}

// Sleeps until the deadline; a sleep cut short by a signal is made up, so that snapshots
// stay one write period apart.
static void _sleep_until(time_t deadline, int32_t period) {
  sleep(static_cast<unsigned>(period));
  for (;;) {
    time_t remaining = deadline - time(nullptr);
    if (remaining <= 0) return;
    sleep(static_cast<unsigned>(remaining));
  }
}

void* _output_writing_run(void* /*argument*/) {
  // Before anything here can allocate, so that the hooks know this thread at once.
  _output_writing_thread.store(pthread_self());
  for (;;) {
    int32_t period = _write_thread_sleep_time_seconds;
    _sleep_until(time(nullptr) + period, period);
    _snapshot(_output_file, time(nullptr));
  }
  return nullptr;
}
