// The event processing thread and its tables. The thread takes events from the ring in
// batches, handles them one at a time, and keeps, per call stack and caller type, a caller record
// with the bytes and counts allocated and freed, an allocation record per live block (so that a
// free is credited to the allocating stack), and a library record per loaded object met in a stack.
// Each new stack is symbolised once, when its caller record is made.
//
// Threads: only the event processing thread runs this file's code (tests call it directly
// on theirs). Locks: _caller_table_mutex around every caller-table lookup or creation and
// every counter update, which also covers the library table; the two allocation tables
// belong to this thread and take no lock. _event_mutex is taken only inside _take_events.
// This thread never produces events: its records come from the private heap, and what the
// C library allocates for it (dladdr) passes the hooks untraced.
#include <dlfcn.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "aht_avl.h"
#include "diagnostics.h"
#include "event_processing/event_processing.h"
#include "java_frames/java_frames.h"
#include "memory_operations/agent_only.h"

void* (*_pipeline_allocate)(size_t) = dlmalloc;
void (*_pipeline_release)(void*) = dlfree;

void set_event_processing_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*)) {
  release_pooled_records();  // pooled records go back where they came from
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
static constexpr int kFramesMallocFailedLine = 666;
static constexpr int kCallerInsertFailedLine = 678;
static constexpr int kUnmatchedCallerTypeLine = 694;
static constexpr int kUnknownCopyFailedLine = 535;
static constexpr int kLibraryMallocFailedLine = 555;
static constexpr int kLibraryNameFailedLine = 565;
static constexpr int kLibraryInsertFailedLine = 575;
static constexpr int kSymbolCopyFailedLine = 595;

// The library record for an object, made and entered into _library_table when first met.
static library_record* _get_library(const Dl_info& info) {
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
  library->name = local_strdup(info.dli_fname);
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

static void _release_symbols(frame_info* frames, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (frames[i].symbol != _unknown_string) _pipeline_release(frames[i].symbol);
    frames[i].symbol = _unknown_string;
  }
}

// A symbol copy failed part-way: the copies made so far are released and every entry
// names the shared "*Unknown*", which is never released; entries not yet reached are
// unresolved. The record stays usable, so the event is not lost.
static void _give_up_symbols(frame_info* frames, uint32_t count, uint32_t reached) {
  _release_symbols(frames, count);
  for (uint32_t i = reached; i < count; i++) {
    frames[i].library = &_unknown_library;
    frames[i].offset = 0;
  }
}

// Fills frames from the stack's addresses. After a failed copy of a symbol name every entry
// is still safe to print (see _give_up_symbols).
static void _symbolise(const call_stack* stack, frame_info* frames) {
  for (uint32_t i = 0; i < stack->count; i++) {
    void* address = stack->addresses[i];
    Dl_info info;
    frame_info* frame = &frames[i];
    if (java_frame_word(address)) {  // a Java frame or label of a JVM's key
      java_frames_symbolise(address, frame);
      if (frame->symbol == nullptr) {
        report_fixed_error("Malloc failed", kEventProcessingFile, kSymbolCopyFailedLine);
        _give_up_symbols(frames, stack->count, i + 1);
        return;
      }
      continue;
    }
    if (dladdr(address, &info) == 0) {
      frame->library = &_unknown_library;
      frame->offset = 0;
      frame->symbol = local_strdup(_unknown_string);
      if (frame->symbol == nullptr) {
        report_fixed_error("Malloc failed", kEventProcessingFile, kUnknownCopyFailedLine);
        _give_up_symbols(frames, stack->count, i);
        return;
      }
      continue;
    }
    frame->library = _get_library(info);
    frame->offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    frame->symbol = local_strdup(info.dli_sname != nullptr ? info.dli_sname : _unknown_string);
    if (frame->symbol == nullptr) {
      report_fixed_error("Malloc failed", kEventProcessingFile, kSymbolCopyFailedLine);
      _give_up_symbols(frames, stack->count, i + 1);
      return;
    }
  }
}

static caller_record* _create_caller_record(call_stack* stack, uint32_t type) {
  caller_record* record = static_cast<caller_record*>(_allocate_zeroed(sizeof(caller_record)));
  if (record == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kCallerMallocFailedLine);
    return nullptr;
  }
  record->stack = clone_stack(stack);
  if (record->stack == nullptr) {  // clone_stack has said why
    _pipeline_release(record);
    return nullptr;
  }
  record->type = type;
  uint32_t count = record->stack->count;
  record->frames =
      static_cast<frame_info*>(_allocate_zeroed((count == 0 ? 1 : count) * sizeof(frame_info)));
  if (record->frames == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kFramesMallocFailedLine);
    free_stack(record->stack);
    _pipeline_release(record);
    return nullptr;
  }
  _symbolise(record->stack, record->frames);
  if (aht_avl_insert(_caller_table[type], record->stack, record) != 0) {
    report_fixed_error("Couldn't insert caller into table", kEventProcessingFile,
                       kCallerInsertFailedLine);
    _release_symbols(record->frames, count);
    _pipeline_release(record->frames);
    free_stack(record->stack);
    _pipeline_release(record);
    return nullptr;
  }
  return record;
}

