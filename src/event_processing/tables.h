// The event pipeline's tables, as the processing threads fill them and the writer reads
// them: caller records by stack and type, the live blocks of each shard, and the names of
// the frames and objects that the records' stacks hold.
//
// Locks: _caller_table_mutex guards entering caller records (they are looked up without
// it), their counters and the library table; a shard's block tables are its thread's alone.
#ifndef QUORBEL_EVENT_PROCESSING_TABLES_H
#define QUORBEL_EVENT_PROCESSING_TABLES_H

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>

#include "quorbel.h"

enum caller_type : uint32_t {
  ALLOCATOR = 0,
  JNI_ALLOCATOR = 1,
  UNMATCHED_FREER = 2,
  UNMATCHED_REALLOCER = 3,
  UNMATCHED_JNI_FREER = 4,
  UNMATCHED_JNI_REALLOCER = 5,
};
// One live block in a block table: its address (0: a free slot) and, packed, the size
// requested (low 40 bits, saturated) and the number of its owning caller record.
struct block_entry {
  uintptr_t address;
  uint64_t size_and_owner;
};
struct block_table {
  block_entry* slots;  // 2^slot_bits of them, or null while empty
  uint32_t slot_bits;
  uint64_t count;
};
// The owner number that names no caller record.
inline constexpr uint32_t kNoOwner = 0xFFFFFF;

extern pthread_mutex_t _caller_table_mutex;
inline constexpr int kCallerTypeCount = 6;
extern aht_avl_tree* _library_table;

// One loaded object met in a stack; shared by every frame inside it, never released.
struct library_record {
  char* name;  // own copy of the object's path name (dli_fname)
  void* base;  // load address (dli_fbase); key in _library_table
};

// How the report names one return address (or Java frame word): made once per address and
// shared by every caller record whose stack holds it (frame_table.cpp), never released.
struct frame_info {
  const void* address;      // the key
  library_record* library;  // a record of _library_table, or &_unknown_library
  char* symbol;             // own copy of the symbol name, or the shared _unknown_string
  uint64_t offset;          // address minus the symbol's address; 0 when unresolved
};

// Under _caller_table_mutex: points frames[i] at the entry of each address of the stack,
// made where missing (an entry that cannot be made names nothing).
void symbolise_stack(const call_stack* stack, const frame_info** frames);
// Starts the entries afresh (new tables); those made stay with the records that hold them.
void forget_frame_names();

// dladdr's answer for a native address, from an index of each object's exported symbols
// made when the object is first met (symbol_index.cpp); under _caller_table_mutex.
int symbol_index_dladdr(const void* address, Dl_info* info);
// Releases the indexes, for when objects have come or gone.
void symbol_index_forget();

// Totals of one call stack and caller type. stack, frames, type and owner never change
// once the record is in its table, and the record lives as long as its table: a shard may
// keep its address. The counters change only under _caller_table_mutex.
struct caller_record {
  call_stack* stack;          // own copy; with the type, the key in the caller table
  const frame_info** frames;  // one entry per address of stack
  uint32_t type;              // caller_type
  uint32_t owner;             // allocator types: the number its blocks name (kNoOwner: none)
  // Allocator types: bytes allocated. Unmatched types: unmatched frees or reallocs.
  uint64_t total_allocated;
  uint64_t total_freed;  // allocator types: bytes of this record's blocks freed since
  uint64_t number_of_allocations;
  uint64_t number_of_frees;
};

// The block tables (block_table.cpp), each its shard's thread's alone. Null when the record
// cannot be had.
block_table* block_table_create();
// Room for one more entry: false when the table would grow and cannot.
bool block_table_reserve(block_table* table);
// Enters a block; an entry already there for the address is replaced, and its owner and
// size handed back (displaced_owner is kNoOwner when there was none). False when there was
// no room and none could be made.
bool block_table_insert(block_table* table, const void* pointer, uint64_t size, uint32_t owner,
                        uint32_t* displaced_owner, uint64_t* displaced_size);
// Removes a block and hands back its size and owner; false when it is not there.
bool block_table_remove(block_table* table, const void* pointer, uint64_t* size, uint32_t* owner);
bool block_table_find(const block_table* table, const void* pointer, uint64_t* size,
                      uint32_t* owner);
// Brings the block's home slot towards the cache, for a lookup soon after.
void block_table_prefetch(const block_table* table, const void* pointer);

// The caller record of an owner number, or null.
caller_record* caller_of_owner(uint32_t owner);

// The caller table (caller_index.cpp): every caller record by type and stack. Lookups take
// no lock inside a processing batch (see caller_index.cpp) and hold _caller_table_mutex
// elsewhere, as the other calls do.
uint64_t caller_hash(const call_stack* stack, uint32_t type);
bool caller_matches(const caller_record* record, const call_stack* stack, uint32_t type);
// An empty table (an earlier one is forgotten); false when the memory cannot be had.
bool caller_index_create();
caller_record* caller_index_find(const call_stack* stack, uint32_t type);
// Room for one more record: false when the table would grow and cannot.
bool caller_index_reserve();
// Enters a complete record, after caller_index_reserve.
void caller_index_add(caller_record* record);
// How many records of the type the table holds.
uint64_t caller_index_count(uint32_t type);
// The records in no order: the next one from *cursor (0 to begin) on, or null at the end.
caller_record* caller_index_next(uint64_t* cursor);
// Forgets every record and releases the table.
void caller_index_clear();
// Releases the arrays the table has outgrown that no lookup can still be reading.
void caller_index_reclaim();

// The text "*Unknown*", shared by unresolved entries and never released; the library
// record of addresses that dladdr cannot place (never in _library_table).
extern char _unknown_string[];
extern library_record _unknown_library;

// Table orders: 1 when a orders after b, -1 before, 0 equal.
int32_t _pointer_compare_function(void* a, void* b);
int32_t _stack_compare_function(void* a, void* b);

// Caller holds _caller_table_mutex. Finds or creates the record; null when none can be made.
caller_record* _get_caller_record(call_stack* stack, uint32_t type);

// Set-up step 5: creates the allocation tables of every shard, the caller, library and JNI
// allocation tables. 0, or the cause (1, 2, 4, 8) after the cause's own message.
int32_t _build_tables();

#endif  // QUORBEL_EVENT_PROCESSING_TABLES_H
