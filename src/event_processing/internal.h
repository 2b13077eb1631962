// The event pipeline module's private parts (src/event_processing): the event rings, the
// event processing thread with its tables, the report writer, and the set-up that starts
// them. One module with one state, kept in files by concern:
//   state.cpp       the shared state below, zero at load, mutexes statically initialised
//   ring.cpp        event records, the rings, slot reservation, the producers
//   processing.cpp  the processing threads and shards, caller/allocation/library tables
//   block_table.cpp the tables of live blocks
//   caller_index.cpp the processing threads' quick way to a caller record
//   writer.cpp      the report writer thread and the final snapshot at exit
//   report_*.cpp    the report file: its name, safe opening, units written whole, gzip,
//                   rotation, the snapshot's text (report_file.h)
//   object_paths.cpp absolute names of the loaded objects in the report
//   setup.cpp       configure_event_processing and the queries
//
// Processing is sharded by block address: each of _shard_count processing threads takes
// the events of its own rings and keeps the live blocks of their addresses, so the threads
// share only the caller records (see processing.cpp).
//
// Locks: the rings take none (see ring.cpp); _event_mutex with _event_condition only puts
// the processing threads to sleep and wakes them. _caller_table_mutex guards entering
// caller records (they are looked up without it), their counters and the library table. No thread
// holds both, and nothing allocates while holding _event_mutex.
//
// Headers by role: producers.h is what the hooks post through, tables.h the records the
// processing threads keep, report.h the writer and its file; this one is the rest, for the
// module's own files and its tests.
#ifndef QUORBEL_EVENT_PROCESSING_INTERNAL_H
#define QUORBEL_EVENT_PROCESSING_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "event_processing/producers.h"
#include "event_processing/report.h"
#include "event_processing/tables.h"
#include "java_frames/java_frames.h"
#include "quorbel.h"
#include "stack_walk/stack_walk.h"

inline constexpr const char* kEventProcessingFile = "src/event_processing";

// ---- Event records (one ring slot) ----------------------------------------------------

enum memory_event_type : uint32_t {
  MALLOC_EVENT = 0,
  FREE_EVENT = 1,
  REALLOC_EVENT = 2,
  MEMALIGN_EVENT = 3,
  JNI_ALLOC_EVENT = 4,
  JNI_FREE_EVENT = 5,
  // The rings' own codes: the release half of a realloc whose two addresses meet different
  // rings (free_event_body; a null stack when the agent knows the old block), and a realloc
  // whose old block the agent knows, so that its release is never counted as unmatched.
  REALLOC_FREE_EVENT = 6,
  REALLOC_KNOWN_EVENT = 7,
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
  // Addresses held in the event itself (the hooks' captures), and then the layout's stack is
  // the event's own inline_stack once taken from its ring; kNotInline when the layout's
  // stack is a record of the heap (or null).
  uint32_t inline_count;
  // Words a layout does not name keep whatever an earlier event left there.
  union {
    malloc_event_body malloc_body;
    free_event_body free_body;
    realloc_event_body realloc_body;
    memalign_event_body memalign_body;
    uint64_t words[4];
  };
  call_stack inline_stack;
  void* inline_addresses[kInlineFrames];
};
inline constexpr uint32_t kNotInline = ~uint32_t{0};

// An event's fields as its layout holds them: what the rings pack and the processing
// threads look ahead at.
struct event_fields {
  uint64_t size;      // 0 for the frees
  void* pointer;      // the new address of a realloc
  void* old_pointer;  // a realloc's old address, else null
  call_stack* stack;
};

inline event_fields event_fields_of(const memory_event& event) {
  switch (event.type) {
    case MALLOC_EVENT:
    case JNI_ALLOC_EVENT:
      return {event.malloc_body.size, event.malloc_body.pointer, nullptr, event.malloc_body.stack};
    case REALLOC_EVENT:
    case REALLOC_KNOWN_EVENT:
      return {event.realloc_body.size, event.realloc_body.new_pointer,
              event.realloc_body.old_pointer, event.realloc_body.stack};
    case MEMALIGN_EVENT:
      return {event.memalign_body.size, event.memalign_body.pointer, nullptr,
              event.memalign_body.stack};
    default:  // the frees
      return {0, event.free_body.pointer, nullptr, event.free_body.stack};
  }
}

// ---- Shared state (state.cpp) ---------------------------------------------------------

