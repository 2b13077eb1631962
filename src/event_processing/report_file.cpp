// The report file's name and its opening: the output option with %p and %t expanded, the
// .<pid> name beside it, and an open that never writes through a symbolic link or into a
// file that is not a report, creates reports readable by their owner alone, and cuts a
// torn tail off an existing report.
//
// One process per file: the open file description carries a flock lock, so a second process
// given the same name (two JVMs with one option text, a child JVM started with the agent in
// JAVA_TOOL_OPTIONS, a jps run) finds the lock held and writes to the same name with its
// process id before the extension. A child made by fork shares the description and its
// lock, and never writes (the writer thread is not in it). The descriptor is close-on-exec.
//
// Threads: set-up, and the writer thread when it opens the name again (a moved or rotated
// file); never both at once.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "event_processing/internal.h"

namespace {

// The JVM's own log file names write %t in this form (local time).
constexpr char kStartTimeFormat[] = "%Y-%m-%d_%H-%M-%S";
constexpr size_t kStartTimeSize = 32;
constexpr size_t kPidTextSize = 24;

// What name expansion needs to know, taken once.
struct expansion {
  char pid[kPidTextSize];
  char start[kStartTimeSize];
};

void _fill_expansion(expansion* values, const char* pattern, pid_t pid, time_t start) {
  snprintf(values->pid, sizeof values->pid, "%d", static_cast<int>(pid));
  values->start[0] = '\0';
  // Local time reads the time zone files: only when the name asks for it.
  struct tm local;
  if (strstr(pattern, "%t") != nullptr && localtime_r(&start, &local) != nullptr) {
    strftime(values->start, sizeof values->start, kStartTimeFormat, &local);
  }
}

// With out null, only counts. Returns the length of the expanded text.
size_t _expand_into(const char* pattern, const expansion& values, char* out) {
  size_t length = 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    const char* insert = nullptr;
    if (p[0] == '%' && p[1] == 'p') insert = values.pid;
    if (p[0] == '%' && p[1] == 't') insert = values.start;
    if (insert == nullptr) {
      if (out != nullptr) out[length] = *p;
      ++length;
      continue;
    }
    size_t n = strlen(insert);
    if (out != nullptr) memcpy(out + length, insert, n);
    length += n;
    ++p;
  }
  if (out != nullptr) out[length] = '\0';
  return length;
}

}  // namespace

char* _expand_file_name(const char* pattern, pid_t pid, time_t start) {
  expansion values;
  _fill_expansion(&values, pattern, pid, start);
  size_t length = _expand_into(pattern, values, nullptr);
  char* name = static_cast<char*>(dlmalloc(length + 1));
  if (name != nullptr) _expand_into(pattern, values, name);
  return name;
}

namespace {

constexpr char kCompressedEnding[] = ".gz";
constexpr size_t kCompressedEndingLength = sizeof kCompressedEnding - 1;

}  // namespace

bool _name_is_compressed(const char* name) {
  size_t length = strlen(name);
  return length > kCompressedEndingLength &&
         strcmp(name + length - kCompressedEndingLength, kCompressedEnding) == 0;
}

char* report_file_name_for_process(const char* name, pid_t pid) {
  const char* slash = strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  // The extension of report.log.gz is .log.gz: the process id goes before both.
  size_t searched = strlen(base);
  if (_name_is_compressed(base)) searched -= kCompressedEndingLength;
  const char* dot = nullptr;
  for (size_t i = searched; i-- > 0;) {
    if (base[i] == '.') {
      dot = base + i;
      break;
    }
  }
  if (dot == nullptr && searched != strlen(base)) dot = base + searched;
  // A leading dot names a hidden file, not an extension.
  size_t stem = dot != nullptr && dot != base ? static_cast<size_t>(dot - name) : strlen(name);
  char pid_text[kPidTextSize];
  int pid_length = snprintf(pid_text, sizeof pid_text, ".%d", static_cast<int>(pid));
  size_t length = strlen(name) + static_cast<size_t>(pid_length);
  char* result = static_cast<char*>(dlmalloc(length + 1));
  if (result == nullptr) return nullptr;
  memcpy(result, name, stem);
  memcpy(result + stem, pid_text, static_cast<size_t>(pid_length));
  strcpy(result + stem + pid_length, name + stem);
  return result;
}

char* _numbered_name(const char* name, uint32_t number) {
  size_t length = strlen(name) + 1 + kDecimalChars;
  char* result = static_cast<char*>(dlmalloc(length + 1));
  if (result != nullptr) snprintf(result, length + 1, "%s.%u", name, number);
  return result;
}

// ---- The end of the last complete unit ---------------------------------------------------

