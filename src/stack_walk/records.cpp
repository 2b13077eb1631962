// Call-stack records (part of src/stack_walk): a call_stack and its addresses in one block
// of the private heap, each traced thread's reserve of such blocks, and the records the
// processing threads hand back for reuse.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/diagnostics.h"
#include "elf/got_patch.h"
#include "heap/heap.h"
#include "stack_walk/internal.h"
#include "stack_walk/tables.h"

call_stack* _new_record(uint32_t count) {
  void* block = dlmalloc(sizeof(call_stack) + count * sizeof(void*));
  return block != nullptr ? _as_record(block, count) : nullptr;
}

__attribute__((tls_model("initial-exec"))) thread_local record_reserve* _reserve = nullptr;
std::atomic<uint32_t> _reserve_depth{0};

namespace {

constexpr int kCloneRecordFailedLine = 93;

// ---- Record reserve and recycling ----
// Every traced thread keeps record blocks at hand, so that a capture seldom takes the heap
// lock: with many threads allocating, that lock is the one they all contend for, and each
// capture would otherwise take it once more on top of the allocation it traces. Reserved
// blocks are sized for the configured depth, so every capture fits.
//
// Records the processing threads are done with come back without the heap as well
// (recycle_stack): each links them into chains and publishes each chain on one list, which a
// capturing thread whose reserve has run dry empties with a single exchange. Only then
// does the thread go to the heap, for kReserveBlocks blocks under one acquisition of its
// lock. Publishers only ever push whole chains and takers only ever empty the list, so a
// publishing compare-and-swap that finds the head it read links the chain correctly, even
// when that head was taken and put back meanwhile.
// A thread that ends hands its reserve back to the heap, and keeps none from then on.

// Beyond this depth reserved blocks would hold far more than most captures use.
constexpr int32_t kMaxReservedDepth = 64;
// Records per published chain.
constexpr uint32_t kChainLength = 64;

pthread_key_t _reserve_key;
// Published chains of recycled blocks.
std::atomic<spare_record*> _published{nullptr};
// The chain each recycling thread is building.
__attribute__((tls_model("initial-exec"))) thread_local spare_record* _chain_head = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local spare_record* _chain_tail = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t _chain_length = 0;

size_t _reserved_bytes(uint32_t depth) {
  return sizeof(call_stack) + depth * sizeof(void*);
}

// Set on a thread once its reserve has been handed back. The thread is ending, but it
// still allocates and frees through the traced calls: the destructors of other keys, then
// glibc's own clean-up of its thread-local blocks, which runs after every destructor. A
// reserve registered now would never be handed back, and would take the published records
// with it: the thread's last captures take their records from the heap one by one.
__attribute__((tls_model("initial-exec"))) thread_local int _reserve_returned = 0;

void _return_reserve(void* value) {
  auto* reserve = static_cast<record_reserve*>(value);
  _reserve_returned = 1;
  if (reserve == _reserve) _reserve = nullptr;
  while (reserve->spares != nullptr) {
    spare_record* spare = reserve->spares;
    reserve->spares = spare->next;
    dlfree(spare);
  }
  for (uint32_t i = 0; i < reserve->count; ++i) dlfree(reserve->blocks[i]);
  dlfree(reserve->walks);
  dlfree(reserve);
}

// Set while this thread registers its reserve. pthread_setspecific may allocate with
// calloc, and outside a hook (the JNI producers) that allocation is traced: its capture
// must not try to register a reserve again.
__attribute__((tls_model("initial-exec"))) thread_local int _registering = 0;

}  // namespace

record_reserve* _thread_reserve() {
  if (_reserve != nullptr) return _reserve;
  if (_registering != 0 || _reserve_returned != 0) return nullptr;
  auto* reserve = static_cast<record_reserve*>(dlmalloc(sizeof(record_reserve)));
  if (reserve == nullptr) return nullptr;
  reserve->spares = nullptr;
  reserve->count = 0;
  reserve->walks = nullptr;
  _registering = 1;
  ++stack_walk_busy;  // what pthread_setspecific allocates is the agent's
  // Without the thread-exit handler the blocks would outlive the thread: no reserve then.
  const int failed = pthread_setspecific(_reserve_key, reserve);
  --stack_walk_busy;
  _registering = 0;
  if (failed != 0) {
    dlfree(reserve);
    return nullptr;
  }
  _reserve = reserve;
  return reserve;
}

