// Option parser (src/config): parse_config_string, find_option and free_config_option are
// declared in quorbel.h. This header adds the module's path for messages, the shared empty
// value and a test seam for the module's allocations.
#ifndef QUORBEL_CONFIG_H
#define QUORBEL_CONFIG_H

#include <cstddef>

#include "quorbel.h"

inline constexpr const char* kConfigFile = "src/config";

// The value of every item written without '=': one constant text that nobody owns.
extern const char config_no_value[1];

// Every option name that some part of the agent takes out of the list, for the warning
// below. A part that starts reading a new option adds its name here.
extern const char* const config_known_options[];

// Prints one warning on standard error for each option left in the list once start-up has
// taken out the ones it knows (a misspelt name would otherwise be ignored without a
// word), naming it and the known ones, and releases it. Items with neither name nor value
// (from ",,") are released silently.
void warn_unknown_options(config_option** list);

// Test seam: records and their name and value copies come from allocate and go back
// through release. Null for either restores the private heap (dlmalloc, dlfree). Not
// thread-safe; tests call it while nothing else uses the module.
void set_config_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*));

#endif  // QUORBEL_CONFIG_H
