// String functions shared by the option parser and the event pipeline: a copy of a text in
// the private heap, and a case-insensitive comparison that works on lowered copies.
//
// No state of their own beyond the allocation seam (set only by tests), so any thread may
// call them; their safety under concurrent use rests on the private heap's own locking.
#include "base/string_util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void* (*_allocate)(size_t) = dlmalloc;
static void (*_release)(void*) = dlfree;

void set_string_util_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*)) {
  _allocate = allocate != nullptr ? allocate : dlmalloc;
  _release = release != nullptr ? release : dlfree;
}

char* local_strdup(const char* s) {
  size_t length = s != nullptr ? std::strlen(s) : 0;
  char* copy = static_cast<char*>(_allocate(length + 1));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, s, length);
  copy[length] = '\0';
  return copy;
}

static void _lower_in_place(char* text) {
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
  }
}

int strcmp_ci(const char* a, const char* b, int32_t* result) {
  static constexpr int kCopyFirstLine = 49;
  static constexpr int kCopySecondLine = 59;

  char* lowered_a = local_strdup(a);
  if (lowered_a == nullptr) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't malloc space to copy string. Errno=%d File: %s, "
                 "Line %d\n",
                 errno, kStringUtilFile, kCopyFirstLine);
    return 1;
  }
  char* lowered_b = local_strdup(b);
  if (lowered_b == nullptr) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't malloc space to copy string. Errno=%d File: %s, "
                 "Line %d\n",
                 errno, kStringUtilFile, kCopySecondLine);
    _release(lowered_a);
    return 2;
  }
  _lower_in_place(lowered_a);
  _lower_in_place(lowered_b);
  *result = std::strcmp(lowered_a, lowered_b);
  _release(lowered_a);
  _release(lowered_b);
  return 0;
}

int read_int32(const char* text, int32_t* value) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  int saved = errno;
  errno = 0;
  long long number = std::strtoll(text, &end, 10);
  bool range_error = errno == ERANGE;
  errno = saved;
  // strtoll leaves end at text when no digit was read.
  if (end == text || *end != '\0' || range_error) return 0;
  if (number < INT32_MIN || number > INT32_MAX) return 0;
  *value = static_cast<int32_t>(number);
  return 1;
}
