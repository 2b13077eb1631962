// The text of one snapshot: gathered in the private heap, handed to the output's unit in
// pieces of at most kTextPieceSize bytes. A snapshot up to that size reaches the file in one
// write; a larger one in several, kept whole on disk by its unit (cut back if a write
// fails), while the writer's buffer never grows past the piece size.
//
// Threads: the writer thread alone makes texts, one at a time.
#include <cstdarg>
#include <cstring>

#include "event_processing/internal.h"

namespace {

constexpr size_t kFirstTextCapacity = 64 * 1024;
constexpr size_t kPrintfPieceSize = 256;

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

void _hand_over(report_text* text) {
  _unit_put(text->out, text->data, text->length);
  text->length = 0;
}

// Room for n more bytes: the buffer grows up to the piece size, and past it (or short of
// memory) what it holds goes to the unit first. False when the bytes must go to the unit
// directly (more than the buffer can take).
bool _make_room(report_text* text, size_t n) {
  if (text->length + n <= text->capacity) return true;
  if (text->length + n <= kTextPieceSize && _grow(text, text->length + n)) return true;
  _hand_over(text);
  return n <= text->capacity;
}

}  // namespace

// Once a buffer has been prepared (a JVM's writer does it), the buffer of the last text is
// kept for the next one: the first touch of a fresh page costs this kernel some
// microseconds, and a JVM's last snapshot, written while the process waits to exit, spent
// as long in them as in the formatting. Other processes' buffers go back to the heap; their
// snapshots are small.
char* _kept_text = nullptr;
size_t _kept_capacity = 0;
bool _keeping = false;

void _text_begin(report_text* text, report_output* out) {
  text->data = _kept_text;
  text->length = 0;
  text->capacity = _kept_capacity;
  text->out = out;
  _kept_text = nullptr;
  _kept_capacity = 0;
  if (text->data == nullptr) _grow(text, kFirstTextCapacity);
  _output_prepare(out);
  _unit_open(out);
  // No snapshot goes into a file without the run's header: it is missed too.
  if (!out->has_header) _unit_fail(out, ENOSPC);
  if (out->missed != 0) _text_printf(text, "MISSED_SNAPSHOTS:%u\n", out->missed);
}

void _text_begin(report_text* text, int descriptor) {
  _output_adopt(&text->adopted, descriptor);
  _text_begin(text, &text->adopted);
}

bool _text_failed(const report_text* text) {
  return text->out->unit_failed;
}

void _text_prepare(size_t capacity) {
  if (_kept_text != nullptr || capacity > kTextPieceSize) return;
  auto* data = static_cast<char*>(dlmalloc(capacity));
  if (data == nullptr) return;
  memset(data, 0, capacity);  // the first touch, here rather than in a snapshot
  _kept_text = data;
  _kept_capacity = capacity;
  _keeping = true;
}

void _text_put(report_text* text, const char* bytes, size_t n) {
  if (!_make_room(text, n)) {
    _unit_put(text->out, bytes, n);
    return;
  }
  memcpy(text->data + text->length, bytes, n);
  text->length += n;
}

void _text_printf(report_text* text, const char* format, ...) {
  char piece[kPrintfPieceSize];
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
  if (!_make_room(text, n)) return nullptr;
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

void _text_put_pointer(report_text* text, uintptr_t value) {
  char digits[kPointerChars];
  _text_put(text, digits, static_cast<size_t>(_format_pointer(digits, value) - digits));
}

bool _text_finish(report_text* text) {
  if (text->length != 0) _hand_over(text);
  bool written = _unit_close(text->out, true);
  if (_keeping && _kept_text == nullptr) {
    _kept_text = text->data;
    _kept_capacity = text->capacity;
  } else {
    dlfree(text->data);
  }
  text->data = nullptr;
  text->capacity = 0;
  return written;
}
