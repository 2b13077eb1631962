// The event processing threads and their tables. Each thread takes the events of its
// shard's rings in batches, handles them one at a time, and keeps an entry per live block
// of its shard's addresses in its block tables (so that a free is credited to the allocating
// stack). All shards share, per call stack and caller type, a caller record with the bytes
// and counts allocated and freed, and a library record per loaded object met in a stack.
// A new record's frames are named when it is made, each address once (frame_table.cpp).
//
// Threads: only the event processing threads run this file's code (tests call it directly
// on theirs). The block tables belong to their shard's thread and take no lock. Locks:
// _caller_table_mutex around every caller-record creation and every counter update, which
// also covers the library table. Within a batch a thread finds the records it met lately in
// its own cache, else in the caller table without a lock, and adds its counts to deltas of
// its own, which reach the records under one hold of the mutex every few batches (see
// _process_shard_batch): the threads meet on the mutex seldom, and the writer sees whole
// batches. Off a batch (tests), lookups and counts take the mutex.
// These threads never produce events: their records come from the private heap, and what
// the C library allocates for them (dladdr) passes the hooks untraced.
#include <sched.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "event_processing/internal.h"
#include "java_frames/java_frames.h"

void* (*_pipeline_allocate)(size_t) = dlmalloc;
void (*_pipeline_release)(void*) = dlfree;

void set_event_processing_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*)) {
  forget_frame_names();  // its slab and slots came from the heap being replaced
  _pipeline_allocate = allocate != nullptr ? allocate : dlmalloc;
  _pipeline_release = release != nullptr ? release : dlfree;
}

// A zeroed block from the module's heap.
static void* _allocate_zeroed(size_t bytes) {
  void* block = _pipeline_allocate(bytes);
  if (block != nullptr) memset(block, 0, bytes);
  return block;
}

char _unknown_string[] = "*Unknown*";
library_record _unknown_library = {_unknown_string, nullptr};

int32_t _pointer_compare_function(void* a, void* b) {
  uint64_t left = reinterpret_cast<uintptr_t>(a);
  uint64_t right = reinterpret_cast<uintptr_t>(b);
  if (left > right) return 1;
  if (left < right) return -1;
  return 0;
}

// Deeper stacks order after shallower ones; equal depths compare from the outermost
// address inwards.
int32_t _stack_compare_function(void* a, void* b) {
  const call_stack* left = static_cast<const call_stack*>(a);
  const call_stack* right = static_cast<const call_stack*>(b);
  if (left->count > right->count) return 1;
  if (left->count < right->count) return -1;
  for (uint32_t i = left->count; i > 0; i--) {
    uint64_t l = reinterpret_cast<uintptr_t>(left->addresses[i - 1]);
    uint64_t r = reinterpret_cast<uintptr_t>(right->addresses[i - 1]);
    if (l > r) return 1;
    if (l < r) return -1;
  }
  return 0;
}

// ---- Caller records -------------------------------------------------------------------

static constexpr int kCallerMallocFailedLine = 646;
static constexpr int kCallerInsertFailedLine = 678;

// ---- Owner numbers ----
// A live block names its allocating record by number, so that its entry stays small. The
// numbers index a directory of chunks made as records are; a record made once 2^24 - 1
// exist has none, and its blocks are counted but not tracked.
constexpr uint32_t kOwnerChunkBits = 12;
// Numbers are given under _caller_table_mutex and read by every shard without it: a number
// is published (released) after its directory entry is written.
constexpr uint32_t kOwnerChunks = (kNoOwner >> kOwnerChunkBits) + 1;
static caller_record** _owner_chunks[kOwnerChunks];
static std::atomic<uint32_t> _next_owner{0};

static uint32_t _number_owner(caller_record* record) {
  const uint32_t next = _next_owner.load(std::memory_order_relaxed);
  if (next >= kNoOwner) return kNoOwner;
  caller_record**& chunk = _owner_chunks[next >> kOwnerChunkBits];
  if (chunk == nullptr) {
    chunk = static_cast<caller_record**>(dlmalloc(sizeof(caller_record*) << kOwnerChunkBits));
    if (chunk == nullptr) return kNoOwner;
  }
  chunk[next & ((1u << kOwnerChunkBits) - 1)] = record;
  _next_owner.store(next + 1, std::memory_order_release);
  return next;
}

