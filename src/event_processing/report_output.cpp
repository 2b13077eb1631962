// Units of the report written whole: the run's header line and each snapshot go to the file
// in pieces, and a unit that a write fails or cuts short (a full disk, a file size limit, an
// I/O error) is cut back off the file, which so always ends with a complete unit. Snapshots
// that could not be written are counted and the next one written says how many; the
// header, when it did not fit, is written before the first snapshot that does.
//
// The process's report is watched at each snapshot: a file moved or removed under the
// process (logrotate's default) is opened again under its name, one truncated under it
// (logrotate's copytruncate) is given the header again, and one past the cap
// (max_report_mb) is renamed NAME.1, the older ones shifted up to max_report_files, and a
// new one started.
//
// Threads: set-up writes the header before the writer thread exists; from then on only the
// writer thread (which also writes the final snapshot) touches an output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_processing/internal.h"

static constexpr int kWriteFailedLine = 1602;
static constexpr int kWrittenAgainLine = 1604;
static constexpr int kReopenFailedLine = 1616;
static constexpr int kRotateFailedLine = 1618;

report_output _report;
char _report_header[kReportHeaderSize];
size_t _report_header_length = 0;

bool _write_all(int descriptor, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(descriptor, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

static void _take_descriptor(report_output* out, int descriptor, uint64_t length) {
  out->descriptor = descriptor;
  out->committed = length;
  struct stat status;
  if (fstat(descriptor, &status) == 0) {
    out->regular = S_ISREG(status.st_mode);
    out->device = status.st_dev;
    out->inode = status.st_ino;
  } else {
    out->regular = false;
  }
  out->appending = (fcntl(descriptor, F_GETFL) & O_APPEND) != 0;
}

void _output_adopt(report_output* out, int descriptor) {
  *out = report_output{};
  out->name = "(descriptor)";
  out->has_header = true;
  off_t at = lseek(descriptor, 0, SEEK_CUR);
  _take_descriptor(out, descriptor, at > 0 ? static_cast<uint64_t>(at) : 0);
}

void _output_start(report_output* out, const char* name, bool compressed,
                   const report_opened& opened) {
  *out = report_output{};
  out->name = name;
  out->compressed = compressed;
  out->watched = true;
  _take_descriptor(out, opened.descriptor, opened.length);
}

// ---- One unit --------------------------------------------------------------------------------

void _unit_fail(report_output* out, int error) {
  if (out->unit_failed) return;
  out->unit_failed = true;
  out->unit_error = error;
}

// Where the unit begins: the file's end (or, without O_APPEND, the offset).
static uint64_t _current_end(const report_output* out) {
  if (!out->regular) return 0;
  if (!out->appending) {
    off_t at = lseek(out->descriptor, 0, SEEK_CUR);
    return at > 0 ? static_cast<uint64_t>(at) : 0;
  }
  struct stat status;
  if (fstat(out->descriptor, &status) != 0) return out->committed;
  return static_cast<uint64_t>(status.st_size);
}

void _unit_open(report_output* out) {
  out->unit_failed = false;
  out->unit_error = 0;
  out->unit_bytes = 0;
  out->unit_start = _current_end(out);
  if (out->compressed && !gzip_member_begin()) _unit_fail(out, ENOMEM);
}

static bool _write_piece(void* context, const char* bytes, size_t n) {
  auto* out = static_cast<report_output*>(context);
  if (out->unit_failed) return false;
  // Counted as written only when whole: a short write is cut back like a failed one.
  if (!_write_all(out->descriptor, bytes, n)) {
    _unit_fail(out, errno);
    return false;
  }
  out->unit_bytes += n;
  return true;
}

void _unit_put(report_output* out, const char* bytes, size_t n) {
  if (out->unit_failed || n == 0) return;
  if (out->compressed) {
    if (!gzip_member_put(bytes, n, false, _write_piece, out)) _unit_fail(out, ENOMEM);
    return;
  }
  _write_piece(out, bytes, n);
}

bool _unit_close(report_output* out, bool snapshot) {
  if (!out->unit_failed && out->compressed &&
      !gzip_member_put(nullptr, 0, true, _write_piece, out)) {
    _unit_fail(out, out->unit_error != 0 ? out->unit_error : ENOMEM);
  }
  if (!out->unit_failed) {
    out->committed = out->unit_start + out->unit_bytes;
    if (snapshot) {
      if (out->failing) {
        std::fprintf(stderr,
                     "QUORBEL WARNING: Report file %s is written again; %u snapshots were not "
                     "written before this one File: %s, Line %d\n",
                     out->name, out->missed, kEventProcessingFile, kWrittenAgainLine);
      }
      out->failing = false;
      out->missed = 0;
    }
    return true;
  }
  // Whatever of the unit reached the file goes: the file ends with its last whole unit.
  if (out->regular) {
    if (ftruncate(out->descriptor, static_cast<off_t>(out->unit_start)) == 0 && !out->appending) {
      lseek(out->descriptor, static_cast<off_t>(out->unit_start), SEEK_SET);
    }
    out->committed = out->unit_start;
  }
  if (snapshot) ++out->missed;
  if (!out->failing) {
    int error = out->unit_error;
    std::fprintf(stderr,
                 "QUORBEL WARNING: Couldn't write report file %s. Errno=%d:%s. It is kept whole "
                 "up to its last complete snapshot; the snapshots not written are counted in the "
                 "next one File: %s, Line %d\n",
                 out->name, error, strerror(error), kEventProcessingFile, kWriteFailedLine);
    out->failing = true;
  }
  return false;
}

bool _output_write_header(report_output* out) {
  _unit_open(out);
  _unit_put(out, _report_header, _report_header_length);
  out->has_header = _unit_close(out, false);
  return out->has_header;
}

// ---- The watched file ---------------------------------------------------------------------

// Opens the name again (the file there is another one now, or none); false, with the old
// descriptor kept, when it cannot be.
static bool _open_again(report_output* out, int* error) {
  report_opened opened;
  int result = _open_report_locked(out->name, out->compressed, false, &opened);
  if (result != 0) {
    *error = result > 0                ? result
             : result == kReportInUse  ? EWOULDBLOCK
             : result == kReportIsLink ? ELOOP
                                       : EEXIST;
    return false;
  }
  close(out->descriptor);
  _take_descriptor(out, opened.descriptor, opened.length);
  out->has_header = false;
  out->reopen_said = false;
  return true;
}

static void _say_reopen_failed(report_output* out, const char* what, int error, int line) {
  if (out->reopen_said) return;
  out->reopen_said = true;
  std::fprintf(stderr,
               "QUORBEL WARNING: Report file %s %s. Errno=%d:%s. Snapshots go on to the file "
               "already open File: %s, Line %d\n",
               out->name, what, error, strerror(error), kEventProcessingFile, line);
}

// NAME.(K-1) becomes NAME.K (the oldest, NAME.K, goes), ..., NAME becomes NAME.1; then a new
// NAME.
static void _rotate(report_output* out) {
  for (uint32_t number = out->max_files; number >= 2; --number) {
    char* older = _numbered_name(out->name, number);
    char* newer = _numbered_name(out->name, number - 1);
    if (older != nullptr && newer != nullptr) rename(newer, older);  // a missing one is fine
    dlfree(older);
    dlfree(newer);
  }
  char* first = _numbered_name(out->name, 1);
  int error = ENOMEM;
  if (first == nullptr || rename(out->name, first) != 0) {
    if (first != nullptr) error = errno;
    dlfree(first);
    _say_reopen_failed(out, "could not be rotated", error, kRotateFailedLine);
    return;
  }
  dlfree(first);
  if (!_open_again(out, &error)) {
    _say_reopen_failed(out, "was rotated but could not be started anew", error, kRotateFailedLine);
  }
}

void _output_prepare(report_output* out) {
  if (!out->watched) return;
  struct stat open_file;
  struct stat at_name;
  if (out->regular && fstat(out->descriptor, &open_file) == 0) {
    if (lstat(out->name, &at_name) != 0 || at_name.st_ino != open_file.st_ino ||
        at_name.st_dev != open_file.st_dev) {
      // Moved or removed: what is written to the old file goes wherever it went.
      int error = 0;
      if (_open_again(out, &error)) {
        std::fprintf(stderr, "Report file %s was moved or removed; a new one is started\n",
                     out->name);
      } else {
        _say_reopen_failed(out, "was moved or removed and could not be opened again", error,
                           kReopenFailedLine);
      }
    } else if (static_cast<uint64_t>(open_file.st_size) < out->committed) {
      // Truncated under the process: an emptied file gets the header again; a file cut
      // elsewhere is cut back to its last whole unit.
      uint64_t size = static_cast<uint64_t>(open_file.st_size);
      uint64_t complete = _complete_length(out->descriptor, size, out->compressed);
      if (complete < size) ftruncate(out->descriptor, static_cast<off_t>(complete));
      out->committed = complete;
      out->has_header = complete != 0;
    }
  }
  if (out->max_bytes != 0 && out->regular && out->committed >= out->max_bytes) _rotate(out);
  if (!out->has_header) _output_write_header(out);
}
