// The report writer and the report file: snapshots gathered from the caller records,
// formatted into a text of the private heap, and appended to the file as whole units
// (report_file.h).
#ifndef QUORBEL_EVENT_PROCESSING_REPORT_H
#define QUORBEL_EVENT_PROCESSING_REPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "event_processing/report_file.h"
#include "event_processing/tables.h"

// The writer's copy of one caller record for one snapshot, in snapshot order.
struct report_entry {
  report_entry* next;
  call_stack* stack;          // the caller record's own (shared, immutable)
  const frame_info** frames;  // the caller record's own (shared, immutable)
  uint32_t type;
  uint64_t total_allocated;
  uint64_t total_freed;
  uint64_t number_of_allocations;
  uint64_t number_of_frees;
};

// Report writer: its body and one snapshot in three steps. _take_ring_counters reads and
// resets the rings' two counters (ring.cpp); _gather_snapshot copies every caller
// record under _caller_table_mutex and puts the copies in report order (by type, then
// stack as _stack_compare_function orders them); _write_snapshot formats and writes with
// no lock held, releases the entries and flushes.
void* _output_writing_run(void* argument);
void _take_ring_counters(uint32_t* maximum_pending, uint32_t* discarded);
report_entry* _gather_snapshot();
void _write_snapshot(report_output* out, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries);
// The same into a descriptor of the caller's (tests, benchmarks).
void _write_snapshot(int descriptor, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries);
void _release_snapshot(report_entry* entries);
// The whole snapshot as the writer thread takes it at time now, as one unit of the output.
void _snapshot(report_output* out, time_t now);
void _snapshot(int descriptor, time_t now);
// Has exit() in this process wait for the writer's final snapshot; set-up calls it once the
// writer runs.
void _register_final_snapshot();
// "%c" of the UTC time into a buffer of kTimeTextSize bytes.
inline constexpr int kTimeTextSize = 50;
void _format_time(time_t when, char* text);

// ---- Names of loaded objects (object_paths.cpp) ----------------------------------------

// Noted by set-up: the main program's path (/proc/self/exe's target) and load address, and
// the working directory at start-up; null where unknown.
extern const char* _program_path;
extern void* _program_base;
extern const char* _start_directory;
void _note_program_paths();
// A copy (local_strdup) of the name that dladdr gave for the object at base, made absolute
// where it was relative; null when the copy fails.
char* _copy_object_name(const char* name, void* base);

// configure_event_processing's settings and report file as a start-up would take them, with
// the same messages, but nothing made that stays: the report is opened and closed again (a
// file the check created is removed), no header is written, no tail cut, no thread started.
// 0, or the code configure_event_processing would return.
int32_t check_event_processing(config_option** options);

#endif  // QUORBEL_EVENT_PROCESSING_REPORT_H
