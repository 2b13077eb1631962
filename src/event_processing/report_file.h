// The report file, as the pipeline's set-up opens it and its writer keeps it:
//   report_file.cpp    names (%p, %t, the .<pid> name), the safe open under the process's
//                      lock, the end of a file's last complete snapshot
//   report_output.cpp  writing whole units (the header line, one snapshot) in pieces, cut
//                      back when a write fails; the file watched for moves and truncation,
//                      and rotated at its cap
//   report_gzip.cpp    zlib, loaded at run time for output names ending in .gz: one gzip
//                      member per unit
//   report_text.cpp    the text of one snapshot, handed to its unit in bounded pieces
//
// Threads: set-up opens the file and writes the header before the writer thread exists;
// from then on only the writer thread touches any of it.
#ifndef QUORBEL_REPORT_FILE_H
#define QUORBEL_REPORT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Names (report_file.cpp) ------------------------------------------------------------

// The report's name when the output option gives none.
inline constexpr const char* kDefaultReportName = "native_memory.log";

// The output option's text with %p replaced by the process id and %t by the start time
// (local time, as YYYY-MM-DD_HH-MM-SS); other text is kept. From dlmalloc; null when that
// fails.
char* _expand_file_name(const char* pattern, pid_t pid, time_t start);
// name with ".<pid>" before its extension (the last dot of the last path component, not a
// leading one), or at its end when it has none: report.log -> report.4711.log. A name
// ending in .gz keeps that ending whole: report.log.gz -> report.4711.log.gz.
char* report_file_name_for_process(const char* name, pid_t pid);
// Whether the name asks for a compressed report (it ends in ".gz").
bool _name_is_compressed(const char* name);
// name + "." + number (report.log.3), from dlmalloc; null when that fails.
char* _numbered_name(const char* name, uint32_t number);

// ---- Opening (report_file.cpp) ------------------------------------------------------------

// The text every run begins with: an existing file that begins otherwise is not a report.
inline constexpr char kRunHeaderPrefix[] = "Started log at ";

// Why _open_report_locked refused a name, beside the open's own error numbers (positive).
inline constexpr int kReportInUse = -1;      // another process holds its lock
inline constexpr int kReportIsLink = -2;     // a symbolic link stands at the name
inline constexpr int kReportNotReport = -3;  // it holds something that is not a report

struct report_opened {
  int descriptor;
  bool created;     // the file did not exist before
  bool regular;     // a regular file (not a device or a pipe)
  uint64_t length;  // its length once opened, after any cut
  uint64_t cut;     // bytes of a torn tail cut off (or, checking only, that would be)
};

// Opens name to append reports: never through a symbolic link at the name, created with
// mode 0600 (an existing file keeps its mode), close-on-exec, under an exclusive lock held
// for the life of the descriptor. An existing regular file must be empty or begin with a
// run header (compressed: its first gzip member must); a torn tail after its last complete
// snapshot or header is cut off, unless check_only. 0 and *opened, or an error number
// (positive) or one of the refusals above.
int _open_report_locked(const char* name, bool compressed, bool check_only, report_opened* opened);
// The length of the file's complete units: up to the end of its last "END" line or run
// header line (plain), or of its last complete gzip member (compressed).
uint64_t _complete_length(int descriptor, uint64_t size, bool compressed);

// ---- Writing whole units (report_output.cpp) ---------------------------------------------

// Where units go. A unit (the run's header line, or one snapshot) is written in pieces and
// is either whole in the file or, when a write fails or falls short, cut back off it: the
// file always ends with a complete unit. A snapshot that could not be written is counted,
// and the next one written says how many were missed ("MISSED_SNAPSHOTS:%u" before its
// TIMESTAMP line). One warning says that writing failed, one that it works again.
struct report_output {
  int descriptor = -1;
  const char* name = nullptr;  // for messages, and the name watched
  bool compressed = false;     // units are gzip members
  bool regular = false;        // a regular file: cut back after a failed unit
  bool appending = false;      // O_APPEND: else the offset goes back with a cut
  // Watched (the process's report, not a descriptor of the tests'): moved, removed or
  // truncated under the process, it is opened again; past max_bytes it is rotated; a file
  // without the run's header gets it before its first snapshot.
  bool watched = false;
  bool has_header = false;
  uint64_t committed = 0;  // the file's length after its last complete unit, as written
  dev_t device = 0;
  ino_t inode = 0;
  uint32_t missed = 0;       // snapshots not written since the last one that was
  bool failing = false;      // a failure was said, and no snapshot has been written since
  bool reopen_said = false;  // a failed reopen or rotation was said
  uint64_t max_bytes = 0;    // 0: no cap
  uint32_t max_files = 0;    // rotated files kept (NAME.1 to NAME.max_files)
  // The unit being written.
  uint64_t unit_start = 0;
  uint64_t unit_bytes = 0;
  bool unit_failed = false;
  int unit_error = 0;
};

