// Call-stack capture (src/stack_walk): walk_stack records the calling thread's return
// addresses into a call_stack record; clone_stack and free_stack copy and release records.
//
// Threads: walk_stack runs on every traced thread at once and touches nothing shared but
// the private heap (which locks itself), the unwinder pointer, which set-up writes once
// before any thread is traced, and the rule table of the walk from the unwinding tables
// (stack_walk_tables.cpp, atomics only). clone_stack and free_stack touch only the record they are
// given, which has exactly one holder. No lock of the agent is taken here.
#include "stack_walk/stack_walk.h"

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
#include "stack_walk/tables.h"

namespace {

using unwinder_function = int (*)(void** buffer, int size);

// backtrace until set-up selects libunwind. Relaxed loads suffice: the value is written
// before the hooks exist, and either function gives the same record.
std::atomic<unwinder_function> _unwinder{&backtrace};

// walk_stack's own bound on depth + skip, whatever it is given: the capture buffer lives
// on the calling thread's stack. Set-up keeps depth within kMaxStackDepth and the callers
// skip 4, so this only matters for callers outside that contract.
constexpr int64_t kMaxCapture = kMaxStackDepth + 64;

constexpr int kWalkRecordFailedLine = 50;
constexpr int kCloneRecordFailedLine = 93;
constexpr int kUnknownUnwinderLine = 140;
constexpr int kLibunwindMissingLine = 152;

// The local unwinder library under the names Debian and other distributions give it, and
// the entry point under its plain and its architecture-prefixed name.
constexpr const char* kLibunwindNames[] = {"libunwind.so.8", "libunwind-x86_64.so.8"};
constexpr const char* kBacktraceSymbols[] = {"unw_backtrace", "_ULx86_64_backtrace"};

// libunwind blocks every signal around each look for an address it has not met yet (its
// walk over the loaded objects), and restores the mask after: two system calls each time.
// A JVM's start-up meets thousands of new addresses, and paid milliseconds in them. Inside
// a capture of ours the mask buys nothing: a handler that allocates meanwhile finds
// stack_walk_busy set and captures nothing, so it never enters libunwind through us; the
// loader's lock taken inside is recursive; and a signal may arrive anywhere else in the
// capture anyway. Any other call (another user of the same libunwind) goes through.
int _capture_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  if (stack_walk_busy != 0) return 0;
  return sigprocmask(how, set, old);
}

void _skip_signal_masks(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  got_patch_symbol(map->l_addr, "sigprocmask", reinterpret_cast<void*>(&_capture_sigprocmask));
}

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
step_interface _stepping = {nullptr, nullptr, nullptr, nullptr, nullptr};

void _load_stepping(void* handle) {
  step_interface found = {
      reinterpret_cast<int (*)(ucontext_t*)>(dlsym(handle, "_Ux86_64_getcontext")),
      reinterpret_cast<int (*)(void*, ucontext_t*)>(dlsym(handle, "_ULx86_64_init_local")),
      reinterpret_cast<int (*)(void*)>(dlsym(handle, "_ULx86_64_step")),
      reinterpret_cast<int (*)(void*, int, uintptr_t*)>(dlsym(handle, "_ULx86_64_get_reg")),
      reinterpret_cast<int (*)(void*, int, save_location*)>(
          dlsym(handle, "_ULx86_64_get_save_loc"))};
  if (found.get_context != nullptr && found.init_local != nullptr && found.step != nullptr &&
      found.get_reg != nullptr && found.get_save_loc != nullptr) {
    _stepping = found;
  }
}

// libunwind's entry point, once loaded.
unwinder_function _libunwind_backtrace = nullptr;

// The stack slots of the calling thread's last capture, when the tables walked it: where
// each address given lies (count 0 otherwise). A kept walk learns them from here.
constexpr int kKnownSlots = 12;  // the longest kept walk
struct known_slots {
  int count;
  uintptr_t slots[kKnownSlots];
};
__attribute__((tls_model("initial-exec"))) constinit thread_local known_slots _known_slots = {};