// A block from the reserve: recycled first, then fresh, then whatever was published, and
// only then kReserveBlocks new ones from the heap. Null when none can be had.
static void* _reserved_block(record_reserve* reserve, uint32_t depth) {
  if (reserve->spares == nullptr && reserve->count == 0) {
    reserve->spares = _published.exchange(nullptr, std::memory_order_acquire);
  }
  if (reserve->spares != nullptr) {
    spare_record* spare = reserve->spares;
    reserve->spares = spare->next;
    return spare;
  }
  if (reserve->count == 0) {
    reserve->count = static_cast<uint32_t>(
        heap_allocate_many(_reserved_bytes(depth), kReserveBlocks, reserve->blocks));
    if (reserve->count == 0) return nullptr;
  }
  return reserve->blocks[--reserve->count];
}

// A record for count addresses from this thread's reserve, or null (no reserve in use,
// count too large, or no memory), in which case the caller asks the heap itself.
call_stack* _reserved_record(uint32_t count) {
  const uint32_t depth = _reserve_depth.load(std::memory_order_relaxed);
  if (depth == 0 || count > depth) return nullptr;
  record_reserve* reserve = _thread_reserve();
  if (reserve == nullptr) return nullptr;
  void* block = _reserved_block(reserve, depth);
  return block != nullptr ? _as_record(block, count) : nullptr;
}

call_stack* new_stack_record(uint32_t count) {
  call_stack* record = _reserved_record(count);
  return record != nullptr ? record : _new_record(count);
}

call_stack* clone_stack(const call_stack* source) {
  call_stack* record = _new_record(source->count);
  if (record == nullptr) {
    report_fixed_error("Malloc failed", kStackWalkFile, kCloneRecordFailedLine);
    return nullptr;
  }
  for (uint32_t i = 0; i < source->count; ++i) record->addresses[i] = source->addresses[i];
  return record;
}

void reserve_stack_records(int32_t depth) {
  if (depth <= 0 || depth > kMaxReservedDepth) return;
  if (_reserve_depth.load(std::memory_order_relaxed) != 0) return;
  if (pthread_key_create(&_reserve_key, &_return_reserve) != 0) return;
  _reserve_depth.store(static_cast<uint32_t>(depth), std::memory_order_relaxed);
}

bool recycle_stack(call_stack* record) {
  const uint32_t depth = _reserve_depth.load(std::memory_order_relaxed);
  if (depth == 0) return false;
  // Only a record in one block, and one large enough for any capture, can be handed out
  // again.
  if (record->addresses != nullptr && record->addresses != _inline_addresses(record)) return false;
  if (dlmalloc_usable_size(record) < _reserved_bytes(depth)) return false;
  auto* spare = reinterpret_cast<spare_record*>(record);
  spare->next = _chain_head;
  _chain_head = spare;
  if (_chain_tail == nullptr) _chain_tail = spare;
  if (++_chain_length == kChainLength) publish_recycled_stacks();
  return true;
}

void publish_recycled_stacks() {
  if (_chain_head == nullptr) return;
  spare_record* head = _published.load(std::memory_order_relaxed);
  do {
    _chain_tail->next = head;
  } while (!_published.compare_exchange_weak(head, _chain_head, std::memory_order_release,
                                             std::memory_order_relaxed));
  _chain_head = _chain_tail = nullptr;
  _chain_length = 0;
}

int stack_blocks(call_stack* record, void* blocks[2]) {
  blocks[0] = record;
  if (record->addresses == nullptr || record->addresses == _inline_addresses(record)) return 1;
  blocks[1] = record->addresses;
  return 2;
}

void free_stack(call_stack* record) {
  void* blocks[2];
  const int count = stack_blocks(record, blocks);
  for (int i = 0; i < count; ++i) dlfree(blocks[i]);
}
