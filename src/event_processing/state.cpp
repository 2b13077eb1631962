// Shared state of the event pipeline. All of it is zero or null when the library is
// loaded; the two mutexes and the condition variable are statically initialised with
// default attributes, so set-up never creates them.
#include "event_processing/event_processing.h"

int32_t _buffer_size = 0;
event_ring* _rings = nullptr;
uint32_t _ring_count = 0;
std::atomic<uint32_t> _maximum_pending_events{0};
std::atomic<uint32_t> _consumer_waiting{0};
pthread_mutex_t _event_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t _event_condition = PTHREAD_COND_INITIALIZER;
std::atomic<uint64_t> _events_handled{0};

int32_t _stack_depth = 0;
int32_t _write_thread_sleep_time_seconds = 0;
const char* _file_name = nullptr;
int _output_descriptor = -1;
std::atomic<pthread_t> _event_processing_thread{0};
std::atomic<pthread_t> _output_writing_thread{0};
std::atomic<int16_t> _configured{0};

pthread_mutex_t _caller_table_mutex = PTHREAD_MUTEX_INITIALIZER;
aht_avl_tree* _caller_table[kCallerTypeCount] = {};
block_table* _allocation_table = nullptr;
block_table* _jni_allocation_table = nullptr;
aht_avl_tree* _library_table = nullptr;