caller_record* _get_caller_record(call_stack* stack, uint32_t type) {
  void* found = nullptr;
  if (aht_avl_search(_caller_table[type], stack, &found) != 0) {
    return _create_caller_record(stack, type);
  }
  caller_record* record = static_cast<caller_record*>(found);
  if (record->type != type) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unmatched caller type. Requested was %d, actual was %d File: "
                 "%s, Line %d\n",
                 static_cast<int>(type), static_cast<int>(record->type), kEventProcessingFile,
                 kUnmatchedCallerTypeLine);
    abort();
  }
  return record;
}

// ---- Allocations and frees ------------------------------------------------------------

static constexpr int kAllocationMallocFailedLine = 737;
static constexpr int kExpectedAllocatorLine = 753;
static constexpr int kAllocationInsertFailedLine = 775;

void _record_allocation(void* pointer, uint64_t size, call_stack* stack, int is_jni) {
  aht_avl_tree* table = is_jni ? _jni_allocation_table : _allocation_table;
  uint32_t type = is_jni ? JNI_ALLOCATOR : ALLOCATOR;
  allocation_record* allocation = static_cast<allocation_record*>(take_allocation_record());
  if (allocation == nullptr) {
    report_fixed_error("Malloc failed", kEventProcessingFile, kAllocationMallocFailedLine);
    return;
  }
  allocation->pointer = pointer;
  allocation->size = size;
  stack = java_frames_key(stack);  // before the lock: naming may ask the JVM

  pthread_mutex_lock(&_caller_table_mutex);
  caller_record* owner = _get_caller_record(stack, type);
  if (owner == nullptr) {
    pthread_mutex_unlock(&_caller_table_mutex);
    give_back_allocation_record(allocation);
    return;
  }
  if (owner->type != type) {
    std::fprintf(stderr, "QUORBEL ERROR: Expected an allocator, got a %d File: %s, Line %d\n",
                 static_cast<int>(owner->type), kEventProcessingFile, kExpectedAllocatorLine);
    abort();
  }
  owner->total_allocated += size;
  owner->number_of_allocations++;
  pthread_mutex_unlock(&_caller_table_mutex);

  allocation->owner = owner;
  // An address still in the table is a block whose free was never seen (its event was
  // dropped): the new allocation takes the old record's place, and the old owner keeps it
  // counted as allocated and never freed. The displaced record is released.
  void* displaced = nullptr;
  if (aht_avl_insert_replacing(table, pointer, allocation, &displaced) != 0) {
    report_fixed_error("Couldn't insert into allocation table", kEventProcessingFile,
                       kAllocationInsertFailedLine);
    give_back_allocation_record(allocation);
    return;
  }
  if (displaced != nullptr) give_back_allocation_record(displaced);
}

