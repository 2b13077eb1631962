// String functions (src/string_util): strcmp_ci and local_strdup are declared in quorbel.h.
// This header adds the module's path for messages and a test seam for its allocations.
#ifndef QUORBEL_STRING_UTIL_H
#define QUORBEL_STRING_UTIL_H

#include <cstddef>

#include "quorbel.h"

inline constexpr const char* kStringUtilFile = "src/string_util";

// Test seam: local_strdup takes its memory from allocate and strcmp_ci gives its copies
// back through release. Null for either restores the private heap (dlmalloc, dlfree).
// Not thread-safe; tests call it while nothing else uses the module.
void set_string_util_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*));

#endif  // QUORBEL_STRING_UTIL_H