caller_record* caller_of_owner(uint32_t owner) {
  if (owner >= _next_owner.load(std::memory_order_acquire)) return nullptr;
  return _owner_chunks[owner >> kOwnerChunkBits][owner & ((1u << kOwnerChunkBits) - 1)];
}

// A record, its copy of the stack and its frame entries in one block, in that order: the
// block is what a record costs, besides the entries it is first to name.
static caller_record* _new_caller_record(const call_stack* stack) {
  const uint32_t count = stack->count;
  const size_t bytes = sizeof(caller_record) + sizeof(call_stack) +
                       count * (sizeof(void*) + sizeof(const frame_info*));
  auto* record = static_cast<caller_record*>(_allocate_zeroed(bytes));
  if (record == nullptr) return nullptr;
  auto* copy = reinterpret_cast<call_stack*>(record + 1);
  copy->count = count;
  copy->addresses = count != 0 ? reinterpret_cast<void**>(copy + 1) : nullptr;
  for (uint32_t i = 0; i < count; i++) copy->addresses[i] = stack->addresses[i];
  record->stack = copy;
  record->frames = reinterpret_cast<const frame_info**>(reinterpret_cast<char*>(copy + 1) +
                                                        count * sizeof(void*));
  return record;
}

static caller_record* _create_caller_record(call_stack* stack, uint32_t type) {
  caller_record* record = _new_caller_record(stack);
  if (record == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kCallerMallocFailedLine);
    return nullptr;
  }
  record->type = type;
  if (!caller_index_reserve()) {
    report_fixed_error("Couldn't insert caller into table", kEventProcessingFile,
                       kCallerInsertFailedLine);
    _pipeline_release(record);
    return nullptr;
  }
  symbolise_stack(record->stack, record->frames);
  // Complete before it is entered: other threads find it without the lock.
  record->owner = type == ALLOCATOR || type == JNI_ALLOCATOR ? _number_owner(record) : kNoOwner;
  caller_index_add(record);
  return record;
}

caller_record* _get_caller_record(call_stack* stack, uint32_t type) {
  caller_record* record = caller_index_find(stack, type);
  return record != nullptr ? record : _create_caller_record(stack, type);
}

// ---- Allocations and frees ------------------------------------------------------------

static constexpr int kAllocationMallocFailedLine = 737;
static constexpr int kExpectedAllocatorLine = 753;
static constexpr int kAllocationInsertFailedLine = 775;

// The shard whose batch this thread is handling; null outside a batch (tests call the
// operations below one by one), where every count reaches its record at once.
__attribute__((tls_model("initial-exec"))) static thread_local processing_shard* _batch_shard =
    nullptr;

// The record of a stack and type: from the batch's shard's cache when it holds it, else
// from the caller table, both without a lock; a new record is made under
// _caller_table_mutex. Null when none can be made.
static caller_record* _find_caller(call_stack* stack, uint32_t type) {
  processing_shard* shard = _batch_shard;
  cached_caller_set* set = nullptr;
  uint64_t hash = 0;
  if (shard != nullptr) {
    hash = caller_hash(stack, type);
    set = &shard->callers[hash & (kShardCallerSets - 1)];
    for (int way = 0; way < 4; ++way) {
      const cached_caller found = set->ways[way];
      if (found.record == nullptr) break;
      if (found.hash != hash || !caller_matches(found.record, stack, type)) continue;
      for (int i = way; i > 0; --i) set->ways[i] = set->ways[i - 1];
      set->ways[0] = found;
      return found.record;
    }
  }
  // Without the lock only inside a batch, where the caller table expects such lookups.
  caller_record* record = shard != nullptr ? caller_index_find(stack, type) : nullptr;
  if (record == nullptr) {
    pthread_mutex_lock(&_caller_table_mutex);
    record = _get_caller_record(stack, type);  // looks again: another shard may have made it
    pthread_mutex_unlock(&_caller_table_mutex);
  }
  if (set != nullptr && record != nullptr) {
    for (int i = 3; i > 0; --i) set->ways[i] = set->ways[i - 1];
    set->ways[0] = {hash, record};
  }
  return record;
}