static void _record_unmatched(call_stack* stack, int is_realloc, int is_jni) {
  if (was_triggered_late()) return;  // blocks from before tracing began are freed untracked
  uint32_t type = is_realloc ? (is_jni ? UNMATCHED_JNI_REALLOCER : UNMATCHED_REALLOCER)
                             : (is_jni ? UNMATCHED_JNI_FREER : UNMATCHED_FREER);
  stack = java_frames_key(stack);  // before the lock: naming may ask the JVM
  pthread_mutex_lock(&_caller_table_mutex);
  caller_record* record = _get_caller_record(stack, type);
  if (record != nullptr) {
    if (is_realloc) std::fputs("Unmatched realloc processed\n", stderr);
    record->total_allocated++;
  }
  pthread_mutex_unlock(&_caller_table_mutex);
}

void _record_free(void* pointer, call_stack* stack, int is_realloc, int is_jni) {
  if (pointer == nullptr) return;
  aht_avl_tree* table = is_jni ? _jni_allocation_table : _allocation_table;
  void* found = nullptr;
  if (aht_avl_delete(table, pointer, &found) != 0) {
    _record_unmatched(stack, is_realloc, is_jni);
    return;
  }
  allocation_record* allocation = static_cast<allocation_record*>(found);
  caller_record* owner = allocation->owner;
  if (owner->type != (is_jni ? JNI_ALLOCATOR : ALLOCATOR)) abort();
  pthread_mutex_lock(&_caller_table_mutex);
  owner->total_freed += allocation->size;
  owner->number_of_frees++;
  pthread_mutex_unlock(&_caller_table_mutex);
  give_back_allocation_record(allocation);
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
      stack = event->realloc_body.stack;
      _record_free(event->realloc_body.old_pointer, stack, 1, 0);
      _record_allocation(event->realloc_body.new_pointer, event->realloc_body.size, stack, 0);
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
  release_stack_later(stack);
}

// Events between two looks for newly loaded objects (a power of two).
constexpr uint32_t kRefreshEvents = 1024;
// Events taken under one hold of the ring's mutex. Taking them one by one would have the
// mutex's cache line cross between this thread and the producers on every event.
constexpr int kTakeBatch = 64;
// While traffic is dense (a take of kDenseTake events or more), the thread naps whenever
// it has drained the ring, so that the next take finds many events. Taking them as fast
// as they come would have it take one or two at a time, and the ring's mutex and slots
// would then cross between this thread and the producers on every event; a waiting
// consumer would cost every producer a wake-up call into the kernel. Sparse traffic is
// waited for, so that an idle process does not wake this thread. A nap lets a few
// thousand events gather at most, far fewer than the ring holds by default.
constexpr int kDenseTake = 16;
constexpr long kNapNanoseconds = 50000;

// Before any pause: blocks set aside go back, and the thread leaves the JVM.
static void _before_pause() {
  release_set_aside_blocks();
  java_frames_pause();
}

static void _nap() {
  struct timespec nap = {0, kNapNanoseconds};
  nanosleep(&nap, nullptr);
}

void* _event_processing_run(void* /*argument*/) {
  // Before anything here can allocate, so that the hooks know this thread at once.
  _event_processing_thread.store(pthread_self());
  use_processing_memory_for_tables();
  memory_event batch[kTakeBatch];
  uint32_t handled = 0;
  bool dense = false;
  for (;;) {
    int taken = _take_events(batch, kTakeBatch, false);
    if (taken == 0) {
      _before_pause();  // so an idle process holds nothing
      if (dense) {
        dense = false;
        _nap();
        continue;
      }
      taken = _take_events(batch, kTakeBatch, true);
    }
    if (taken >= kDenseTake) dense = true;
    for (int i = 0; i < taken; ++i) {
      _process_event(&batch[i]);
      // Objects the C library loaded by itself, in agent-only mode; cheap, but not per event.
      if ((++handled & (kRefreshEvents - 1)) == 0) agent_only_refresh();
    }
    if (dense && taken < kTakeBatch) {  // the ring is drained
      _before_pause();
      _nap();
    }
  }
  return nullptr;
}