// The unwinder when libunwind is chosen: the unwinding tables first (see
// stack_walk_tables.h), libunwind for the stacks they leave to it. Both walk from here, and
// this frame's own return address is dropped: the first address given is the return into
// the caller, as with a direct call of either.
__attribute__((noinline)) int _tables_then_libunwind(void** buffer, int n) {
  if (n <= 0) return 0;
  void** all = static_cast<void**>(__builtin_alloca((n + 1) * sizeof(void*)));
  auto* slots = static_cast<uintptr_t*>(__builtin_alloca((n + 1) * sizeof(uintptr_t)));
  int got = stack_walk_from_tables(all, n + 1, slots);
  _known_slots.count = 0;
  if (got < 0) {
    got = _libunwind_backtrace(all, n + 1);
  } else {
    _known_slots.count = got - 1 < kKnownSlots ? got - 1 : kKnownSlots;
    for (int i = 0; i < _known_slots.count; ++i) _known_slots.slots[i] = slots[i + 1];
  }
  for (int i = 1; i < got; ++i) buffer[i - 1] = all[i];
  return got > 1 ? got - 1 : 0;
}

unwinder_function _load_libunwind() {
  for (const char* library : kLibunwindNames) {
    // RTLD_LOCAL: the library also defines backtrace and _Unwind_Backtrace, which must not
    // replace the C library's for the rest of the process.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    for (const char* symbol : kBacktraceSymbols) {
      void* entry = dlsym(handle, symbol);
      if (entry == nullptr) continue;
      _skip_signal_masks(handle);
      _load_stepping(handle);
      return reinterpret_cast<unwinder_function>(entry);
    }
    dlclose(handle);
  }
  return nullptr;
}

// A record and its addresses share one block of the private heap, the addresses right
// after the record: one heap call per capture instead of two, and the heap lock is the one
// lock every traced thread of the process contends for. Records that arrive from outside
// with an array of their own are still released whole (stack_blocks).
void** _inline_addresses(call_stack* record) {
  return reinterpret_cast<void**>(record + 1);
}

call_stack* _as_record(void* block, uint32_t count) {
  auto* record = static_cast<call_stack*>(block);
  record->count = count;
  record->addresses = _inline_addresses(record);
  return record;
}

call_stack* _new_record(uint32_t count) {
  void* block = dlmalloc(sizeof(call_stack) + count * sizeof(void*));
  return block != nullptr ? _as_record(block, count) : nullptr;
}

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

constexpr uint32_t kReserveBlocks = 16;
// Beyond this depth reserved blocks would hold far more than most captures use.
constexpr int32_t kMaxReservedDepth = 64;
// Records per published chain.
constexpr uint32_t kChainLength = 64;

// A record block while nobody holds it: its first word links it to the next.
struct spare_record {
  spare_record* next;
};

struct walk_set;

struct record_reserve {
  spare_record* spares;  // recycled blocks
  uint32_t count;        // fresh blocks in blocks[]
  void* blocks[kReserveBlocks];
  walk_set* walks;  // the thread's kept walks; null until its first repeated capture
};