// One slot of a ring, two cache lines: whose turn it is (see ring.cpp), and the event
// packed so that the common ones (a free, an allocation with up to five frames) lie in
// the first line alone, and neither side touches the second.
struct alignas(64) event_slot {
  std::atomic<uint64_t> sequence;
  // The event's type (bits 0-3), the frames held in words (bits 4-7; kSlotStackRecord when
  // words hold a stack record's address, or 0 for none) and the size (bits 8-63).
  uint64_t header;
  // The address; for a realloc the old address next; then the frames or the stack record.
  uint64_t words[14];
};

// Where a ring's events go while the ring is full: blocks of slots from the private heap,
// filled in order (ring.cpp).
struct overflow_segment;

// One ring: what never changes after set-up on a line of its own, which every producer
// keeps in its cache; the producers' line (reservations, drops), which moves between them;
// the overflow's, which only a burst touches; and the consumer's (what it has taken).
struct alignas(64) event_ring {
  event_slot* slots;
  uint32_t capacity;
  void* slot_block;                        // the allocation that holds every ring's slots
  alignas(64) std::atomic<uint64_t> tail;  // next position to reserve
  // A lap past the head as a producer last read it: positions below it are free, so
  // producers read the consumer's line only about once a lap.
  std::atomic<uint64_t> limit;
  std::atomic<uint32_t> discarded;  // events dropped since the last snapshot
  // 1 while the ring's overflow holds events: producers then append there as well, so that
  // no event of an address overtakes an earlier one.
  std::atomic<uint32_t> overflowing;
  // 1 + the consumer's progress (head plus overflow events taken) at which the ring was
  // found standing still with no room anywhere (0: never): producers drop at once until it
  // moves.
  std::atomic<uint64_t> stalled_at;
  // The overflow, oldest first; the list and its last segment's fill under overflow_lock.
  alignas(64) std::atomic<uint32_t> overflow_lock;
  overflow_segment* overflow_first;
  overflow_segment* overflow_last;
  std::atomic<uint64_t> overflow_posted;   // events appended since set-up
  alignas(64) std::atomic<uint64_t> head;  // next position to take
  // The consumer's: an overflow it took over whole, to be taken before the ring again.
  overflow_segment* draining;
  std::atomic<uint64_t> overflow_taken;  // overflow events taken since set-up
};

// The most memory the rings' overflows may hold at once, over all rings: beyond it a
// producer that finds its ring full waits while the processing threads move, and drops
// only when they stand still (a test may lower it; 0 turns the overflow off).
inline constexpr uint64_t kDefaultOverflowBytes = uint64_t{64} << 20;
// A segment: a line of bookkeeping and 1024 slots (128 KiB): bursts that outrun the
// processing threads are thousands of events, and a segment is one allocation per thousand.
inline constexpr uint32_t kOverflowSlots = 1024;
inline constexpr uint64_t kOverflowSegmentBytes = 64 + uint64_t{kOverflowSlots} * 128;
extern uint64_t _overflow_cap_bytes;
// What the overflows hold now.
extern std::atomic<uint64_t> _overflow_bytes;

// The `buffers` slots, split over _ring_count rings (a power of two); 0 rings before set-up.
extern int32_t _buffer_size;
extern event_ring* _rings;
extern uint32_t _ring_count;
// Most events waiting over all rings at once since the last snapshot, as the processing
// thread sees them before a take (_take_ring_counters adds those waiting at the snapshot).
extern std::atomic<uint32_t> _maximum_pending_events;
extern pthread_mutex_t _event_mutex;
extern pthread_cond_t _event_condition;

// The rings' position of an address: one address always meets the same ring.
inline uint32_t _ring_index(const void* address) {
  const uint64_t mixed = (reinterpret_cast<uintptr_t>(address) >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 40) & (_ring_count - 1);
}

extern int32_t _stack_depth;
extern int32_t _write_thread_sleep_time_seconds;
extern const char* _file_name;
// Identities of the first processing thread and the writer, 0 until stored. Each pipeline
// thread says what it is as its first act (_pipeline_thread), so none of its allocations can
// slip past current_thread_is_profiler; set-up stores the values that pthread_create hands
// back as well.
extern std::atomic<pthread_t> _event_processing_thread;
extern std::atomic<pthread_t> _output_writing_thread;
// Set on each pipeline thread before anything else: read by every hooked call.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local bool _pipeline_thread;

