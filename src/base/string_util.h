// String functions (src/string_util): strcmp_ci and local_strdup are declared in quorbel.h.
// This header adds the module's path for messages and a test seam for its allocations.
#ifndef QUORBEL_STRING_UTIL_H
#define QUORBEL_STRING_UTIL_H

#include <cstddef>
#include <cstdint>

#include "quorbel.h"

inline constexpr const char* kStringUtilFile = "src/string_util";

// Test seam: local_strdup takes its memory from allocate and strcmp_ci gives its copies
// back through release. Null for either restores the private heap (dlmalloc, dlfree).
// Not thread-safe; tests call it while nothing else uses the module.
void set_string_util_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*));

// Reads text as a whole base-10 number that fits a 32-bit signed integer: leading white
// space and a sign are accepted, nothing may follow the digits. 1 with the number in
// *value; 0 (value untouched) for text without digits, with anything after them, or out of
// range, so that a number is never used wrapped or cut short.
int read_int32(const char* text, int32_t* value);

#endif  // QUORBEL_STRING_UTIL_H
