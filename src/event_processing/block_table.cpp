// The tables of live blocks: open addressing keyed by block address, 16 bytes an entry (the
// address; the requested size and the owning caller record's number packed in one word),
// linear probing, and deletion that moves later entries back instead of leaving markers,
// so that a lookup never walks past more than the run it belongs to. The table doubles
// when three quarters full and halves when an eighth full: while the number of live blocks
// grows, one costs between 21 and 43 bytes of table; while it falls, up to 128 before the
// table halves. The table and its slots come from the module's heap (_pipeline_allocate).
//
// Threads: the event processing thread alone (tests use theirs). No lock.
#include <cstring>

#include "event_processing/internal.h"

namespace {

constexpr uint32_t kInitialSlots = 1024;  // a power of two
constexpr uint64_t kSizeBits = 40;
constexpr uint64_t kSizeMask = (uint64_t{1} << kSizeBits) - 1;

inline uint64_t _home(const block_table* table, uintptr_t address) {
  return ((address >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - table->slot_bits);
}

// Moves every entry into slots (count of them, a power of two, zeroed).
void _rehash_into(block_table* table, block_entry* slots, uint32_t bits) {
  block_entry* old = table->slots;
  const uint64_t old_count = old != nullptr ? uint64_t{1} << table->slot_bits : 0;
  table->slots = slots;
  table->slot_bits = bits;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (uint64_t i = 0; i < old_count; ++i) {
    if (old[i].address == 0) continue;
    uint64_t at = _home(table, old[i].address);
    while (slots[at].address != 0) at = (at + 1) & mask;
    slots[at] = old[i];
  }
  if (old != nullptr) _pipeline_release(old);
}

bool _resize(block_table* table, uint32_t bits) {
  const size_t bytes = (size_t{1} << bits) * sizeof(block_entry);
  auto* slots = static_cast<block_entry*>(_pipeline_allocate(bytes));
  if (slots == nullptr) return false;
  std::memset(slots, 0, bytes);
  _rehash_into(table, slots, bits);
  return true;
}

// The slot holding address, or -1.
int64_t _find(const block_table* table, uintptr_t address) {
  if (table->slots == nullptr) return -1;
  const uint64_t mask = (uint64_t{1} << table->slot_bits) - 1;
  for (uint64_t at = _home(table, address);; at = (at + 1) & mask) {
    const uintptr_t held = table->slots[at].address;
    if (held == address) return static_cast<int64_t>(at);
    if (held == 0) return -1;
  }
}

}  // namespace

block_table* block_table_create() {
  auto* table = static_cast<block_table*>(_pipeline_allocate(sizeof(block_table)));
  if (table == nullptr) return nullptr;
  table->slots = nullptr;
  table->slot_bits = 0;
  table->count = 0;
  return table;
}

bool block_table_reserve(block_table* table) {
  const uint64_t slots = table->slots != nullptr ? uint64_t{1} << table->slot_bits : 0;
  if ((table->count + 1) * 4 <= slots * 3) return true;
  uint32_t bits = table->slots != nullptr ? table->slot_bits + 1 : 0;
  while ((uint64_t{1} << bits) < kInitialSlots) ++bits;
  return _resize(table, bits);
}

bool block_table_insert(block_table* table, const void* pointer, uint64_t size, uint32_t owner,
                        uint32_t* displaced_owner, uint64_t* displaced_size) {
  if (!block_table_reserve(table)) return false;
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  const uint64_t mask = (uint64_t{1} << table->slot_bits) - 1;
  const uint64_t packed = (size < kSizeMask ? size : kSizeMask) | (uint64_t{owner} << kSizeBits);
  uint64_t at = _home(table, address);
  while (table->slots[at].address != 0 && table->slots[at].address != address) {
    at = (at + 1) & mask;
  }
  block_entry* entry = &table->slots[at];
  if (entry->address == address) {
    *displaced_owner = static_cast<uint32_t>(entry->size_and_owner >> kSizeBits);
    *displaced_size = entry->size_and_owner & kSizeMask;
  } else {
    *displaced_owner = kNoOwner;
    entry->address = address;
    ++table->count;
  }
  entry->size_and_owner = packed;
  return true;
}

bool block_table_remove(block_table* table, const void* pointer, uint64_t* size, uint32_t* owner) {
  int64_t found = _find(table, reinterpret_cast<uintptr_t>(pointer));
  if (found < 0) return false;
  *size = table->slots[found].size_and_owner & kSizeMask;
  *owner = static_cast<uint32_t>(table->slots[found].size_and_owner >> kSizeBits);
  // Later entries of the run that may not stay beyond the hole move back into it.
  const uint64_t mask = (uint64_t{1} << table->slot_bits) - 1;
  uint64_t hole = static_cast<uint64_t>(found);
  for (uint64_t at = (hole + 1) & mask; table->slots[at].address != 0; at = (at + 1) & mask) {
    const uint64_t home = _home(table, table->slots[at].address);
    // The entry may move back when its home is not in (hole, at], cyclically.
    const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (stays) continue;
    table->slots[hole] = table->slots[at];
    hole = at;
  }
  table->slots[hole].address = 0;
  table->slots[hole].size_and_owner = 0;
  --table->count;
  // Shrink when an eighth full, never below the first size; a failed shrink changes nothing.
  if (table->slot_bits > 10 && table->count * 8 < (uint64_t{1} << table->slot_bits)) {
    _resize(table, table->slot_bits - 1);
  }
  return true;
}

bool block_table_find(const block_table* table, const void* pointer, uint64_t* size,
                      uint32_t* owner) {
  int64_t found = _find(table, reinterpret_cast<uintptr_t>(pointer));
  if (found < 0) return false;
  *size = table->slots[found].size_and_owner & kSizeMask;
  *owner = static_cast<uint32_t>(table->slots[found].size_and_owner >> kSizeBits);
  return true;
}

void block_table_prefetch(const block_table* table, const void* pointer) {
  if (table->slots == nullptr) return;
  __builtin_prefetch(&table->slots[_home(table, reinterpret_cast<uintptr_t>(pointer))]);
}