__attribute__((tls_model("initial-exec"))) thread_local record_reserve* _reserve = nullptr;
// Addresses per reserved block; 0 while no reserve is in use. Set once before any thread
// is traced.
std::atomic<uint32_t> _reserve_depth{0};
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
void* _reserved_block(record_reserve* reserve, uint32_t depth) {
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

// ---- Repeated captures ----------------------------------------------------------------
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

walk_set* _walk_set(record_reserve* reserve, const walk_key& key) {
  const uint64_t mixed = (key.ip ^ (key.sp >> 4)) * 0x9E3779B97F4A7C15ull;
  return &reserve->walks[mixed >> 62];
}
static_assert(kWalkSets == 4, "_walk_set takes two bits of the hash");

bool _still_true(const cached_walk& walk) {
  for (int i = 2; i < walk.got; ++i) {
    if (*reinterpret_cast<const uintptr_t*>(walk.slots[i]) !=
        reinterpret_cast<uintptr_t>(walk.addresses[i])) {
      return false;
    }
  }
  return true;
}

// A walk held for this key that is still true of the stack; null when there is none.
const cached_walk* _cached_walk(record_reserve* reserve, const walk_key& key) {
  if (reserve == nullptr || reserve->walks == nullptr) return nullptr;
  walk_set* set = _walk_set(reserve, key);
  for (cached_walk& walk : set->ways) {
    if (walk.got == 0 || !(walk.key == key) || !_still_true(walk)) continue;
    walk.used = ++set->clock;
    return &walk;
  }
  return nullptr;
}

// The slot that holds the return address of the frame just stepped to: the place the step
// read it from, which is therefore mapped. It must be where a call leaves it, just below
// the frame's stack pointer, or (code without unwinding tables, such as a JVM's compiled
// code, followed by its frame pointers) just above the frame pointer of the frame stepped
// from; any other place (a signal frame's saved context) gives 0: such a walk is not kept.
uintptr_t _return_slot(void* cursor, uintptr_t ip, uintptr_t sp, uintptr_t frame) {
  save_location location;
  if (_stepping.get_save_loc(cursor, kRegisterIp, &location) != 0 ||
      location.type != kSavedInMemory) {
    return 0;
  }
  const uintptr_t slot = location.address;
  if (slot != sp - sizeof(uintptr_t) && slot != frame + sizeof(uintptr_t)) return 0;
  return *reinterpret_cast<const uintptr_t*>(slot) == ip ? slot : 0;
}

// Steps the stack from here, and keeps buffer (what the unwinder gave for the capture at
// ip and sp) with the slot of each address, when the steps agree with it. The steps begin
// in the agent's own frames; the capture's caller is the first to return to buffer[1], and
// its stack pointer is just past the capture's frame.
__attribute__((noinline)) bool _keep_walk(cached_walk* walk, void* const* buffer, int got) {
  constexpr int kOwnFrames = 8;  // at most, before the capture's caller
  alignas(16) uintptr_t cursor[kStepCursorWords];
  ucontext_t context;
  if (_stepping.get_context(&context) != 0 || _stepping.init_local(cursor, &context) != 0) {
    return false;
  }
  uintptr_t ip = 0, sp = 0;
  for (int own = 0;; ++own) {
    if (own == kOwnFrames || _stepping.step(cursor) <= 0 ||
        _stepping.get_reg(cursor, kRegisterIp, &ip) != 0 ||
        _stepping.get_reg(cursor, kRegisterSp, &sp) != 0) {
      return false;
    }
    if (ip == reinterpret_cast<uintptr_t>(buffer[1])) break;
  }
  // Just past the capture's frame pointer and return address.
  if (sp != walk->key.sp + 2 * sizeof(uintptr_t)) return false;
  // Each slot lies above the one before and within reach of the capture's frame.
  uintptr_t lowest = sp;
  for (int i = 2; i < got; ++i) {
    uintptr_t frame = 0;  // the frame pointer of the frame stepped from
    if (_stepping.get_reg(cursor, kRegisterFp, &frame) != 0 || _stepping.step(cursor) <= 0 ||
        _stepping.get_reg(cursor, kRegisterIp, &ip) != 0 ||
        _stepping.get_reg(cursor, kRegisterSp, &sp) != 0 ||
        ip != reinterpret_cast<uintptr_t>(buffer[i])) {
      return false;
    }
    const uintptr_t slot = _return_slot(cursor, ip, sp, frame);
    if (slot == 0 || slot < lowest || slot - walk->key.sp > kMaxWalkSpan) return false;
    walk->slots[i] = slot;
    lowest = slot + sizeof(uintptr_t);
  }
  for (int i = 0; i < got; ++i) walk->addresses[i] = buffer[i];
  walk->got = got;
  return true;
}

// Keeps buffer with the slots the tables' walk of this capture read it from, when they
// agree with it: the capture's caller returns from just past its frame, and each slot lies
// above the one before and within reach.
bool _keep_known_walk(cached_walk* walk, void* const* buffer, int got) {
  const uintptr_t* slots = _known_slots.slots;
  if (_known_slots.count < got || slots[1] != walk->key.sp + sizeof(uintptr_t)) return false;
  for (int i = 2; i < got; ++i) {
    if (slots[i] <= slots[i - 1] || slots[i] - walk->key.sp > kMaxWalkSpan) return false;
    walk->slots[i] = slots[i];
  }
  for (int i = 0; i < got; ++i) walk->addresses[i] = buffer[i];
  walk->got = got;
  return true;
}

uint64_t _walk_hash(const walk_key& key, void* const* buffer, int got) {
  uint64_t hash =
      (key.ip ^ (key.sp << 1) ^ static_cast<uint64_t>(key.wanted) << 56) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < got; ++i) {
    hash = (hash ^ reinterpret_cast<uintptr_t>(buffer[i])) * 0x100000001B3ull;
  }
  return hash;
}

