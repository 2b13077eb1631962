// The heap debugging layer (src/heap_debug): the exported pf_debug_ wrappers around the
// private heap and the switch that decides whether they write records. The wrappers and
// the switch, configure_internal_memory_debugging, are declared in quorbel.h. The switch
// establishes no debug stream, so the wrappers write nothing and take no lock of their
// own; only a test can establish a stream, through the seam below.
#ifndef QUORBEL_HEAP_DEBUG_H
#define QUORBEL_HEAP_DEBUG_H

#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "quorbel.h"

inline constexpr const char* kHeapDebugFile = "src/heap_debug";

// The stream that receives the wrappers' records; null: none (always, outside tests).
extern std::atomic<FILE*> _debug_stream;

// Serialises the writing of records: held around one formatted write, never across a heap
// call.
extern pthread_mutex_t _file_lock;

// Test seam: establishes stream as the debug stream (null: none again); returns the one
// that was established before. Call while no wrapper runs.
FILE* set_heap_debug_stream_for_testing(FILE* stream);

#endif  // QUORBEL_HEAP_DEBUG_H
