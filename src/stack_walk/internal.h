// The stack walk's own parts, shared by its files (src/stack_walk):
//   capture.cpp     walk_stack and walk_stack_into, the captures the hooks make
//   unwinder.cpp    the choice of unwinder, and libunwind loaded and patched
//   tables.cpp      the walk from the objects' unwinding tables (tables.h)
//   records.cpp     call_stack records: each thread's reserve and their recycling
//   kept_walks.cpp  the walks each thread keeps for repeated captures
//
// Threads: every traced thread captures at once; what each keeps (its reserve, its kept
// walks, the slots of its last walk) is its own, and the rest is written once at set-up.
#ifndef QUORBEL_STACK_WALK_INTERNAL_H
#define QUORBEL_STACK_WALK_INTERNAL_H

#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quorbel.h"
#include "stack_walk/stack_walk.h"

using unwinder_function = int (*)(void** buffer, int size);

// backtrace until set-up selects libunwind. Relaxed loads suffice: the value is written
// before the hooks exist, and either function gives the same record.
extern std::atomic<unwinder_function> _unwinder;

// ---- libunwind's stepping (unwinder.cpp) ------------------------------------------------

// libunwind's stepping interface, for the walks of the capture cache below (null when this
// libunwind lacks it). The cursor and context are opaque here: x86-64 libunwind's context is
// the C library's ucontext_t and its cursor 127 words; its register numbers for the frame
// pointer, the stack pointer and the instruction pointer are 6, 7 and 16. Where a frame's
// instruction pointer was read from (the stack slot of its return address) is its save
// location: a type, 1 for memory, then the address; the rest is room for what a libunwind
// adds after them.
struct save_location {
  int type;
  uintptr_t address;
  uintptr_t room[6];
};
constexpr int kSavedInMemory = 1;
struct step_interface {
  int (*get_context)(ucontext_t*);
  int (*init_local)(void* cursor, ucontext_t* context);
  int (*step)(void* cursor);
  int (*get_reg)(void* cursor, int regnum, uintptr_t* value);
  int (*get_save_loc)(void* cursor, int regnum, save_location* location);
};
constexpr int kStepCursorWords = 128;
constexpr int kRegisterSp = 7;
constexpr int kRegisterIp = 16;
constexpr int kRegisterFp = 6;
extern step_interface _stepping;

// The stack slots of the calling thread's last capture, when the tables walked it: where
// each address given lies (count 0 otherwise). A kept walk learns them from here.
constexpr int kKnownSlots = 12;  // the longest kept walk
struct known_slots {
  int count;
  uintptr_t slots[kKnownSlots];
};
extern __attribute__((tls_model("initial-exec"))) constinit thread_local known_slots _known_slots;

// ---- Records (records.cpp) ---------------------------------------------------------------

// A record and its addresses share one block of the private heap, the addresses right
// after the record: one heap call per capture instead of two, and the heap lock is the one
// lock every traced thread of the process contends for. Records that arrive from outside
// with an array of their own are still released whole (stack_blocks).
inline void** _inline_addresses(call_stack* record) {
  return reinterpret_cast<void**>(record + 1);
}

inline call_stack* _as_record(void* block, uint32_t count) {
  auto* record = static_cast<call_stack*>(block);
  record->count = count;
  record->addresses = _inline_addresses(record);
  return record;
}

// A record of the heap for count addresses; null when the heap has none.
call_stack* _new_record(uint32_t count);

struct walk_set;

// A record block while nobody holds it: its first word links it to the next.
struct spare_record {
  spare_record* next;
};

// What one traced thread keeps at hand (see records.cpp).
constexpr uint32_t kReserveBlocks = 16;

struct record_reserve {
  spare_record* spares;  // recycled blocks
  uint32_t count;        // fresh blocks in blocks[]
  void* blocks[kReserveBlocks];
  walk_set* walks;  // the thread's kept walks; null until its first repeated capture
};

// The calling thread's reserve (null until made); a reserve for the calling thread, made on
// first use, or null (none in use, the thread ending, or no memory).
extern __attribute__((tls_model("initial-exec"))) thread_local record_reserve* _reserve;
record_reserve* _thread_reserve();
// Addresses per reserved block; 0 while no reserve is in use. Set once before any thread
// is traced.
extern std::atomic<uint32_t> _reserve_depth;
// A record for count addresses from this thread's reserve, or null (no reserve in use,
// count too large, or no memory), in which case the caller asks the heap itself.
call_stack* _reserved_record(uint32_t count);

