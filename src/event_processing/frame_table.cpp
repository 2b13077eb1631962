// The report's names of return addresses and Java frame words: one shared entry per address,
// made the first time a caller record's stack holds it and found again by every later
// record that does. The stacks of one process share most of their frames (a JVM's above
// all), so each address costs one look for its symbol (symbol_index.cpp) and one copy of
// its name, where each record paid both for every frame.
//
// Threads: under _caller_table_mutex, which every record creation holds. Entries never
// change once made and are never released: the writer reads them without the lock.
//
// An object loaded or unloaded may give an address another name (one mapped where another
// was, or over code that had none). The table is forgotten whenever the loader's counts of
// added and removed objects have moved since it was last looked at; its entries stay, for
// the records that hold them.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "base/aht_avl.h"
#include "base/diagnostics.h"
#include "event_processing/internal.h"
#include "java_frames/java_frames.h"

namespace {

constexpr int kFramesMallocFailedLine = 666;
constexpr int kLibraryMallocFailedLine = 555;
constexpr int kLibraryNameFailedLine = 565;
constexpr int kLibraryInsertFailedLine = 575;
constexpr int kSymbolCopyFailedLine = 595;

// Entries come in slabs, so that each costs its 32 bytes and no heap overhead.
constexpr uint32_t kSlabEntries = 128;
constexpr uint32_t kFirstBits = 10;

// The object of every Java frame: never in _library_table, as it has no base.
char _java_library_name[] = "[java]";
library_record _java_library = {_java_library_name, nullptr};

frame_info** _slots = nullptr;            // open addressing by address; null: free
void (*_slots_release)(void*) = nullptr;  // of the heap the slots came from
uint32_t _bits = 0;
uint32_t _used = 0;
frame_info* _slab = nullptr;
uint32_t _slab_left = 0;
unsigned long long _seen_adds = 0;
unsigned long long _seen_subs = 0;

// Shared by the frames whose entry could not be made: it names nothing.
frame_info _unknown_frame = {nullptr, &_unknown_library, _unknown_string, 0};

uint32_t _home(const void* address, uint32_t bits) {
  const uint64_t mixed = reinterpret_cast<uintptr_t>(address) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> (64 - bits));
}

void _place(frame_info** slots, uint32_t bits, frame_info* entry) {
  const uint32_t mask = (1u << bits) - 1;
  uint32_t at = _home(entry->address, bits);
  while (slots[at] != nullptr) at = (at + 1) & mask;
  slots[at] = entry;
}

// Room for one more entry at a load of at most one half. False when the slots cannot grow
// (the entry is then made but not entered).
bool _reserve_slot() {
  if (_slots != nullptr && (_used + 1) * 2 <= (1u << _bits)) return true;
  const uint32_t bits = _slots == nullptr ? kFirstBits : _bits + 1;
  auto* slots = static_cast<frame_info**>(_pipeline_allocate(sizeof(frame_info*) << bits));
  if (slots == nullptr) return false;
  memset(slots, 0, sizeof(frame_info*) << bits);
  if (_slots != nullptr) {
    for (uint32_t i = 0; i < (1u << _bits); ++i) {
      if (_slots[i] != nullptr) _place(slots, bits, _slots[i]);
    }
    _slots_release(_slots);
  }
  _slots = slots;
  _slots_release = _pipeline_release;
  _bits = bits;
  return true;
}

frame_info* _find(const void* address) {
  if (_slots == nullptr) return nullptr;
  const uint32_t mask = (1u << _bits) - 1;
  for (uint32_t at = _home(address, _bits);; at = (at + 1) & mask) {
    frame_info* entry = _slots[at];
    if (entry == nullptr || entry->address == address) return entry;
  }
}