// After a walk that found nothing kept: notes the walk, and keeps it when it was met lately
// in its set.
void _note_walk(record_reserve* reserve, const walk_key& key, void* const* buffer, int got) {
  if (reserve == nullptr || got < 2 || got > kCachedFrames) return;
  const bool known = _known_slots.count >= got;  // the slots need no stepping
  if (!known && _stepping.step == nullptr) return;
  if (reserve->walks == nullptr) {
    reserve->walks = static_cast<walk_set*>(dlcalloc(kWalkSets, sizeof(walk_set)));
    if (reserve->walks == nullptr) return;
    for (uint32_t i = 0; i < kWalkSets; ++i) reserve->walks[i].allowance = kBuildAllowance;
  }
  walk_set* set = _walk_set(reserve, key);
  if (++set->misses % kMissesPerBuild == 0 && set->allowance < kBuildAllowance) ++set->allowance;
  const uint64_t hash = _walk_hash(key, buffer, got) | 1;  // 0 marks an empty candidate
  uint32_t met = kCandidates;
  for (uint32_t i = 0; i < kCandidates; ++i) {
    if (set->candidates[i] == hash) met = i;
  }
  if (met == kCandidates) {
    set->candidates[set->next_candidate++ % kCandidates] = hash;
    return;
  }
  set->candidates[met] = 0;
  if (!known) {
    if (set->allowance <= 0) return;
    --set->allowance;
  }
  cached_walk* walk = &set->ways[0];
  for (cached_walk& way : set->ways) {
    if (way.got == 0 || way.used < walk->used) walk = &way;
    if (way.got == 0) break;
  }
  walk->got = 0;
  walk->key = key;
  if (known ? _keep_known_walk(walk, buffer, got) : _keep_walk(walk, buffer, got)) {
    walk->used = ++set->clock;
  }
}

// The capture itself: the thread's kept walk for this place, else the unwinder. Inlined,
// so that the unwinder's first address is the return into the capture function.
__attribute__((always_inline)) inline int _capture(void** buffer, int n, uintptr_t ip,
                                                   uintptr_t sp) {
  if (n <= 0) return 0;
  unwinder_function unwinder = _unwinder.load(std::memory_order_relaxed);
  // Kept walks live with the thread's record reserve, when reserves are in use.
  record_reserve* reserve =
      unwinder == &backtrace || _reserve_depth.load(std::memory_order_relaxed) == 0
          ? nullptr
          : _thread_reserve();
  const walk_key key = {ip, sp, n};
  if (const cached_walk* walk = _cached_walk(reserve, key)) {
    for (int i = 0; i < walk->got; ++i) buffer[i] = walk->addresses[i];
    return walk->got;
  }
  const int got = unwinder(buffer, n);
  _note_walk(reserve, key, buffer, got);
  return got;
}

}  // namespace

// An unwinder may allocate with malloc while it captures: libunwind on each thread's first
// capture (the block of its thread-local variables), backtrace on its first call in the
// process (it loads its unwinder). Such a malloc comes back through the hooks: it must not
// capture again, or the thread recurses until its stack is gone, and its block is the
// agent's, however the capture was reached (a hook or a JNI report).
__attribute__((tls_model("initial-exec"))) constinit thread_local int stack_walk_busy = 0;