// ---- Kept walks (kept_walks.cpp) --------------------------------------------------------

// A thread that allocates in a loop captures the same stack again and again, and walking
// it is most of what tracing costs such a thread. Each thread keeps the last walks it made
// by where the capture was called from and the capture's frame address. A walk found there
// is the thread's stack again when every return address it holds is still in the stack
// slot it was read from: unwinding follows only the code's addresses and the stack pointer,
// so the same frames, at the same places, give the same walk. A mismatch walks as before.
// The slots are checked innermost first, so each one read belongs to a frame that the
// checks before it found live: the stack there is mapped. (The stack bounds are not asked
// for: the C library answers under a lock of the thread's, which it may be holding while it
// allocates.) A walk is kept only once it is met again among the last walks its set missed
// (the second time its slots come from the tables' walk that gave it, or else it is
// stepped frame by frame to learn them), so that stacks met once cost one look; walks
// through a signal frame, whose return address is not where a call leaves it, are never
// kept.

constexpr uint32_t kWalkSets = 4;    // per thread
constexpr uint32_t kWalkWays = 8;    // walks per set
constexpr uint32_t kCandidates = 8;  // walks met once, per set
constexpr int kCachedFrames = 12;    // longer walks are not kept
static_assert(kCachedFrames == kKnownSlots, "the tables' slots cover every kept walk");
// The farthest a kept slot lies from the capture's frame: a sanity bound on what a walk
// may have read, far beyond any real stack of kCachedFrames frames.
constexpr uintptr_t kMaxWalkSpan = uintptr_t{1} << 20;
// Walks a set may still step frame by frame (those the tables gave cost nothing more to
// keep, and are not counted); it earns one more every kMissesPerBuild walks
// it finds nothing for, up to the first allowance: stacks that come back only once or twice
// (a JVM's start-up) cost a bounded share of slow walks, and a set stays open to the
// stacks of the program's later work.
constexpr int32_t kBuildAllowance = 32;
constexpr uint32_t kMissesPerBuild = 256;

struct walk_key {
  uintptr_t ip;  // the return address of the capture
  uintptr_t sp;  // the capture's frame address
  int wanted;    // the addresses asked for
  bool operator==(const walk_key&) const = default;
};

struct cached_walk {
  walk_key key;
  int got;        // the addresses given; 0: no walk here
  uint32_t used;  // the set's clock when it was last given
  void* addresses[kCachedFrames];
  uintptr_t slots[kCachedFrames];  // where addresses[i] lies, for i >= 2
};

// Several walks may share a key: callers at one depth of one function (the allocations of
// a library's set-up, say) reach the capture with the same frame address, and differ only
// further out, and take turns. The walks met once lately are candidates (a hash of the key
// and the addresses); one met again is kept in place of the walk used least lately.
struct walk_set {
  cached_walk ways[kWalkWays];
  uint64_t candidates[kCandidates];
  uint32_t next_candidate;
  uint32_t clock;
  uint32_t misses;
  int32_t allowance;
};

inline walk_set* _walk_set(record_reserve* reserve, const walk_key& key) {
  const uint64_t mixed = (key.ip ^ (key.sp >> 4)) * 0x9E3779B97F4A7C15ull;
  return &reserve->walks[mixed >> 62];
}
static_assert(kWalkSets == 4, "_walk_set takes two bits of the hash");

inline bool _still_true(const cached_walk& walk) {
  for (int i = 2; i < walk.got; ++i) {
    if (*reinterpret_cast<const uintptr_t*>(walk.slots[i]) !=
        reinterpret_cast<uintptr_t>(walk.addresses[i])) {
      return false;
    }
  }
  return true;
}

// A walk held for this key that is still true of the stack; null when there is none.
inline const cached_walk* _cached_walk(record_reserve* reserve, const walk_key& key) {
  if (reserve == nullptr || reserve->walks == nullptr) return nullptr;
  walk_set* set = _walk_set(reserve, key);
  for (cached_walk& walk : set->ways) {
    if (walk.got == 0 || !(walk.key == key) || !_still_true(walk)) continue;
    walk.used = ++set->clock;
    return &walk;
  }
  return nullptr;
}

// After a walk that found nothing kept: notes the walk, and keeps it when it was met lately
// in its set.
void _note_walk(record_reserve* reserve, const walk_key& key, void* const* buffer, int got);

#endif  // QUORBEL_STACK_WALK_INTERNAL_H