// The process's report (set up by configure_event_processing); descriptor -1 before.
extern report_output _report;
// The run's header line, written at set-up and again at the start of every new file.
extern char _report_header[];
extern size_t _report_header_length;
inline constexpr size_t kReportHeaderSize = 192;

// A descriptor of the caller's as an unwatched plain output: units go at its end (its
// offset, without O_APPEND) and are cut back there.
void _output_adopt(report_output* out, int descriptor);
// The process's report once opened; the header is written by _output_write_header.
void _output_start(report_output* out, const char* name, bool compressed,
                   const report_opened& opened);
// Writes the run's header as a unit of its own; false when it did not fit (it is written
// before the next snapshot then).
bool _output_write_header(report_output* out);
// Before a snapshot, for a watched output: a file moved, removed or truncated under the
// process is dealt with, one past its cap rotated, and a missing header written.
void _output_prepare(report_output* out);
void _unit_open(report_output* out);
void _unit_put(report_output* out, const char* bytes, size_t n);
// Marks the unit as failed with the error (the first one given is kept).
void _unit_fail(report_output* out, int error);
// Ends the unit: true when it is whole in the file. Otherwise the file is cut back to where
// the unit began and, for a snapshot, the snapshot is counted as missed.
bool _unit_close(report_output* out, bool snapshot);
// Writes all of text, in one write unless the system takes less; false on an error (errno
// is the error's, ENOSPC for a write that took nothing).
bool _write_all(int descriptor, const char* text, size_t length);

// ---- zlib (report_gzip.cpp) -------------------------------------------------------------

// Loads libz.so.1 on first use; false (and *why, a static text) when it cannot be.
bool gzip_load(const char** why);
// The writer's deflate stream: a new gzip member begins (false when zlib has no memory).
bool gzip_member_begin();
// Compresses n bytes into the member, ending it when finish; every full output buffer,
// and the member's end, go to write(context, bytes, n). False when write did.
using gzip_sink = bool (*)(void* context, const char* bytes, size_t n);
bool gzip_member_put(const char* bytes, size_t n, bool finish, gzip_sink write, void* context);
// Whether the first member of the file decompresses to text beginning with prefix.
bool gzip_starts_with(int descriptor, const char* prefix);
// The end of the file's last complete gzip member whose text ends a line: the length of its
// complete units. size when the tail after the last member is not a member's start (the
// file is left as it is then).
uint64_t gzip_complete_length(int descriptor, uint64_t size);

// ---- The text of one snapshot (report_text.cpp) ------------------------------------------

// Gathered in the private heap and handed to the output's unit in pieces of at most
// kTextPieceSize bytes (a snapshot no larger reaches the file in one write), so the
// writer's memory stays bounded whatever the snapshot's size. The writer thread alone makes
// texts, one at a time.
inline constexpr size_t kTextPieceSize = size_t{4} << 20;
struct report_text {
  char* data;
  size_t length;
  size_t capacity;
  report_output* out;
  report_output adopted;  // the output of a text begun on a bare descriptor
};
// Begins a snapshot's unit: a watched output is prepared first, and a count of missed
// snapshots goes first into the text.
void _text_begin(report_text* text, report_output* out);
void _text_begin(report_text* text, int descriptor);
// Whether the unit has failed already: what follows would be thrown away.
bool _text_failed(const report_text* text);
void _text_put(report_text* text, const char* bytes, size_t n);
// A short formatted piece (numbers, addresses, times: at most 255 characters).
void _text_printf(report_text* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Without a format, for the many lines of a snapshot: a string, an unsigned decimal, and an
// address as %p writes it (0x and lower-case hexadecimal, "(nil)" for 0).
void _text_put_string(report_text* text, const char* string);
void _text_put_decimal(report_text* text, uint64_t value);
void _text_put_pointer(report_text* text, uintptr_t value);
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
// Hands what is held to the unit and ends it (true: the snapshot is whole in the file); the
// buffer is kept for the next text unless it is large.
bool _text_finish(report_text* text);
// Has a buffer of capacity bytes kept, its pages touched, for the next text (no more than
// a large text would keep). The writer's alone, like the texts.
void _text_prepare(size_t capacity);

#endif  // QUORBEL_REPORT_FILE_H