// Where this thread makes the keys of Java stacks: its batch's shard's room (off a batch,
// on the tests' threads, shard 0's).
static java_key* _key_room() {
  return _batch_shard != nullptr ? &_batch_shard->key : &_shards[0].key;
}

// The shard's delta of a record, begun empty when the batch has none yet.
static caller_delta* _delta_of(processing_shard* shard, caller_record* record) {
  const uint64_t mixed = reinterpret_cast<uintptr_t>(record) * 0x9E3779B97F4A7C15ull;
  uint32_t at = static_cast<uint32_t>(mixed >> 56) & (kShardDeltaSlots - 1);
  for (;; at = (at + 1) & (kShardDeltaSlots - 1)) {
    caller_delta* delta = &shard->deltas[at];
    if (delta->record == record) return delta;
    if (delta->record == nullptr) {
      *delta = {record, 0, 0, 0, 0};
      shard->touched[shard->touched_count++] = static_cast<uint16_t>(at);
      return delta;
    }
  }
}

// Counts an allocation of size bytes on the record, or a free of one of its blocks.
static void _count(caller_record* record, bool is_free, uint64_t size) {
  const uint64_t frees = is_free ? 1 : 0;
  processing_shard* shard = _batch_shard;
  if (shard == nullptr) {
    pthread_mutex_lock(&_caller_table_mutex);
    record->total_allocated += is_free ? 0 : size;
    record->number_of_allocations += 1 - frees;
    record->total_freed += is_free ? size : 0;
    record->number_of_frees += frees;
    pthread_mutex_unlock(&_caller_table_mutex);
    return;
  }
  caller_delta* delta = _delta_of(shard, record);
  delta->allocated += is_free ? 0 : size;
  delta->allocations += 1 - frees;
  delta->freed += is_free ? size : 0;
  delta->frees += frees;
}

// Events handled and applied: the final snapshot may count on them.
static void _publish_handled(processing_shard* shard) {
  if (shard->unapplied_events == 0) return;
  shard->handled.fetch_add(shard->unapplied_events, std::memory_order_release);
  shard->unapplied_events = 0;
}

// Applies the deltas, waiting for the caller lock only when told to or when the deltas
// are near full; else false when the lock is held (the writer copying the records): the
// counts wait for a later batch, and this thread goes on taking events meanwhile.
static bool _apply_counts(processing_shard* shard, bool wait) {
  if (shard->touched_count != 0) {
    if (!wait && shard->touched_count < kShardDeltaSlots - 2 * kTakeBatch) {
      if (pthread_mutex_trylock(&_caller_table_mutex) != 0) return false;
    } else {
      pthread_mutex_lock(&_caller_table_mutex);
    }
    for (uint32_t i = 0; i < shard->touched_count; ++i) {
      const caller_delta& delta = shard->deltas[shard->touched[i]];
      caller_record* record = delta.record;
      record->total_allocated += delta.allocated;
      record->number_of_allocations += delta.allocations;
      record->total_freed += delta.freed;
      record->number_of_frees += delta.frees;
    }
    pthread_mutex_unlock(&_caller_table_mutex);
    for (uint32_t i = 0; i < shard->touched_count; ++i) {
      shard->deltas[shard->touched[i]].record = nullptr;
    }
    shard->touched_count = 0;
  }
  shard->unapplied_batches = 0;
  _publish_handled(shard);
  return true;
}

void _apply_shard_counts(processing_shard* shard) {
  _apply_counts(shard, true);
}