namespace {

constexpr size_t kScanChunk = 64 * 1024;
constexpr char kEndLine[] = "END\n";
constexpr size_t kHeaderPrefixLength = sizeof kRunHeaderPrefix - 1;

// Whether the line that starts at at (its bytes up to limit in hand) ends a unit: "END" or
// a run header. Only lines that end in a newline are given.
bool _ends_unit(const char* at, const char* limit) {
  size_t available = static_cast<size_t>(limit - at);
  if (available >= 4 && memcmp(at, kEndLine, 4) == 0) return true;
  return available >= kHeaderPrefixLength && memcmp(at, kRunHeaderPrefix, kHeaderPrefixLength) == 0;
}

// Plain text: walks the lines back from the last newline, a chunk at a time, to the last
// one that ends a unit; the end of that line. A file of many snapshots ends with "END", so
// this reads one chunk; a torn snapshot is read back to its start.
uint64_t _plain_complete_length(int descriptor, uint64_t size) {
  // Each chunk is read with the first bytes of the one after it, so that a line starting
  // near its end can be told.
  constexpr size_t kCarry = kHeaderPrefixLength;
  char* buffer = static_cast<char*>(dlmalloc(kScanChunk + kCarry));
  if (buffer == nullptr) return size;  // nothing is cut that cannot be looked at
  uint64_t result = 0;
  uint64_t line_end = 0;  // just after the newline of the line being looked at; 0: none yet
  uint64_t high = size;
  bool found = false;
  while (high > 0 && !found) {
    uint64_t low = high > kScanChunk ? high - kScanChunk : 0;
    size_t wanted =
        static_cast<size_t>((high - low) + (size - high < kCarry ? size - high : kCarry));
    ssize_t got = pread(descriptor, buffer, wanted, static_cast<off_t>(low));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(wanted)) {
      result = size;  // unreadable: left as it is
      found = true;
      break;
    }
    const char* limit = buffer + wanted;
    for (uint64_t position = high; position > low; --position) {
      if (buffer[position - 1 - low] != '\n') continue;
      // A newline at position - 1: the line after it starts at position.
      if (line_end != 0 && _ends_unit(buffer + (position - low), limit)) {
        result = line_end;
        found = true;
        break;
      }
      line_end = position;
    }
    if (!found && low == 0 && line_end != 0 && _ends_unit(buffer, limit)) {
      result = line_end;  // the file's first line
      found = true;
    }
    high = low;
  }
  dlfree(buffer);
  return result;
}

}  // namespace

uint64_t _complete_length(int descriptor, uint64_t size, bool compressed) {
  if (size == 0) return 0;
  return compressed ? gzip_complete_length(descriptor, size)
                    : _plain_complete_length(descriptor, size);
}

// ---- Opening -------------------------------------------------------------------------------

namespace {

bool _begins_as_report(int descriptor, bool compressed) {
  if (compressed) return gzip_starts_with(descriptor, kRunHeaderPrefix);
  char start[kHeaderPrefixLength];
  ssize_t got;
  do {
    got = pread(descriptor, start, sizeof start, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof start) &&
         memcmp(start, kRunHeaderPrefix, sizeof start) == 0;
}

// Opens without following a symbolic link at the name; creating says whether it was made.
int _open_no_follow(const char* name, bool* created) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    int descriptor = open(name, kFlags | O_CREAT | O_EXCL, 0600);
    if (descriptor >= 0) {
      *created = true;
      return descriptor;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    descriptor = open(name, kFlags);
    if (descriptor >= 0) {
      *created = false;
      return descriptor;
    }
    if (errno == EINTR || errno == ENOENT) continue;  // removed meanwhile: create it
    return -1;
  }
}

}  // namespace

int _open_report_locked(const char* name, bool compressed, bool check_only, report_opened* opened) {
  bool created = false;
  int descriptor = _open_no_follow(name, &created);
  if (descriptor < 0) {
    int error = errno;
    struct stat link;
    if (error == ELOOP && lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) return kReportIsLink;
    return error;
  }
  while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // a file system without locks: written unlocked
    close(descriptor);
    return kReportInUse;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    int error = errno;
    close(descriptor);
    return error;
  }
  opened->descriptor = descriptor;
  opened->created = created;
  opened->regular = S_ISREG(status.st_mode);
  opened->length = static_cast<uint64_t>(status.st_size);
  opened->cut = 0;
  if (!opened->regular || opened->length == 0) return 0;
  if (!_begins_as_report(descriptor, compressed)) {
    close(descriptor);
    return kReportNotReport;
  }
  uint64_t complete = _complete_length(descriptor, opened->length, compressed);
  if (complete < opened->length) {
    opened->cut = opened->length - complete;
    if (!check_only && ftruncate(descriptor, static_cast<off_t>(complete)) == 0) {
      opened->length = complete;
    }
  }
  return 0;
}