frame_info* _new_entry(const void* address) {
  if (_slab_left == 0) {
    _slab = static_cast<frame_info*>(_pipeline_allocate(kSlabEntries * sizeof(frame_info)));
    if (_slab == nullptr) return nullptr;
    _slab_left = kSlabEntries;
  }
  --_slab_left;
  frame_info* entry = _slab++;
  *entry = {address, &_unknown_library, _unknown_string, 0};
  return entry;
}

int _read_loader_counts(struct dl_phdr_info* info, size_t, void* data) {
  auto* counts = static_cast<unsigned long long*>(data);
  counts[0] = info->dlpi_adds;
  counts[1] = info->dlpi_subs;
  return 1;
}

// Forgets the table when objects came or went since the last look.
void _forget_if_objects_changed() {
  unsigned long long counts[2] = {_seen_adds, _seen_subs};
  dl_iterate_phdr(&_read_loader_counts, counts);
  if (counts[0] == _seen_adds && counts[1] == _seen_subs) return;
  _seen_adds = counts[0];
  _seen_subs = counts[1];
  if (_slots != nullptr) memset(_slots, 0, sizeof(frame_info*) << _bits);
  _used = 0;
  symbol_index_forget();
}

// The library record for an object, made and entered into _library_table when first met.
library_record* _get_library(const Dl_info& info) {
  void* found = nullptr;
  if (aht_avl_search(_library_table, info.dli_fbase, &found) == 0) {
    return static_cast<library_record*>(found);
  }
  library_record* library =
      static_cast<library_record*>(_pipeline_allocate(sizeof(library_record)));
  if (library == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kLibraryMallocFailedLine);
    return &_unknown_library;
  }
  library->base = info.dli_fbase;
  library->name = _copy_object_name(info.dli_fname, info.dli_fbase);
  if (library->name == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kLibraryNameFailedLine);
    _pipeline_release(library);
    return &_unknown_library;
  }
  int result = aht_avl_insert(_library_table, library->base, library);
  if (result != 0) {
    // The entry keeps the record; a later stack in the same object makes another.
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't insert library record for %s into the library "
                 "table: %d File: %s, Line %d\n",
                 library->name, result, kEventProcessingFile, kLibraryInsertFailedLine);
  }
  return library;
}

// Names a native address; symbol is null when its copy could not be made. Unresolved
// addresses share "*Unknown*": JIT and interpreter frames make up most of a virtual
// machine's stacks.
void _name_native(const void* address, frame_info* entry) {
  Dl_info info;
  if (symbol_index_dladdr(address, &info) == 0) return;
  entry->library = _get_library(info);
  entry->offset =
      reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (info.dli_sname != nullptr) entry->symbol = local_strdup(info.dli_sname);
}

// The entry of one address, made when missing; the shared unknown one when it cannot be.
const frame_info* _entry_of(const void* address) {
  frame_info* entry = _find(address);
  if (entry != nullptr) return entry;
  entry = _new_entry(address);
  if (entry == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kFramesMallocFailedLine);
    return &_unknown_frame;
  }
  bool lasting = true;             // a name that will not change: entered for later records
  if (java_frame_word(address)) {  // a Java frame or label of a JVM's key
    entry->library = &_java_library;
    lasting = java_frames_symbolise(address, &entry->symbol, &entry->offset);
  } else {
    _name_native(address, entry);
  }
  if (entry->symbol == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kSymbolCopyFailedLine);
    // Safe to print, and not entered: a later record tries again.
    entry->symbol = _unknown_string;
    return entry;
  }
  if (lasting && _reserve_slot()) {
    _place(_slots, _bits, entry);
    ++_used;
  }
  return entry;
}

}  // namespace

void symbolise_stack(const call_stack* stack, const frame_info** frames) {
  _forget_if_objects_changed();
  for (uint32_t i = 0; i < stack->count; i++) frames[i] = _entry_of(stack->addresses[i]);
}

// Like the tables of earlier records, what the names took is left to those records.
void forget_frame_names() {
  _slots = nullptr;
  _bits = 0;
  _used = 0;
  _slab = nullptr;
  _slab_left = 0;
}
