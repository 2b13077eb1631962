// The report file: its name (the output option with %p and %t expanded), its opening under an
// exclusive lock that the process holds for its lifetime, and whole writes of text: a
// snapshot is gathered as text in the private heap and reaches the file in one write, so
// that a reader never meets half of one and nothing is left in a buffer at fork or exit.
//
// One process per file: the open file description carries a flock lock, so a second process
// given the same name (two JVMs with one option text, a child JVM started with the agent in
// JAVA_TOOL_OPTIONS, a jps run) finds the lock held and writes to the same name with its
// process id before the extension. A child made by fork shares the description and its
// lock, and never writes (the writer thread is not in it). The descriptor is close-on-exec.
//
// Threads: set-up alone names and opens the file; the writer thread (and the set-up thread
// for the header line) writes through _write_all.
#include <fcntl.h>
#include <sys/file.h>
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

char* report_file_name_for_process(const char* name, pid_t pid) {
  const char* slash = strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  const char* dot = strrchr(base, '.');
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

int _open_report_locked(const char* name, int* error) {
  int descriptor = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    *error = errno;
    return -1;
  }
  while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // a file system without locks: written unlocked
    *error = EWOULDBLOCK;
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool _write_all(int descriptor, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(descriptor, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// ---- Text of one snapshot -------------------------------------------------------------

namespace {

constexpr size_t kFirstTextCapacity = 64 * 1024;
constexpr size_t kPieceSize = 256;

// Makes room for at least needed bytes; false when none can be had (the text is kept).
// Large buffers are mappings of their own, which dlrealloc grows in place or remaps:
// neither a copy nor a second first touch of the pages already written.
bool _grow(report_text* text, size_t needed) {
  size_t capacity = text->capacity != 0 ? text->capacity : kFirstTextCapacity;
  while (capacity < needed) capacity *= 2;
  char* data = static_cast<char*>(dlrealloc(text->data, capacity));
  if (data == nullptr) return false;
  text->data = data;
  text->capacity = capacity;
  return true;
}

void _write_held(report_text* text) {
  _write_all(text->descriptor, text->data, text->length);
  text->length = 0;
}

}  // namespace

// Once a buffer has been prepared (a JVM's writer does it), the buffer of the last text is
// kept for the next one: the first touch of a fresh page costs this kernel some
// microseconds, and a JVM's last snapshot, written while the process waits to exit, spent
// as long in them as in the formatting. Larger buffers go back to the heap, and so do all
// of other processes, whose snapshots are small.
constexpr size_t kKeptTextCapacity = size_t{4} << 20;
static char* _kept_text = nullptr;
static size_t _kept_capacity = 0;
static bool _keeping = false;

void _text_begin(report_text* text, int descriptor) {
  text->data = _kept_text;
  text->length = 0;
  text->capacity = _kept_capacity;
  text->descriptor = descriptor;
  _kept_text = nullptr;
  _kept_capacity = 0;
  if (text->data == nullptr) _grow(text, kFirstTextCapacity);
}

void _text_prepare(size_t capacity) {
  if (_kept_text != nullptr || capacity > kKeptTextCapacity) return;
  auto* data = static_cast<char*>(dlmalloc(capacity));
  if (data == nullptr) return;
  memset(data, 0, capacity);  // the first touch, here rather than in a snapshot
  _kept_text = data;
  _kept_capacity = capacity;
  _keeping = true;
}

void _text_put(report_text* text, const char* bytes, size_t n) {
  if (text->length + n > text->capacity && !_grow(text, text->length + n)) {
    // Short of memory the snapshot still reaches the file whole, in several writes.
    _write_held(text);
    if (n > text->capacity) {
      _write_all(text->descriptor, bytes, n);
      return;
    }
  }
  memcpy(text->data + text->length, bytes, n);
  text->length += n;
}

void _text_printf(report_text* text, const char* format, ...) {
  char piece[kPieceSize];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  if (length > 0) _text_put(text, piece, static_cast<size_t>(length));
}

void _text_put_string(report_text* text, const char* string) {
  _text_put(text, string, strlen(string));
}

char* _text_reserve_slow(report_text* text, size_t n) {
  if (text->length + n > text->capacity && !_grow(text, text->length + n)) return nullptr;
  return text->data + text->length;
}

char* _format_decimal(char* out, uint64_t value) {
  char digits[kDecimalChars];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  memcpy(out, digits + sizeof digits - n, n);
  return out + n;
}

char* _format_pointer(char* out, uintptr_t value) {
  if (value == 0) {
    memcpy(out, "(nil)", 5);  // as the C library's %p writes it
    return out + 5;
  }
  const int nibbles = (67 - __builtin_clzl(value)) / 4;
  out[0] = '0';
  out[1] = 'x';
  for (int i = nibbles + 1; i >= 2; --i) {
    out[i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  }
  return out + 2 + nibbles;
}

void _text_put_decimal(report_text* text, uint64_t value) {
  char digits[kDecimalChars];
  _text_put(text, digits, static_cast<size_t>(_format_decimal(digits, value) - digits));
}

void _text_finish(report_text* text) {
  if (text->length != 0) _write_held(text);
  if (_keeping && text->capacity <= kKeptTextCapacity && _kept_text == nullptr) {
    _kept_text = text->data;
    _kept_capacity = text->capacity;
  } else {
    dlfree(text->data);
  }
  text->data = nullptr;
  text->capacity = 0;
}
