// The event pipeline module (src/event_processing): the ring buffer and its producers, the
// event processing thread with its tables, the report writer, and the set-up that starts
// them. One module with one state, kept in files by concern:
//   state.cpp       the shared state below, zero at load, mutexes statically initialised
//   ring.cpp        event records, slot reservation, the producers
//   processing.cpp  the processing thread, caller/allocation/library tables
//   writer.cpp      the report writer thread
//   setup.cpp       configure_event_processing and the queries
//
// Locks: _event_mutex (with _event_condition) guards the ring and its counters;
// _caller_table_mutex guards the caller tables, caller-record counters and the library
// table. No thread holds both, and nothing allocates while holding _event_mutex.
#ifndef QUORBEL_EVENT_PROCESSING_H
#define QUORBEL_EVENT_PROCESSING_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "quorbel.h"

inline constexpr const char* kEventProcessingFile = "src/event_processing";

// ---- Event records (one ring slot) ----------------------------------------------------

enum memory_event_type : uint32_t {
  MALLOC_EVENT = 0,
  FREE_EVENT = 1,
  REALLOC_EVENT = 2,
  MEMALIGN_EVENT = 3,
  JNI_ALLOC_EVENT = 4,
  JNI_FREE_EVENT = 5,
};

struct malloc_event_body {  // codes 0 and 4
  uint64_t size;
  call_stack* stack;
  void* pointer;
};
struct free_event_body {  // codes 1 and 5
  void* pointer;
  call_stack* stack;
};
struct realloc_event_body {  // code 2
  call_stack* stack;
  void* old_pointer;
  void* new_pointer;
  uint64_t size;
};
struct memalign_event_body {  // code 3
  call_stack* stack;
  void* pointer;
  uint64_t size;
};

struct memory_event {
  uint32_t type;
  // Words a layout does not name keep whatever an earlier event left there.
  union {
    malloc_event_body malloc_body;
    free_event_body free_body;
    realloc_event_body realloc_body;
    memalign_event_body memalign_body;
    uint64_t words[4];
  };
};

// ---- Shared state (state.cpp) ---------------------------------------------------------

extern memory_event* _buffer;
extern int32_t _buffer_size;
extern int32_t _buffer_write_pointer;
extern int32_t _buffer_read_pointer;
extern int32_t _pending_events;
extern uint32_t _maximum_pending_events;
extern uint32_t _discarded_events;
extern pthread_mutex_t _event_mutex;
extern pthread_cond_t _event_condition;

extern int32_t _stack_depth;
extern int32_t _write_thread_sleep_time_seconds;
extern const char* _file_name;
extern FILE* _output_file;
extern pthread_t _event_processing_thread;
extern pthread_t _output_writing_thread;
// 1 once set-up has fully succeeded; read without a lock by the JNI producers.
extern std::atomic<int16_t> _configured;

extern pthread_mutex_t _caller_table_mutex;
inline constexpr int kCallerTypeCount = 6;
extern aht_avl_tree* _caller_table[kCallerTypeCount];
extern aht_avl_tree* _allocation_table;
extern aht_avl_tree* _jni_allocation_table;
extern aht_avl_tree* _library_table;

// ---- Ring internals (ring.cpp) --------------------------------------------------------

// Caller holds _event_mutex. The slot index, or -1 when the ring is full (drop counted).
int32_t _get_write_slot();
// Blocks until an event is pending, then copies it out and frees its slot.
void _take_event(memory_event* out);
// As _take_event without waiting: 1 and the event when one was pending, else 0.
int _try_take_event(memory_event* out);

#endif  // QUORBEL_EVENT_PROCESSING_H
