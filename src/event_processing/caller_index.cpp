// The caller table: every caller record, by type and stack, in one open-addressing table of
// record pointers. A record is found with one hash and a probe or two, and without a lock:
// the processing threads look up records while another of them enters a new one. The
// writer gathers the records from it and puts them in report order itself.
//
// Threads: caller_index_find runs with no lock inside a processing batch, and under
// _caller_table_mutex anywhere else (tests may call it alone, with nothing else running).
// Entering, iterating and clearing hold the mutex. A record is published (released) only once it is
// complete, and a slot, once it names a record, names it for as long as the table lives.
// Growth publishes a larger array; the old one stays readable for lookups still under way.
// Lookups without the lock happen inside processing batches only, so an old array is
// released (caller_index_reclaim) once each shard that was inside a batch when it was
// replaced has been seen outside that batch: the shard's entering store and the table's
// publishing store are both sequentially consistent, and each side loads the other's word
// after its own store, so a shard seen outside a batch finds the new array when it next
// looks.
// Memory: from _pipeline_allocate, as the records are; each array goes back where it came
// from, whatever the tests' seam is by then.
#include <cstddef>
#include <cstring>

#include "event_processing/internal.h"

// One multiply per address; the final mix spreads the result over the low bits and over
// the bits _home takes.
uint64_t caller_hash(const call_stack* stack, uint32_t type) {
  uint64_t hash = 0x243F6A8885A308D3ull ^ (uint64_t{stack->count} << 8) ^ type;
  for (uint32_t i = 0; i < stack->count; ++i) {
    hash = (hash + reinterpret_cast<uintptr_t>(stack->addresses[i])) * 0x9E3779B97F4A7C15ull;
  }
  return hash ^ (hash >> 31);
}

bool caller_matches(const caller_record* record, const call_stack* stack, uint32_t type) {
  return record->type == type &&
         _stack_compare_function(record->stack, const_cast<call_stack*>(stack)) == 0;
}

namespace {

struct index_array {
  index_array* retired;  // the array this one replaced, until it is released
  void (*release)(void*);
  uint64_t epochs[kMaxShards];  // the shards' batch epochs when this array was replaced
  uint32_t bits;
  std::atomic<caller_record*> slots[1];  // 2^bits of them
};

std::atomic<index_array*> _current{nullptr};
uint64_t _count = 0;
uint64_t _type_counts[kCallerTypeCount];
constexpr uint32_t kInitialBits = 10;

uint64_t _home(uint64_t hash, uint32_t bits) {
  return (hash * 0x9E3779B97F4A7C15ull) >> (64 - bits);
}

index_array* _make_array(uint32_t bits) {
  const size_t bytes = offsetof(index_array, slots) + (size_t{1} << bits) * sizeof(caller_record*);
  auto* array = static_cast<index_array*>(_pipeline_allocate(bytes));
  if (array == nullptr) return nullptr;
  std::memset(static_cast<void*>(array), 0, bytes);
  array->release = _pipeline_release;
  array->bits = bits;
  return array;
}

void _place(index_array* array, caller_record* record) {
  const uint64_t mask = (uint64_t{1} << array->bits) - 1;
  uint64_t at = _home(caller_hash(record->stack, record->type), array->bits);
  while (array->slots[at].load(std::memory_order_relaxed) != nullptr) at = (at + 1) & mask;
  array->slots[at].store(record, std::memory_order_release);
}

// Doubles the table; false when the memory cannot be had.
bool _grow() {
  index_array* old = _current.load(std::memory_order_relaxed);
  index_array* array = _make_array(old->bits + 1);
  if (array == nullptr) return false;
  const uint64_t old_slots = uint64_t{1} << old->bits;
  for (uint64_t i = 0; i < old_slots; ++i) {
    caller_record* record = old->slots[i].load(std::memory_order_relaxed);
    if (record != nullptr) _place(array, record);
  }
  array->retired = old;
  _current.store(array, std::memory_order_seq_cst);
  for (uint32_t i = 0; i < kMaxShards; ++i) {
    old->epochs[i] = _shards[i].batch_epoch.load(std::memory_order_seq_cst);
  }
  caller_index_reclaim();
  return true;
}

// True once no lookup can still be reading the array.
bool _unread(const index_array* array) {
  for (uint32_t i = 0; i < kMaxShards; ++i) {
    const uint64_t then = array->epochs[i];
    if ((then & 1) != 0 && _shards[i].batch_epoch.load(std::memory_order_acquire) == then) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool caller_index_create() {
  caller_index_clear();
  index_array* array = _make_array(kInitialBits);
  if (array == nullptr) return false;
  _current.store(array, std::memory_order_release);
  return true;
}

caller_record* caller_index_find(const call_stack* stack, uint32_t type) {
  // Sequentially consistent, after a shard's entering store (see the top of the file).
  const index_array* array = _current.load(std::memory_order_seq_cst);
  if (array == nullptr) return nullptr;
  const uint64_t mask = (uint64_t{1} << array->bits) - 1;
  for (uint64_t at = _home(caller_hash(stack, type), array->bits);; at = (at + 1) & mask) {
    caller_record* record = array->slots[at].load(std::memory_order_acquire);
    if (record == nullptr) return nullptr;
    if (caller_matches(record, stack, type)) return record;
  }
}

bool caller_index_reserve() {
  const index_array* array = _current.load(std::memory_order_relaxed);
  if (array == nullptr) return false;
  // At most half full: runs stay short, and most lookups of a new stack end at once.
  return (_count + 1) * 2 <= (uint64_t{1} << array->bits) || _grow();
}

void caller_index_add(caller_record* record) {
  _place(_current.load(std::memory_order_relaxed), record);
  ++_count;
  ++_type_counts[record->type];
}

uint64_t caller_index_count(uint32_t type) {
  return type < kCallerTypeCount ? _type_counts[type] : 0;
}

caller_record* caller_index_next(uint64_t* cursor) {
  const index_array* array = _current.load(std::memory_order_relaxed);
  if (array == nullptr) return nullptr;
  const uint64_t slots = uint64_t{1} << array->bits;
  while (*cursor < slots) {
    caller_record* record = array->slots[(*cursor)++].load(std::memory_order_relaxed);
    if (record != nullptr) return record;
  }
  return nullptr;
}

void caller_index_reclaim() {
  index_array* current = _current.load(std::memory_order_relaxed);
  if (current == nullptr) return;
  // Arrays retire in order, so each one's epochs are at least its elder's: once one can be
  // released, so can all older ones.
  index_array** link = &current->retired;
  while (*link != nullptr && !_unread(*link)) link = &(*link)->retired;
  index_array* array = *link;
  *link = nullptr;
  while (array != nullptr) {
    index_array* older = array->retired;
    array->release(array);
    array = older;
  }
}

void caller_index_clear() {
  index_array* array = _current.exchange(nullptr, std::memory_order_acq_rel);
  while (array != nullptr) {
    index_array* retired = array->retired;
    array->release(array);
    array = retired;
  }
  _count = 0;
  std::memset(_type_counts, 0, sizeof(_type_counts));
}
