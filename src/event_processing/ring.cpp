// The event rings and their producers. Any application or virtual-machine thread posts; the
// event processing thread takes (_take_events, in batches); the report writer reads and
// resets the two health counters.
//
// There are several rings, and an event goes to the ring of its block's address. The events
// of one address must be handled in the order in which the heap handed the address out and
// took it back (a free after its allocation, even when the two come from different threads);
// one address always meets the same ring, and a ring keeps the order in which its slots were
// reserved: a free reserves its slot while its block is still held, an allocation after the
// heap has returned its block. Producers of different addresses mostly meet different
// rings, so they do not queue behind each other, and no producer takes a lock while its
// ring has room.
//
// A ring is a bounded queue of slots: a producer reserves position p by moving the ring's
// tail from p to p + 1 while p is less than a lap ahead of the head (what the consumer has
// taken), fills the slot and publishes it by setting the slot's sequence to 2p + 1; the
// consumer takes position p when the sequence reads 2p + 1, and moves the head on once it
// has copied the slots out. (Doubled, so that a slot never published reads as no position:
// a slot stores its sequence less twice its index, so that all of them start at 0, and the
// slots come zeroed from the heap: a ring's pages are touched only once events use them, and
// an untraced process never does.) Only producers write a slot, and the consumer writes
// the head once a take: a producer's stores to its slot need not wait for the line, and
// producers read the head only about once a lap (the ring's limit, on their own line, says
// how far they may go). A position a lap ahead of the head means the ring is full.
//
// A full ring grows into the private heap: the event goes to the ring's overflow, a list of
// segments that producers append to under the ring's overflow lock, and while the overflow
// holds events every producer of the ring appends there too (the ring's overflowing flag).
// The consumer takes the overflow over whole once it has taken every position reserved in
// the ring, checked under the same lock, and clears the flag; it takes those events before
// the ring's again. The order of an address's events holds: an event that must come before
// another (its block's allocation before its free, whichever threads made them) has been
// posted before the later one is made. Posted to the ring, it is taken before the overflow
// is, since the overflow is taken only once the ring is empty under the lock that the
// later event was appended under; posted to the overflow, the flag it left sends the later
// one there too, or the consumer has taken the overflow over already. Bursts so cost memory
// (kDefaultOverflowBytes at most, over all rings), never events: a producer waits only when
// the overflow is at its cap, while the consumer makes progress, and drops and counts the
// event only once the consumer has stood still for a while (_post_beyond_ring): when its
// thread cannot run or waits for something the producer holds.
//
// Each processing thread takes the rings of its shard. It sleeps on _event_condition only
// after it has said so in its shard's waiting flag and then found each of its rings empty;
// a producer that sees the flag after reserving wakes it. Each side writes its own word and then
// reads the other's (the reservation is a sequentially consistent exchange), so one of the two
// always sees the other: no event waits for a sleeping consumer.
#include <time.h>

#include <cstddef>

#include "event_processing/internal.h"
#include "heap/heap.h"

