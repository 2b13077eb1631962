// The heap debugging layer (src/heap_debug): the exported pf_debug_ wrappers around the
// private heap and the switch that decides whether they write records. Its set-up,
// configure_internal_memory_debugging, is declared in quorbel.h; it establishes no debug
// stream, so the wrappers write nothing and take no lock of their own.
#ifndef QUORBEL_HEAP_DEBUG_H
#define QUORBEL_HEAP_DEBUG_H

#include <cstdio>

#include "quorbel.h"

inline constexpr const char* kHeapDebugFile = "src/heap_debug";

// The stream that receives the wrappers' records; null: none (always, in this system).
extern FILE* _debug_stream;

#endif  // QUORBEL_HEAP_DEBUG_H