void _record_allocation(void* pointer, uint64_t size, call_stack* stack, int is_jni) {
  processing_shard* shard = _shard_of(pointer);
  block_table* table = is_jni ? shard->jni_allocations : shard->allocations;
  uint32_t type = is_jni ? JNI_ALLOCATOR : ALLOCATOR;
  // Room first: a block that cannot be entered is not counted either.
  if (!block_table_reserve(table)) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kAllocationMallocFailedLine);
    return;
  }
  stack = java_frames_key(stack, _key_room());  // may ask the JVM for names: see java_frames.h
  caller_record* owner = _find_caller(stack, type);
  if (owner == nullptr) return;
  if (owner->type != type) {
    std::fprintf(stderr, "QUORBEL ERROR: Expected an allocator, got a %d File: %s, Line %d\n",
                 static_cast<int>(owner->type), kEventProcessingFile, kExpectedAllocatorLine);
    abort();
  }
  _count(owner, false, size);

  if (owner->owner == kNoOwner) return;  // counted, but its blocks cannot name it
  // An address still in the table is a block whose free was never seen (its event was
  // dropped): the new allocation takes the old entry's place, and the old owner keeps it
  // counted as allocated and never freed.
  uint32_t displaced_owner;
  uint64_t displaced_size;
  if (!block_table_insert(table, pointer, size, owner->owner, &displaced_owner, &displaced_size)) {
    report_fixed_error("Couldn't insert into allocation table", kEventProcessingFile,
                       kAllocationInsertFailedLine);
  }
}

static void _record_unmatched(call_stack* stack, int is_realloc, int is_jni) {
  if (was_triggered_late()) return;  // blocks from before tracing began are freed untracked
  uint32_t type = is_realloc ? (is_jni ? UNMATCHED_JNI_REALLOCER : UNMATCHED_REALLOCER)
                             : (is_jni ? UNMATCHED_JNI_FREER : UNMATCHED_FREER);
  stack = java_frames_key(stack, _key_room());
  // Rare, so counted at once rather than through the batch's deltas.
  pthread_mutex_lock(&_caller_table_mutex);
  caller_record* record = _get_caller_record(stack, type);
  if (record != nullptr) {
    // Said once per record, when it is made (its count is still 0), not once per event:
    // after dropped events there can be thousands.
    if (is_realloc && record->total_allocated == 0)
      std::fputs("Unmatched realloc processed\n", stderr);
    record->total_allocated++;
  }
  pthread_mutex_unlock(&_caller_table_mutex);
}

void _record_free(void* pointer, call_stack* stack, int is_realloc, int is_jni) {
  if (pointer == nullptr) return;
  processing_shard* shard = _shard_of(pointer);
  block_table* table = is_jni ? shard->jni_allocations : shard->allocations;
  uint64_t size;
  uint32_t owner_number;
  if (!block_table_remove(table, pointer, &size, &owner_number)) {
    // Without a stack the agent knew the block: one of its own, or one whose allocation it
    // could not record; in an attached run, also a block from before the attach.
    if (stack != nullptr) {
      _record_unmatched(stack, is_realloc, is_jni);
    } else if (_early_free_record != nullptr && !is_jni) {
      _count(_early_free_record, false, 1);  // a block from before the attach
    }
    return;
  }
  caller_record* owner = caller_of_owner(owner_number);
  if (owner == nullptr || owner->type != (is_jni ? JNI_ALLOCATOR : ALLOCATOR)) abort();
  _count(owner, true, size);
}

// ---- Shards ------------------------------------------------------------------------------

void _configure_shards(uint32_t count) {
  uint32_t shards = 1;
  while (shards * 2 <= count && shards * 2 <= kMaxShards &&
         (_ring_count == 0 || shards * 2 <= _ring_count)) {
    shards *= 2;
  }
  for (uint32_t i = 0; i < kMaxShards; ++i) {
    _shards[i].number = i;
    _shards[i].server.store(0, std::memory_order_relaxed);  // the first thread serves all
  }
  _shard_count = shards;
}

// A processing thread for every three processors, as far as the shards go: the threads of
// a busy process keep most processors, and one processing thread takes the events that one
// to three allocating threads can post (pipeline_bench: 8 M events a second on one thread,
// 12 to 15 M on four).
uint32_t _processing_threads_for_machine() {
  cpu_set_t allowed;
  long processors = 0;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = sysconf(_SC_NPROCESSORS_ONLN);
  const long threads = processors / 3;
  if (threads < 1) return 1;
  return threads >= kMaxShards ? kMaxShards : static_cast<uint32_t>(threads);
}

uint64_t _live_block_count() {
  uint64_t count = 0;
  for (const processing_shard& shard : _shards) {
    if (shard.allocations != nullptr) count += shard.allocations->count;
  }
  return count;
}

// ---- The thread -----------------------------------------------------------------------

