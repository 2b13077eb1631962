// Shared state of the event pipeline. All of it is zero or null when the library is
// loaded, but for the one shard there is until set-up chooses; the two mutexes and the condition
// variable are statically initialised with default attributes, so set-up never creates them.
#include "event_processing/internal.h"

int32_t _buffer_size = 0;
event_ring* _rings = nullptr;
uint32_t _ring_count = 0;
std::atomic<uint32_t> _maximum_pending_events{0};
uint64_t _overflow_cap_bytes = kDefaultOverflowBytes;
std::atomic<uint64_t> _overflow_bytes{0};
pthread_mutex_t _event_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t _event_condition = PTHREAD_COND_INITIALIZER;

int32_t _stack_depth = 0;
int32_t _write_thread_sleep_time_seconds = 0;
const char* _file_name = nullptr;
std::atomic<pthread_t> _event_processing_thread{0};
std::atomic<pthread_t> _output_writing_thread{0};
__attribute__((tls_model("initial-exec"))) constinit thread_local bool _pipeline_thread = false;
std::atomic<int16_t> event_processing_configured{0};

pthread_mutex_t _caller_table_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
aht_avl_tree* _library_table = nullptr;
uint32_t _shard_count = 1;
processing_shard _shards[kMaxShards];
std::atomic<uint32_t> _shards_settled{0};

std::atomic<bool> event_processing_attached{false};
caller_record* _early_free_record = nullptr;
pthread_t _processing_threads[kMaxShards];
uint32_t _processing_thread_count = 0;