// ---- Processing shards (processing.cpp) ----------------------------------------------

struct caller_record;

// A caller record a shard has met lately, by the hash of its stack and type: found again
// with no lock.
struct cached_caller {
  uint64_t hash;
  caller_record* record;
};
// Four of them in one line, the most recently found first.
struct alignas(64) cached_caller_set {
  cached_caller ways[4];
};
// What a shard's recent batches add to one caller record, applied under
// _caller_table_mutex now and then (_apply_shard_counts).
struct caller_delta {
  caller_record* record;  // null: an unused slot
  uint64_t allocated;
  uint64_t allocations;
  uint64_t freed;
  uint64_t frees;
};
inline constexpr uint32_t kMaxShards = 4;
inline constexpr uint32_t kShardCallerSets = 1024;
inline constexpr uint32_t kShardDeltaSlots = 512;
// The deltas are applied once this many are in use, so that a batch (which touches at most
// 2 * kTakeBatch more) never fills more than half of them.
inline constexpr uint32_t kShardDeltasToApply = kShardDeltaSlots / 2 - 128;

// One processing thread's part: the rings i with i % _shard_count == its number, and the
// live blocks whose addresses meet them. Only its thread touches it, but for waiting (the
// producers read it) and handled (the writer reads it).
struct alignas(64) processing_shard {
  // 1 while the thread sleeps or is about to; producers of its rings then wake it.
  std::atomic<uint32_t> waiting;
  // The number of the processing thread that serves the shard: the first thread serves
  // every shard until traffic calls for more (see processing_thread.cpp), then hands each to its
  // own thread. Changed once, under _event_mutex.
  std::atomic<uint32_t> server;
  // How many events of its rings the thread has finished handling, their counts applied
  // to the records: the final snapshot waits until the events posted before it (the rings'
  // reserved positions, _posted_event_total) have been handled.
  alignas(64) std::atomic<uint64_t> handled;
  // Events waiting in its rings as its thread last saw them (after its take), which the
  // other threads' looks for MAX_PENDING add to their own rings' count.
  std::atomic<uint32_t> pending_seen;
  uint64_t unapplied_events;   // handled since the deltas were last applied
  uint32_t unapplied_batches;  // batches since then
  // Odd while the thread handles a batch, when it may look records up without a lock: an
  // array the caller table has replaced is released once every shard has been seen out of
  // the batch it was in (caller_index.cpp).
  std::atomic<uint64_t> batch_epoch;
  uint32_t number;
  uint32_t next_ring;   // where its next look begins, counted in its own rings
  uint32_t full_takes;  // takes in a row that filled their batch
  block_table* allocations;
  block_table* jni_allocations;
  cached_caller_set callers[kShardCallerSets];
  caller_delta deltas[kShardDeltaSlots];
  uint16_t touched[kShardDeltaSlots];  // the delta slots in use, in the order first used
  uint32_t touched_count;
  java_key key;  // where the thread's keys of Java stacks are made
};
// 1 until set-up has chosen (_configure_shards); never more than _ring_count.
extern uint32_t _shard_count;
extern processing_shard _shards[kMaxShards];
// 1 once set-up has started the processing threads and settled _shard_count: they wait for
// it before they take events.
extern std::atomic<uint32_t> _shards_settled;

// Shards for the rings there are: count is rounded down to a power of two and bounded by
// _ring_count and kMaxShards. Before the tables are built.
void _configure_shards(uint32_t count);
// How many processing threads this machine's processors call for (1 to kMaxShards).
uint32_t _processing_threads_for_machine();
inline processing_shard* _shard_of(const void* address) {
  return &_shards[_ring_index(address) & (_shard_count - 1)];
}
// Live blocks over every shard's table.
uint64_t _live_block_count();

// ---- Ring internals (ring.cpp) --------------------------------------------------------