namespace {

// The JNI producers drop their own two frames and the virtual machine's calling frame.
constexpr int32_t kJniSkip = 3;

// Rings for the default buffer: enough that busy threads seldom meet in one, few enough
// that each ring holds a burst (a thread that frees and allocates again meets the same few
// rings, as its heap hands it the same few addresses) and that a processing thread's
// look over all of them stays cheap. Smaller buffers get fewer rings, so that no ring
// holds fewer than kMinRingSlots slots.
constexpr uint32_t kMaxRings = 16;
constexpr int32_t kMinRingSlots = 64;

// The highest of value and what is stored.
inline void _raise(std::atomic<uint32_t>* stored, uint32_t value) {
  uint32_t current = stored->load(std::memory_order_relaxed);
  while (value > current &&
         !stored->compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// The shard that takes a ring's events.
inline processing_shard* _shard_of_ring(const event_ring* ring) {
  return &_shards[static_cast<uint32_t>(ring - _rings) & (_shard_count - 1)];
}

// The threads of all shards sleep on one condition, so all are woken and each looks at
// its own flag: waking is rare (a thread sleeps only once its rings are empty), and one
// condition leaves nothing to set up.
void _wake_consumer(processing_shard* shard) {
  pthread_mutex_lock(&_event_mutex);
  if (shard->waiting.load(std::memory_order_relaxed) != 0) {
    shard->waiting.store(0, std::memory_order_relaxed);
    pthread_cond_broadcast(&_event_condition);
  }
  pthread_mutex_unlock(&_event_mutex);
}

inline void _wake_if_waiting(const event_ring* ring) {
  processing_shard* shard = _shard_of_ring(ring);
  if (shard->waiting.load(std::memory_order_seq_cst) != 0) _wake_consumer(shard);
}

inline uint64_t _sequence_of(const event_ring* ring, const event_slot* slot) {
  return slot->sequence.load(std::memory_order_acquire) +
         2 * static_cast<uint64_t>(slot - ring->slots);
}
inline void _set_sequence(event_ring* ring, event_slot* slot, uint64_t sequence) {
  slot->sequence.store(sequence - 2 * static_cast<uint64_t>(slot - ring->slots),
                       std::memory_order_release);
}

// Asks for the line that holds address with the intent to write it: the tail is read and
// then written, and another producer wrote it last, so a plain read would fetch its line
// twice (shared, then owned). A no-op where the processor lacks it.
inline void _prefetch_to_write(const void* address) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

// The slot reserved for an event of this ring, or null when the ring is full. A position
// is free once it is below the limit, which a producer sets a lap past the head it read
// (acquired): the consumer has then copied out the slot's previous lap. The limit is
// released and acquired in turn, so a producer that goes by another's limit is ordered
// after that copy as well.
event_slot* _reserve_slot(event_ring* ring, uint64_t* position) {
  _prefetch_to_write(&ring->tail);
  uint64_t at = ring->tail.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t limit = ring->limit.load(std::memory_order_acquire);
    if (at >= limit) {
      limit = ring->head.load(std::memory_order_acquire) + ring->capacity;
      if (at >= limit) return nullptr;
      ring->limit.store(limit, std::memory_order_release);
    }
    if (ring->tail.compare_exchange_weak(at, at + 1, std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
      *position = at;
      // The ring's next slot, most likely this thread's a few events on: its line is on
      // its way by then, and the stores into it need not wait at the next reservation
      // (which, being atomic, waits for every store before it).
      const event_slot* next = &ring->slots[(at + 1) % ring->capacity];
      _prefetch_to_write(next);
      _prefetch_to_write(reinterpret_cast<const char*>(next) + 64);
      return &ring->slots[at % ring->capacity];
    }
  }
}

int64_t _nanoseconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// With no room in the ring nor in the overflow (at its cap), a producer waits while the
// processing thread is seen to take events from the ring or its overflow, yielding and
// trying again, so that a burst beyond the cap slows the program down to the processing
// thread's pace rather than losing events. Only when the ring has not moved for
// kStalledNanoseconds (the processing thread cannot run, or waits for something this
// thread holds, such as the loader's lock) is the event dropped and counted; once it has
// stood still that long, every producer drops at once until it moves again: a thread that
// holds what the processing thread waits for must not pay the wait on every event. At the
// cap the processing threads are behind by half a million events, and on processors that
// other work keeps busy they may wait tens of milliseconds for their turn: the bound is
// long enough for that (20 ms dropped thousands of events of 32 threads on two busy
// processors), and the waiting producers sleep rather than spin, so as to leave them the
// processors.
constexpr int64_t kStalledNanoseconds = 200 * 1000 * 1000;
constexpr long kWaitNanoseconds = 200 * 1000;

// ---- Packing: an event in a slot -----------------------------------------------------

constexpr uint64_t kSlotStackRecord = 15;
constexpr uint64_t kSlotMaxSize = (uint64_t{1} << 56) - 1;  // far beyond any real block
static_assert(kInlineFrames < kSlotStackRecord, "a frame count fits its four bits");

inline bool _has_old_address(uint32_t type) {
  return type == REALLOC_EVENT || type == REALLOC_KNOWN_EVENT;
}

void _set_fields(memory_event* event, const event_fields& fields) {
  switch (event->type) {
    case MALLOC_EVENT:
    case JNI_ALLOC_EVENT:
      event->malloc_body = {fields.size, fields.stack, fields.pointer};
      break;
    case REALLOC_EVENT:
    case REALLOC_KNOWN_EVENT:
      event->realloc_body = {fields.stack, fields.old_pointer, fields.pointer, fields.size};
      break;
    case MEMALIGN_EVENT:
      event->memalign_body = {fields.stack, fields.pointer, fields.size};
      break;
    default:
      event->free_body = {fields.pointer, fields.stack};
      break;
  }
}

// Writes the event into the slot; frames, when given, in place of its stack record.
void _pack(event_slot* slot, const memory_event& event, const call_stack* frames) {
  const event_fields fields = event_fields_of(event);
  const uint64_t size = fields.size < kSlotMaxSize ? fields.size : kSlotMaxSize;
  const uint64_t count = frames != nullptr ? frames->count : kSlotStackRecord;
  slot->header = (event.type & 15) | count << 4 | size << 8;
  uint64_t* words = slot->words;
  *words++ = reinterpret_cast<uintptr_t>(fields.pointer);
  if (_has_old_address(event.type)) *words++ = reinterpret_cast<uintptr_t>(fields.old_pointer);
  if (frames == nullptr) {
    *words = reinterpret_cast<uintptr_t>(fields.stack);
    return;
  }
  for (uint32_t i = 0; i < frames->count; ++i) {
    words[i] = reinterpret_cast<uintptr_t>(frames->addresses[i]);
  }
}

// The slot's event, with frames held in the slot as the event's own inline_stack.
void _unpack(const event_slot* slot, memory_event* event) {
  const uint64_t header = slot->header;
  event->type = static_cast<uint32_t>(header & 15);
  const uint32_t count = static_cast<uint32_t>(header >> 4) & 15;
  event_fields fields = {header >> 8, nullptr, nullptr, nullptr};
  const uint64_t* words = slot->words;
  fields.pointer = reinterpret_cast<void*>(*words++);
  if (_has_old_address(event->type)) fields.old_pointer = reinterpret_cast<void*>(*words++);
  if (count == kSlotStackRecord) {
    event->inline_count = kNotInline;
    fields.stack = reinterpret_cast<call_stack*>(*words);
  } else {
    event->inline_count = count;
    for (uint32_t i = 0; i < count; ++i)
      event->inline_addresses[i] = reinterpret_cast<void*>(words[i]);
    event->inline_stack.count = count;
    event->inline_stack.addresses = count != 0 ? event->inline_addresses : nullptr;
    fields.stack = &event->inline_stack;
  }
  _set_fields(event, fields);
}

// ---- The overflow -------------------------------------------------------------------

}  // namespace

struct overflow_segment {
  overflow_segment* next;
  uint32_t count;  // slots filled; written under the ring's lock until the list is taken
  uint32_t taken;  // the consumer's
  event_slot slots[kOverflowSlots];
};
static_assert(sizeof(overflow_segment) == kOverflowSegmentBytes, "a line and the slots");

namespace {

// The overflow lock is held for a copy of one event, or a segment's allocation: spun on by
// the producers of a full ring and by its consumer, yielding the processor only when the
// holder seems not to run.
void _lock_overflow(event_ring* ring) {
  for (uint32_t spins = 0;; ++spins) {
    if (ring->overflow_lock.exchange(1, std::memory_order_acquire) == 0) return;
    while (ring->overflow_lock.load(std::memory_order_relaxed) != 0) {
      if (++spins < 256) {
        __builtin_ia32_pause();
      } else {
        sched_yield();
      }
    }
  }
}
void _unlock_overflow(event_ring* ring) {
  ring->overflow_lock.store(0, std::memory_order_release);
}

// A segment from the private heap while the overflows stay within their cap; else null.
overflow_segment* _new_segment() {
  constexpr uint64_t bytes = sizeof(overflow_segment);
  uint64_t held = _overflow_bytes.load(std::memory_order_relaxed);
  do {
    if (held + bytes > _overflow_cap_bytes) return nullptr;
  } while (!_overflow_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  auto* segment = static_cast<overflow_segment*>(dlmemalign(alignof(event_slot), bytes));
  if (segment == nullptr) {
    _overflow_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return nullptr;
  }
  segment->next = nullptr;
  segment->count = 0;
  segment->taken = 0;
  return segment;
}

void _release_segment(overflow_segment* segment) {
  dlfree(segment);
  _overflow_bytes.fetch_sub(sizeof(overflow_segment), std::memory_order_relaxed);
}

// Appends the event to the ring's overflow; false when the overflow is at its cap.
bool _append_overflow(event_ring* ring, const memory_event& event, const call_stack* frames) {
  _lock_overflow(ring);
  overflow_segment* last = ring->overflow_last;
  if (last == nullptr || last->count == kOverflowSlots) {
    overflow_segment* fresh = _new_segment();
    if (fresh == nullptr) {
      _unlock_overflow(ring);
      return false;
    }
    if (last != nullptr) {
      last->next = fresh;
    } else {
      ring->overflow_first = fresh;
    }
    ring->overflow_last = last = fresh;
  }
  _pack(&last->slots[last->count++], event, frames);
  // Before the lock goes: a later event of the same address, made once this one is posted,
  // reads the flag and comes here too (or finds the overflow taken over). Stored only when
  // it changes: it shares its line with the tail, which the ring's producers reserve on.
  if (ring->overflowing.load(std::memory_order_relaxed) == 0) {
    ring->overflowing.store(1, std::memory_order_seq_cst);
  }
  // The lock's holders alone write the count, so a store does; sequentially consistent,
  // so that it is ordered before the caller's look at the consumer's waiting flag (the
  // consumer sets the flag before it counts), on a line this thread holds already.
  ring->overflow_posted.store(ring->overflow_posted.load(std::memory_order_relaxed) + 1,
                              std::memory_order_seq_cst);
  _unlock_overflow(ring);
  return true;
}

// Events of the overflow the consumer took over, oldest first, into out; the segments it
// empties go back to the heap.
int _take_draining(event_ring* ring, memory_event* out, int capacity) {
  int taken = 0;
  while (taken < capacity && ring->draining != nullptr) {
    overflow_segment* segment = ring->draining;
    while (taken < capacity && segment->taken < segment->count) {
      _unpack(&segment->slots[segment->taken++], &out[taken++]);
    }
    if (segment->taken < segment->count) break;
    ring->draining = segment->next;
    _release_segment(segment);
  }
  if (taken != 0) {
    ring->overflow_taken.store(ring->overflow_taken.load(std::memory_order_relaxed) + taken,
                               std::memory_order_release);
  }
  return taken;
}

// Takes the overflow over once every position reserved in the ring has been taken (at is
// the consumer's next position): checked under the lock that appends hold, so that no
// event of the ring that an appended one must follow is still waiting. True when taken.
bool _take_over_overflow(event_ring* ring, uint64_t at) {
  _lock_overflow(ring);
  const bool empty = ring->tail.load(std::memory_order_seq_cst) == at;
  if (empty) {
    ring->draining = ring->overflow_first;
    ring->overflow_first = ring->overflow_last = nullptr;
    ring->overflowing.store(0, std::memory_order_seq_cst);
  }
  _unlock_overflow(ring);
  return empty;
}

// How far the consumer has come with the ring: positions and overflow events taken.
uint64_t _progress(const event_ring* ring) {
  return ring->head.load(std::memory_order_relaxed) +
         ring->overflow_taken.load(std::memory_order_relaxed);
}

// Writes the event into a reserved slot of the ring and publishes it.
void _publish(event_ring* ring, event_slot* slot, uint64_t position, const memory_event& event,
              const call_stack* frames) {
  _pack(slot, event, frames);
  _set_sequence(ring, slot, 2 * position + 1);
  _wake_if_waiting(ring);
}

// An event whose ring is full, or overflowing: into the overflow, or the ring once it has
// room and no overflow, waiting while the consumer moves when neither has room (see
// kStalledNanoseconds). False when it was dropped.
__attribute__((noinline)) bool _post_beyond_ring(event_ring* ring, const memory_event& event,
                                                 const call_stack* frames) {
  int64_t since = -1;
  uint64_t seen = 0;
  for (uint32_t tries = 0;; ++tries) {
    if (ring->overflowing.load(std::memory_order_seq_cst) == 0) {
      uint64_t position;
      event_slot* slot = _reserve_slot(ring, &position);
      if (slot != nullptr) {
        _publish(ring, slot, position, event, frames);
        return true;
      }
    }
    if (_append_overflow(ring, event, frames)) {
      _wake_if_waiting(ring);
      return true;
    }
    const uint64_t moved = _progress(ring);
    if (since < 0) {
      if (ring->stalled_at.load(std::memory_order_relaxed) == moved + 1) {
        ring->discarded.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      since = _nanoseconds_now();
      seen = moved;
    }
    _wake_if_waiting(ring);
    // A few yields, then short sleeps: waiting producers must leave the processing thread
    // the processor it needs to make room.
    if (tries < 4) {
      sched_yield();
    } else {
      struct timespec pause = {0, kWaitNanoseconds};
      nanosleep(&pause, nullptr);
    }
    const int64_t now = _nanoseconds_now();
    const uint64_t later = _progress(ring);
    if (later != seen) {
      seen = later;
      since = now;
    } else if (now - since > kStalledNanoseconds) {
      ring->stalled_at.store(later + 1, std::memory_order_relaxed);
      ring->discarded.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
}

// Posts one event into the ring of address: fill writes the event's type and layout, and
// a stack given as inline is copied into the slot (the layout's stack field then names it
// once taken). False when it was dropped.
template <typename Fill>
inline bool _post_to(const void* address, const call_stack* inline_stack, Fill fill) {
  if (_ring_count == 0) return false;  // never set up: nothing can be posted
  event_ring* ring = &_rings[_ring_index(address)];
  uint64_t position;
  event_slot* slot = nullptr;
  if (__builtin_expect(ring->overflowing.load(std::memory_order_seq_cst) == 0, 1)) {
    slot = _reserve_slot(ring, &position);
  }
  memory_event event;
  fill(event);
  if (__builtin_expect(slot == nullptr, 0)) return _post_beyond_ring(ring, event, inline_stack);
  _publish(ring, slot, position, event, inline_stack);
  return true;
}

// A stack posted by the hooks goes into the slot when it fits; the layout names it then.
inline const call_stack* _inline_or_null(const call_stack* stack, bool in_place) {
  return in_place && stack != nullptr && stack->count <= kInlineFrames ? stack : nullptr;
}

// As _post_to with a stack of the heap, which a dropped event releases (it belongs to
// nobody else).
template <typename Fill>
inline void _post_event(const void* address, call_stack* stack, Fill fill) {
  if (!_post_to(address, nullptr, fill) && stack != nullptr) free_stack(stack);
}

// Up to capacity events of one ring into out, oldest first: an overflow taken over, the
// ring's slots, and then, once they are all taken, the overflow the ring has meanwhile.
// The number taken. The head is released once the slots are copied out: only then may
// producers write them again.
int _take_from(event_ring* ring, memory_event* out, int capacity) {
  int taken = 0;
  if (__builtin_expect(ring->draining != nullptr, 0)) {
    taken = _take_draining(ring, out, capacity);
    if (ring->draining != nullptr) return taken;
  }
  uint64_t at = ring->head.load(std::memory_order_relaxed);
  const int from_ring = taken;
  while (taken < capacity) {
    event_slot* slot = &ring->slots[at % ring->capacity];
    if (_sequence_of(ring, slot) != 2 * at + 1) break;  // empty, or being filled
    // The producers wrote the slots on other processors: ask for the next ones' lines while
    // this one is copied out.
    __builtin_prefetch(&ring->slots[(at + 4) % ring->capacity]);
    _unpack(slot, &out[taken++]);
    ++at;
  }
  if (taken != from_ring) ring->head.store(at, std::memory_order_release);
  if (taken < capacity && ring->overflowing.load(std::memory_order_seq_cst) != 0 &&
      _take_over_overflow(ring, at)) {
    taken += _take_draining(ring, out + taken, capacity - taken);
  }
  return taken;
}

// Events reserved and not yet taken, over the rings from first on in steps of step.
uint32_t _reserved_events(uint32_t first = 0, uint32_t step = 1) {
  uint64_t total = 0;
  for (uint32_t i = first; i < _ring_count; i += step) {
    // The tail first: a head read after it is never a lap behind it, so a ring never counts
    // more than it holds. Another shard's thread may move the head past that tail
    // meanwhile: such a ring counts none.
    const uint64_t tail = _rings[i].tail.load(std::memory_order_seq_cst);
    const uint64_t head = _rings[i].head.load(std::memory_order_acquire);
    if (tail > head) total += tail - head;
    // Taken first: never more than were posted.
    const uint64_t taken = _rings[i].overflow_taken.load(std::memory_order_acquire);
    total += _rings[i].overflow_posted.load(std::memory_order_seq_cst) - taken;
  }
  return static_cast<uint32_t>(total);
}

// What the other shards' threads last saw waiting in their rings.
uint32_t _pending_seen_elsewhere(const processing_shard* shard) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < _shard_count; ++i) {
    if (i != shard->number) total += _shards[i].pending_seen.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

uint32_t _reserved_in_shard(const processing_shard* shard) {
  return _reserved_events(shard->number, _shard_count);
}

// Sleeps until a producer posts to the rings of one of the shards (it clears the shard's
// flag before it signals); returns at once when a reservation is already there. Producers
// wake every sleeping thread alike, so each looks at its own flags. The bound only guards
// against a wake-up lost to a fault elsewhere: an idle process wakes a thread once a second
// at most.
void _wait_for_shards(processing_shard* const* shards, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) shards[i]->waiting.store(1, std::memory_order_seq_cst);
  auto all_waiting = [&] {
    for (uint32_t i = 0; i < count; ++i) {
      if (shards[i]->waiting.load(std::memory_order_relaxed) == 0) return false;
    }
    return true;
  };
  bool pending = false;
  for (uint32_t i = 0; i < count && !pending; ++i) pending = _reserved_in_shard(shards[i]) != 0;
  if (!pending) {
    pthread_mutex_lock(&_event_mutex);
    while (all_waiting()) {
      struct timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += 1;
      if (pthread_cond_timedwait(&_event_condition, &_event_mutex, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&_event_mutex);
  }
  for (uint32_t i = 0; i < count; ++i) shards[i]->waiting.store(0, std::memory_order_relaxed);
}

namespace {

void _wait_for_events(processing_shard* shard) {
  _wait_for_shards(&shard, 1);
}

constexpr uint32_t kDenseFullTakes = 4;
constexpr uint32_t kDenseLook = 8;

}  // namespace

static_assert(sizeof(event_slot) == 128, "a slot is two cache lines");
static_assert(offsetof(event_slot, words) + 6 * sizeof(uint64_t) == 64,
              "an allocation's address and five frames fill the first line");

bool _configure_rings(int32_t slots) {
  _ring_count = 0;
  if (slots <= 0) return false;
  uint32_t count = 1;
  while (count < kMaxRings && slots / static_cast<int32_t>(count * 2) >= kMinRingSlots) count *= 2;
  auto* rings =
      static_cast<event_ring*>(dlmemalign(alignof(event_ring), count * sizeof(event_ring)));
  if (rings == nullptr) return false;
  // One slot more, so that the slots can start on a line: a slot must not straddle three.
  void* block = dlcalloc(static_cast<size_t>(slots) + 1, sizeof(event_slot));
  if (block == nullptr) {
    dlfree(rings);
    return false;
  }
  const uintptr_t line = alignof(event_slot);
  auto* next =
      reinterpret_cast<event_slot*>((reinterpret_cast<uintptr_t>(block) + line - 1) & ~(line - 1));
  _rings = rings;
  for (uint32_t i = 0; i < count; ++i) {
    // The remainder of the division goes to the first rings, one slot each.
    const uint32_t capacity =
        static_cast<uint32_t>(slots) / count + (i < static_cast<uint32_t>(slots) % count ? 1 : 0);
    event_ring* ring = &_rings[i];
    ring->tail.store(0, std::memory_order_relaxed);
    ring->limit.store(0, std::memory_order_relaxed);
    ring->head.store(0, std::memory_order_relaxed);
    ring->discarded.store(0, std::memory_order_relaxed);
    ring->overflowing.store(0, std::memory_order_relaxed);
    ring->stalled_at.store(0, std::memory_order_relaxed);
    ring->overflow_lock.store(0, std::memory_order_relaxed);
    ring->overflow_first = ring->overflow_last = ring->draining = nullptr;
    ring->overflow_posted.store(0, std::memory_order_relaxed);
    ring->overflow_taken.store(0, std::memory_order_relaxed);
    ring->slots = next;
    ring->capacity = capacity;
    ring->slot_block = block;
    next += capacity;
  }
  for (processing_shard& shard : _shards) {
    shard.next_ring = 0;
    shard.full_takes = 0;
    shard.pending_seen.store(0, std::memory_order_relaxed);
  }
  _maximum_pending_events.store(0, std::memory_order_relaxed);
  _ring_count = count;
  if (_shard_count > count) _shard_count = count;
  return true;
}

// Positions reserved (posted or being posted) since start-up, over all rings.
uint64_t _posted_event_total() {
  uint64_t total = 0;
  for (uint32_t i = 0; i < _ring_count; ++i) {
    total += _rings[i].tail.load(std::memory_order_seq_cst) +
             _rings[i].overflow_posted.load(std::memory_order_seq_cst);
  }
  return total;
}
uint64_t _handled_event_total() {
  uint64_t total = 0;
  for (uint32_t i = 0; i < _shard_count; ++i)
    total += _shards[i].handled.load(std::memory_order_acquire);
  return total;
}

void _read_slot(const event_slot* slot, memory_event* event) {
  _unpack(slot, event);
}

uint32_t _pending_event_count() {
  return _reserved_events();
}

int _take_shard_events(processing_shard* shard, memory_event* out, int capacity, bool wait) {
  const uint32_t own = _ring_count / _shard_count;  // rings of each shard (powers of two)
  for (;;) {
    // Events only leave the rings at takes, so the most waiting at once is seen just before
    // one: a look then is the high-water mark. The look reads the tails of the thread's
    // own rings, which the producers write, so while takes come full it is taken one time
    // in kDenseLook; the events that came meanwhile are a batch or two. The other threads'
    // rings count as their threads last saw them: reading their tails too had every
    // producer find its ring's line taken away at nearly every event of sparse traffic.
    const bool look =
        shard->full_takes < kDenseFullTakes || (shard->full_takes & (kDenseLook - 1)) == 0;
    uint32_t waiting = 0;
    if (look) {
      waiting = _reserved_in_shard(shard);
      _raise(&_maximum_pending_events, waiting + _pending_seen_elsewhere(shard));
    }
    int taken = 0;
    for (uint32_t n = 0; n < own && taken < capacity; ++n) {
      const uint32_t index = ((shard->next_ring + n) & (own - 1)) * _shard_count + shard->number;
      taken += _take_from(&_rings[index], out + taken, capacity - taken);
    }
    if (look && _shard_count > 1) {
      const uint32_t left = waiting > static_cast<uint32_t>(taken) ? waiting - taken : 0;
      shard->pending_seen.store(left, std::memory_order_relaxed);
    }
    if (own != 0) shard->next_ring = (shard->next_ring + 1) & (own - 1);
    shard->full_takes = taken == capacity ? shard->full_takes + 1 : 0;
    if (taken != 0 || !wait) return taken;
    if (_reserved_in_shard(shard) != 0) {
      sched_yield();  // a producer is filling a reserved slot
      continue;
    }
    _wait_for_events(shard);
  }
}

// Slots come zeroed from pages the kernel maps on first use. A page the consumer reads
// first (its look at the slot past the last one published) is mapped to the shared zero
// page, and the producer's first store then has the kernel replace it and flush the
// translation of every processor that runs one of the process's threads: a JVM's start-up
// paid milliseconds in such flushes. An atomic add of nothing stores without changing the
// word, so producers may be writing the slots meanwhile.
void _map_shard_rings(const processing_shard* shard) {
  constexpr uintptr_t kPage = 4096;
  for (uint32_t i = shard->number; i < _ring_count; i += _shard_count) {
    const event_ring* ring = &_rings[i];
    const uintptr_t first = reinterpret_cast<uintptr_t>(ring->slots);
    const uintptr_t end = reinterpret_cast<uintptr_t>(ring->slots + ring->capacity);
    for (uintptr_t page = first & ~(kPage - 1); page < end; page += kPage) {
      // The page's first slot that belongs to this ring.
      const uintptr_t at = page < first ? first : page;
      auto* slot = reinterpret_cast<event_slot*>(
          first + (at - first + sizeof(event_slot) - 1) / sizeof(event_slot) * sizeof(event_slot));
      if (reinterpret_cast<uintptr_t>(slot) >= end) break;
      slot->sequence.fetch_add(0, std::memory_order_relaxed);
    }
  }
}

int _take_events(memory_event* out, int capacity, bool wait) {
  return _take_shard_events(&_shards[0], out, capacity, wait);
}

void _take_event(memory_event* out) {
  _take_events(out, 1, true);
}

int _try_take_event(memory_event* out) {
  return _take_events(out, 1, false);
}

void _take_ring_counters(uint32_t* maximum_pending, uint32_t* discarded) {
  // Events waiting now count in the period that ends, whether or not a take has seen them.
  uint32_t fullest = _maximum_pending_events.exchange(0, std::memory_order_relaxed);
  const uint32_t waiting = _reserved_events();
  if (waiting > fullest) fullest = waiting;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < _ring_count; ++i) {
    dropped += _rings[i].discarded.exchange(0, std::memory_order_relaxed);
  }
  *maximum_pending = fullest;
  *discarded = dropped;
}

void malloc_occurred(void* pointer, uint64_t size, call_stack* stack) {
  _post_event(pointer, stack, [&](memory_event& event) {
    event.type = MALLOC_EVENT;
    event.malloc_body.size = size;
    event.malloc_body.stack = stack;
    event.malloc_body.pointer = pointer;
  });
}

bool post_malloc_event(void* pointer, uint64_t size, call_stack* stack, bool in_place) {
  const call_stack* copy = _inline_or_null(stack, in_place);
  return _post_to(pointer, copy, [&](memory_event& event) {
    event.type = MALLOC_EVENT;
    event.malloc_body.size = size;
    event.malloc_body.stack = copy != nullptr ? nullptr : stack;
    event.malloc_body.pointer = pointer;
  });
}

bool post_free_event(void* pointer, call_stack* stack, bool in_place) {
  const call_stack* copy = _inline_or_null(stack, in_place);
  return _post_to(pointer, copy, [&](memory_event& event) {
    event.type = FREE_EVENT;
    event.free_body.pointer = pointer;
    event.free_body.stack = copy != nullptr ? nullptr : stack;
  });
}

void free_occurred(void* pointer, call_stack* stack) {
  _post_event(pointer, stack, [&](memory_event& event) {
    event.type = FREE_EVENT;
    event.free_body.pointer = pointer;
    event.free_body.stack = stack;
  });
}

bool post_realloc_event(void* old_pointer, void* new_pointer, uint64_t size, call_stack* stack,
                        bool old_block_known, bool in_place) {
  const call_stack* copy = _inline_or_null(stack, in_place);
  call_stack* own = copy != nullptr ? nullptr : stack;
  const uint32_t type = old_block_known ? REALLOC_KNOWN_EVENT : REALLOC_EVENT;
  if (old_pointer == nullptr || _ring_index(old_pointer) == _ring_index(new_pointer)) {
    return _post_to(new_pointer, copy, [&](memory_event& event) {
      event.type = type;
      event.realloc_body.stack = own;
      event.realloc_body.old_pointer = old_pointer;
      event.realloc_body.new_pointer = new_pointer;
      event.realloc_body.size = size;
    });
  }
  // The two addresses meet different rings: the release of the old one goes to its own
  // ring, with the stack as well when it may be unmatched (none when the agent knows the
  // block; a stack of the heap is copied, and when the copy cannot be made the block counts
  // as known), and the new address goes to its ring as a realloc of nothing.
  if (old_block_known || copy != nullptr) {
    const call_stack* release_copy = old_block_known ? nullptr : copy;
    _post_to(old_pointer, release_copy, [&](memory_event& event) {
      event.type = REALLOC_FREE_EVENT;
      event.free_body.pointer = old_pointer;
      event.free_body.stack = nullptr;
    });
  } else {
    call_stack* clone = clone_stack(stack);
    _post_event(old_pointer, clone, [&](memory_event& event) {
      event.type = REALLOC_FREE_EVENT;
      event.free_body.pointer = old_pointer;
      event.free_body.stack = clone;
    });
  }
  return _post_to(new_pointer, copy, [&](memory_event& event) {
    event.type = REALLOC_EVENT;
    event.realloc_body.stack = own;
    event.realloc_body.old_pointer = nullptr;
    event.realloc_body.new_pointer = new_pointer;
    event.realloc_body.size = size;
  });
}

void realloc_occurred(void* old_pointer, void* new_pointer, uint64_t size, call_stack* stack) {
  if (!post_realloc_event(old_pointer, new_pointer, size, stack, false, false)) free_stack(stack);
}

void memalign_occurred(void* pointer, uint64_t /*alignment*/, uint64_t size, call_stack* stack) {
  _post_event(pointer, stack, [&](memory_event& event) {
    event.type = MEMALIGN_EVENT;
    event.memalign_body.stack = stack;
    event.memalign_body.pointer = pointer;
    event.memalign_body.size = size;
  });
}

bool post_memalign_event(void* pointer, uint64_t size, call_stack* stack, bool in_place) {
  const call_stack* copy = _inline_or_null(stack, in_place);
  return _post_to(pointer, copy, [&](memory_event& event) {
    event.type = MEMALIGN_EVENT;
    event.memalign_body.stack = copy != nullptr ? nullptr : stack;
    event.memalign_body.pointer = pointer;
    event.memalign_body.size = size;
  });
}

// The JNI producers may be called at any time after the library is loaded, also before
// set-up; they record even while a trigger file holds tracing back. In a child made by
// fork or _Fork they do nothing: the pipeline threads are the parent's, and a parent thread
// may have held _event_mutex at the fork.
static bool _pipeline_runs_here() {
  return event_processing_configured.load(std::memory_order_acquire) != 0 &&
         heap_in_marked_process();
}

void jni_alloc_occurred(void* pointer, uint64_t size) {
  if (!_pipeline_runs_here()) return;
  call_stack* stack = walk_stack(_stack_depth, kJniSkip);
  if (stack == nullptr) return;
  _post_event(pointer, stack, [&](memory_event& event) {
    event.type = JNI_ALLOC_EVENT;
    event.malloc_body.size = size;
    event.malloc_body.stack = stack;
    event.malloc_body.pointer = pointer;
  });
}

void jni_free_occurred(void* pointer) {
  if (!_pipeline_runs_here()) return;
  call_stack* stack = walk_stack(_stack_depth, kJniSkip);
  if (stack == nullptr) return;
  _post_event(pointer, stack, [&](memory_event& event) {
    event.type = JNI_FREE_EVENT;
    event.free_body.pointer = pointer;
    event.free_body.stack = stack;
  });
}
