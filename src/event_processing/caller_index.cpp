// The caller index: every caller record by type and stack in one open-addressing table of
// record pointers, so that the processing thread finds the record of an event's stack with
// one hash and a probe or two rather than a walk down an ordered table. The six caller
// tables stay what the report writer walks, in order, and hold every record; a record that
// the index could not take (its growth failed) is still found there.
//
// Threads: callers hold _caller_table_mutex (the processing threads; tests on theirs), but
// the hash and the match, which the shards' own caches use as well.
// Memory: straight from the private heap, so the tests' seam for records is not asked.
#include <cstring>

#include "event_processing/event_processing.h"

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

caller_record** _slots = nullptr;
uint32_t _slot_bits = 0;
uint64_t _count = 0;
constexpr uint32_t kInitialBits = 10;

uint64_t _home(uint64_t hash) {
  return (hash * 0x9E3779B97F4A7C15ull) >> (64 - _slot_bits);
}

void _place(caller_record* record) {
  const uint64_t mask = (uint64_t{1} << _slot_bits) - 1;
  uint64_t at = _home(caller_hash(record->stack, record->type));
  while (_slots[at] != nullptr) at = (at + 1) & mask;
  _slots[at] = record;
}

// Doubles the index (or makes the first); false when the memory cannot be had.
bool _grow() {
  const uint32_t bits = _slots == nullptr ? kInitialBits : _slot_bits + 1;
  const size_t bytes = (size_t{1} << bits) * sizeof(caller_record*);
  auto* slots = static_cast<caller_record**>(dlmalloc(bytes));
  if (slots == nullptr) return false;
  std::memset(slots, 0, bytes);
  caller_record** old = _slots;
  const uint64_t old_count = old != nullptr ? uint64_t{1} << _slot_bits : 0;
  _slots = slots;
  _slot_bits = bits;
  for (uint64_t i = 0; i < old_count; ++i) {
    if (old[i] != nullptr) _place(old[i]);
  }
  dlfree(old);
  return true;
}

}  // namespace

caller_record* caller_index_find(const call_stack* stack, uint32_t type) {
  if (_slots == nullptr) return nullptr;
  const uint64_t mask = (uint64_t{1} << _slot_bits) - 1;
  for (uint64_t at = _home(caller_hash(stack, type)); _slots[at] != nullptr; at = (at + 1) & mask) {
    if (caller_matches(_slots[at], stack, type)) return _slots[at];
  }
  return nullptr;
}

void caller_index_add(caller_record* record) {
  // At most half full: runs stay short, and most lookups of a new stack end at once.
  if (_slots == nullptr || (_count + 1) * 2 > (uint64_t{1} << _slot_bits)) {
    if (!_grow()) return;
  }
  _place(record);
  ++_count;
}

void caller_index_clear() {
  dlfree(_slots);
  _slots = nullptr;
  _slot_bits = 0;
  _count = 0;
}
