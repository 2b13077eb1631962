// The report writer and the report file: snapshots gathered from the caller records,
// formatted into a text of the private heap, and appended to the file in whole writes.
#ifndef QUORBEL_EVENT_PROCESSING_REPORT_H
#define QUORBEL_EVENT_PROCESSING_REPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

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
void _write_snapshot(int descriptor, time_t now, uint32_t maximum_pending, uint32_t discarded,
                     report_entry* entries);
void _release_snapshot(report_entry* entries);
// The whole snapshot as the writer thread takes it at time now, in one write.
void _snapshot(int descriptor, time_t now);
// Has exit() in this process wait for the writer's final snapshot; set-up calls it once the
// writer runs.
void _register_final_snapshot();
// "%c" of the UTC time into a buffer of kTimeTextSize bytes.
inline constexpr int kTimeTextSize = 50;
void _format_time(time_t when, char* text);

// ---- The report file (report_file.cpp) ----------------------------------------------

// The report's name when the output option gives none.
inline constexpr const char* kDefaultReportName = "native_memory.log";

// The output option's text with %p replaced by the process id and %t by the start time
// (local time, as YYYY-MM-DD_HH-MM-SS); other text is kept. From dlmalloc; null when that
// fails.
char* _expand_file_name(const char* pattern, pid_t pid, time_t start);
// name with ".<pid>" before its extension (the last dot of the last path component, not a
// leading one), or at its end when it has none: report.log -> report.4711.log.
char* report_file_name_for_process(const char* name, pid_t pid);
// Opens name for appending (created 0666 less the umask, close-on-exec) and takes its
// exclusive lock for the life of the process. The descriptor, or -1 with *error set:
// EWOULDBLOCK when another process holds the lock, else the open's errno.
int _open_report_locked(const char* name, int* error);
// Writes all of text, in one write unless the system takes less; false on an error.
bool _write_all(int descriptor, const char* text, size_t length);

// The text of one snapshot, gathered in the private heap and written whole at the end. The
// writer thread alone makes texts, one at a time.
// Short of memory, what is held is written out and gathering goes on, so the snapshot still
// reaches the file complete, in several writes.
struct report_text {
  char* data;
  size_t length;
  size_t capacity;
  int descriptor;
};
void _text_begin(report_text* text, int descriptor);
void _text_put(report_text* text, const char* bytes, size_t n);
// A short formatted piece (numbers, addresses, times: at most 255 characters).
void _text_printf(report_text* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Without a format, for the many lines of a snapshot: a string and an unsigned decimal.
void _text_put_string(report_text* text, const char* string);
void _text_put_decimal(report_text* text, uint64_t value);
// Room for n more bytes at the end of the text, or null when the heap has none (put the
// pieces one by one then). Bytes written there count once _text_commit is given their end.
char* _text_reserve_slow(report_text* text, size_t n);
inline char* _text_reserve(report_text* text, size_t n) {
  if (text->length + n <= text->capacity) return text->data + text->length;
  return _text_reserve_slow(text, n);
}
inline void _text_commit(report_text* text, const char* end) {
  text->length = static_cast<size_t>(end - text->data);
}
// The formats of the two put functions above, into room the caller has made: at most
// kDecimalChars and kPointerChars. They return the end of what they wrote.
inline constexpr size_t kDecimalChars = 20;
inline constexpr size_t kPointerChars = 18;
char* _format_decimal(char* out, uint64_t value);
char* _format_pointer(char* out, uintptr_t value);
// Writes what is held; the buffer is kept for the next text unless it is large.
void _text_finish(report_text* text);
// Has a buffer of capacity bytes kept, its pages touched, for the next text (no more than
// a large text would keep). The writer's alone, like the texts.
void _text_prepare(size_t capacity);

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

#endif  // QUORBEL_EVENT_PROCESSING_REPORT_H