// Splits slots over the rings: their records in one block, their slots in another (an
// earlier set of rings is left behind, for tests). False when slots is not positive or the memory
// cannot be had.
bool _configure_rings(int32_t slots);
// Events reserved and not yet taken, over all rings.
uint32_t _pending_event_count();
// The event a published slot holds, as _take_events hands it out.
void _read_slot(const event_slot* slot, memory_event* event);
// Positions reserved since start-up, summed over the rings; events handled,
// summed over the shards.
uint64_t _posted_event_total();
uint64_t _handled_event_total();
// Returns once every event posted before the call has been handled, or after milliseconds.
void _await_posted_events(long milliseconds);
// Copies out up to capacity pending events of the shard's rings, each ring's oldest first,
// and frees their slots; with wait, first blocks until one is pending. The number taken.
// The shard's thread's alone.
int _take_shard_events(processing_shard* shard, memory_event* out, int capacity, bool wait);
// Sleeps until a producer posts to the rings of one of the shards; returns at once when a
// reservation is already there. For a thread that serves several shards.
void _wait_for_shards(processing_shard* const* shards, uint32_t count);
// Events reserved (posted or being posted) and not yet taken in the shard's rings; reads
// no slot.
uint32_t _reserved_in_shard(const processing_shard* shard);
// Has every page of the shard's rings mapped for writing, without changing a slot; the
// shard's thread calls it once events first come, before it reads a slot.
void _map_shard_rings(const processing_shard* shard);
// As _take_shard_events for shard 0 (with one shard: every ring).
int _take_events(memory_event* out, int capacity, bool wait);
// Blocks until an event is pending, then copies it out and frees its slot.
void _take_event(memory_event* out);
// As _take_event without waiting: 1 and the event when one was pending, else 0.
int _try_take_event(memory_event* out);

// Where the processing threads and the writer take their records from: the private heap, or
// in tests whatever set_event_processing_memory_for_testing installed (null for either
// restores dlmalloc and dlfree; not thread-safe, for tests that run nothing concurrently).
// Symbol and library name copies come from local_strdup and go back through the release.
extern void* (*_pipeline_allocate)(size_t);
extern void (*_pipeline_release)(void*);
void set_event_processing_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*));

// The processing threads' memory (reuse.cpp): blocks of the private heap set aside and
// handed back together, each thread's own. On any other thread
// these release and allocate at once, as plain calls would.
// The blocks of a stack record (stack_blocks), handed back with the next batch.
void release_stack_later(call_stack* stack);
// Hands back every block set aside: before the thread sleeps, so an idle process keeps
// nothing here.
void release_set_aside_blocks();
// Makes the calling thread the processing thread of shard (null: an ordinary thread again),
// with its own reuse of memory; processing threads call it first, tests and benchmarks to
// act as one.
void become_processing_thread(processing_shard* shard);

// Processing thread: its body (the argument is its shard), one event handled (the event's
// stack is released), and the three table operations it is made of.
void* _event_processing_run(void* argument);
void _process_event(const memory_event* event);
// A batch as a shard's thread handles it (at most kTakeBatch events of the shard's rings):
// its counts gather in the shard's deltas, which reach the caller records under one hold
// of _caller_table_mutex when they are many, every few batches and whenever the rings are
// drained (drained: the batch was not full). The writer so sees whole batches, and the
// shards meet on the records' lines seldom.
inline constexpr int kTakeBatch = 64;
void _process_shard_batch(processing_shard* shard, const memory_event* batch, int count);
// The shard's deltas reach their records, and its handled count moves on.
void _apply_shard_counts(processing_shard* shard);
// As _process_shard_batch for shard 0, with its counts applied at once.
void _process_batch(const memory_event* batch, int count);

void _record_allocation(void* pointer, uint64_t size, call_stack* stack, int is_jni);
void _record_free(void* pointer, call_stack* stack, int is_realloc, int is_jni);
// In a run begun by an attach (event_processing_attached), the record that counts the
// frees of blocks from before the attach: UNMATCHED_FREER, one frame, the exported marker
// frees_of_blocks_allocated_before_the_attach (quorbel.h) as its address, so that the
// report names it and keeps its format. Made by _build_tables in such a run, null otherwise.
extern caller_record* _early_free_record;

// The processing threads that set-up started (to be joined at a stop), and their end:
// _processing_threads_begin before they start, _stop_processing_threads has them settle
// what they hold and end, and joins them. The writer's end: its last snapshot (after the
// events posted before), then the thread ends and is joined; false when it was not running
// or did not end in time.
extern pthread_t _processing_threads[kMaxShards];
extern uint32_t _processing_thread_count;
void _processing_threads_begin();
void _stop_processing_threads();
bool _stop_writer();

#endif  // QUORBEL_EVENT_PROCESSING_INTERNAL_H