static constexpr int kUnknownEventTypeLine = 961;

void _process_event(const memory_event* event) {
  call_stack* stack = nullptr;
  switch (event->type) {
    case MALLOC_EVENT:
      stack = event->malloc_body.stack;
      _record_allocation(event->malloc_body.pointer, event->malloc_body.size, stack, 0);
      break;
    case FREE_EVENT:
      stack = event->free_body.stack;
      _record_free(event->free_body.pointer, stack, 0, 0);
      break;
    case REALLOC_EVENT:
    case REALLOC_KNOWN_EVENT:
      stack = event->realloc_body.stack;
      _record_free(event->realloc_body.old_pointer, event->type == REALLOC_EVENT ? stack : nullptr,
                   1, 0);
      _record_allocation(event->realloc_body.new_pointer, event->realloc_body.size, stack, 0);
      break;
    case REALLOC_FREE_EVENT:
      stack = event->free_body.stack;
      _record_free(event->free_body.pointer, stack, 1, 0);
      break;
    case MEMALIGN_EVENT:
      stack = event->memalign_body.stack;
      _record_allocation(event->memalign_body.pointer, event->memalign_body.size, stack, 0);
      break;
    case JNI_ALLOC_EVENT:
      stack = event->malloc_body.stack;
      _record_allocation(event->malloc_body.pointer, event->malloc_body.size, stack, 1);
      break;
    case JNI_FREE_EVENT:
      stack = event->free_body.stack;
      _record_free(event->free_body.pointer, stack, 0, 1);
      break;
    default:
      std::fprintf(stderr, "QUORBEL ERROR: Unknown type=%d File: %s, Line %d\n",
                   static_cast<int>(event->type), kEventProcessingFile, kUnknownEventTypeLine);
      return;  // no layout is known, so neither is the stack
  }
  // A stack held in the event itself needs no release.
  if (stack != nullptr && stack != &event->inline_stack) release_stack_later(stack);
}

// With many live blocks, each event's table slot is a miss to memory, and each event's stack
// was written on another thread: ask for all of a batch's slots and stacks before the first
// is needed.
static void _prefetch_stack(const call_stack* stack) {
  if (stack == nullptr) return;
  __builtin_prefetch(stack);
  __builtin_prefetch(reinterpret_cast<const char*>(stack) + 48);
}

// The JNI events' blocks are in the other table and few: not asked for.
static void _prefetch_blocks(const processing_shard* shard, const memory_event* batch, int taken) {
  const block_table* table = shard->allocations;
  for (int i = 0; i < taken; ++i) {
    const memory_event& event = batch[i];
    if (event.type == JNI_ALLOC_EVENT || event.type == JNI_FREE_EVENT) continue;
    const event_fields fields = event_fields_of(event);
    if (fields.old_pointer != nullptr) block_table_prefetch(table, fields.old_pointer);
    block_table_prefetch(table, fields.pointer);
    _prefetch_stack(fields.stack);
  }
}

// Batches between two applications of a busy shard's deltas: what the writer shows lags
// the rings by about a thousand events at most.
constexpr uint32_t kBatchesToApply = 16;

void _process_shard_batch(processing_shard* shard, const memory_event* batch, int count) {
  _prefetch_blocks(shard, batch, count);
  // In, before any lookup: the store is ordered before the loads of the caller table's
  // array (see caller_index.cpp).
  const uint64_t epoch = shard->batch_epoch.load(std::memory_order_relaxed);
  shard->batch_epoch.store(epoch + 1, std::memory_order_seq_cst);
  _batch_shard = shard;
  for (int i = 0; i < count; ++i) _process_event(&batch[i]);
  _batch_shard = nullptr;
  shard->batch_epoch.store(epoch + 2, std::memory_order_release);
  shard->unapplied_events += static_cast<uint64_t>(count);
  if (count < kTakeBatch || ++shard->unapplied_batches >= kBatchesToApply ||
      shard->touched_count >= kShardDeltasToApply) {
    _apply_counts(shard, false);
  }
}

void _process_batch(const memory_event* batch, int count) {
  _process_shard_batch(&_shards[0], batch, count);
  _apply_shard_counts(&_shards[0]);
}