int select_unwinder(const char* value) {
  if (value == nullptr || strcasecmp(value, "backtrace") == 0) {
    _unwinder.store(&backtrace, std::memory_order_relaxed);
    return 0;
  }
  if (strcasecmp(value, "libunwind") != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unknown unwinder %s. Use backtrace or libunwind File: %s, "
                 "Line %d\n",
                 value, kStackWalkFile, kUnknownUnwinderLine);
    return 1;
  }
  unwinder_function loaded = _load_libunwind();
  if (loaded == nullptr) {
    report_fixed_error("Couldn't load libunwind, stack capture stays with backtrace",
                       kStackWalkFile, kLibunwindMissingLine);
    return 0;
  }
  // One capture now, so that the unwinder's first-use set-up does not happen inside a hook.
  void* warm_up[1];
  loaded(warm_up, 1);
  prepare_stack_walk_from_tables();
  _libunwind_backtrace = loaded;
  _unwinder.store(&_tables_then_libunwind, std::memory_order_relaxed);
  std::fputs("Stack capture uses libunwind\n", stderr);
  return 0;
}

// Not inlined, so that the first captured address is always the return into this function,
// whichever unwinder fills the buffer.
__attribute__((noinline)) call_stack* walk_stack(int32_t depth, int32_t skip) {
  int64_t wanted = static_cast<int64_t>(depth) + skip;
  if (wanted < 0) wanted = 0;
  if (wanted > kMaxCapture) wanted = kMaxCapture;
  const int n = static_cast<int>(wanted);

  // An allocation made by the unwinder itself: no record, so the caller posts no event.
  if (stack_walk_busy != 0) return nullptr;
  void** buffer = static_cast<void**>(__builtin_alloca((n > 0 ? n : 1) * sizeof(void*)));
  stack_walk_busy = 1;
  const int got = _capture(buffer, n, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  stack_walk_busy = 0;

  // Unsigned, as a negative skip must leave nothing rather than read before the buffer.
  const uint32_t count = static_cast<uint32_t>(got) > static_cast<uint32_t>(skip)
                             ? static_cast<uint32_t>(got) - static_cast<uint32_t>(skip)
                             : 0;
  call_stack* record = _reserved_record(count);
  if (record == nullptr) record = _new_record(count);
  if (record == nullptr) {
    report_fixed_error("Malloc failed (out of native memory)", kStackWalkFile,
                       kWalkRecordFailedLine);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) record->addresses[i] = buffer[skip + i];
  if (count == 0) record->addresses = nullptr;
  return record;
}

// Not inlined, for the same reason as walk_stack, whose frame structure it shares.
__attribute__((noinline)) call_stack* walk_stack_into(int32_t depth, int32_t skip, call_stack* out,
                                                      void** storage) {
  if (depth > static_cast<int32_t>(kInlineFrames)) depth = kInlineFrames;
  int64_t wanted = static_cast<int64_t>(depth) + skip;
  if (wanted < 0) wanted = 0;
  const int n = static_cast<int>(wanted);
  if (stack_walk_busy != 0) return nullptr;
  void** buffer = static_cast<void**>(__builtin_alloca((n > 0 ? n : 1) * sizeof(void*)));
  stack_walk_busy = 1;
  const int got = _capture(buffer, n, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  stack_walk_busy = 0;
  const uint32_t count = static_cast<uint32_t>(got) > static_cast<uint32_t>(skip)
                             ? static_cast<uint32_t>(got) - static_cast<uint32_t>(skip)
                             : 0;
  for (uint32_t i = 0; i < count; ++i) storage[i] = buffer[skip + i];
  out->count = count;
  out->addresses = count != 0 ? storage : nullptr;
  return out;
}

uint32_t stack_walk_kept_walks() {
  const record_reserve* reserve = _reserve;
  if (reserve == nullptr || reserve->walks == nullptr) return 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kWalkSets; ++i) {
    for (const cached_walk& walk : reserve->walks[i].ways) kept += walk.got != 0 ? 1 : 0;
  }
  return kept;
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
