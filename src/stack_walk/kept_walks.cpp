// Kept walks (part of src/stack_walk): the walks each thread keeps for repeated captures,
// found again by internal.h's _cached_walk; here they are learnt and kept.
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

namespace {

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

}  // namespace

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

uint32_t stack_walk_kept_walks() {
  const record_reserve* reserve = _reserve;
  if (reserve == nullptr || reserve->walks == nullptr) return 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kWalkSets; ++i) {
    for (const cached_walk& walk : reserve->walks[i].ways) kept += walk.got != 0 ? 1 : 0;
  }
  return kept;
}
