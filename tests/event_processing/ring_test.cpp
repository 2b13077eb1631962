// The event ring and its producers, with no processing thread: each test sets up a ring of
// its own and takes events itself, so every index and counter can be checked exactly.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sanitized_build.h"

#include "event_processing/internal.h"
#include "heap/heap.h"

namespace {

constexpr uint64_t kUntouched = 0xa5a5a5a5a5a5a5a5u;

// A stack record of one address, made as walk_stack makes them (two heap blocks), so that
// whoever ends up holding it can release it with free_stack.
call_stack* make_stack(uintptr_t tag) {
  auto* stack = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  stack->count = 1;
  stack->addresses = static_cast<void**>(dlmalloc(sizeof(void*)));
  stack->addresses[0] = reinterpret_cast<void*>(tag);
  return stack;
}

// A stack whose array is large enough to get a mapping of its own from the heap: once it is
// released, the array's first page is no longer mapped.
constexpr size_t kMappedArrayBytes = 8u << 20;
call_stack* make_mapped_stack() {
  call_stack* stack = make_stack(0);
  dlfree(stack->addresses);
  // Chosen, the mapping threshold stays put: a freed mapped array would raise it otherwise.
  dlmallopt(-3, 256 << 10);
  stack->addresses = static_cast<void**>(dlmalloc(kMappedArrayBytes));
  stack->addresses[0] = nullptr;
  return stack;
}
bool is_mapped(const void* address) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  unsigned char resident;
  return mincore(start, 1, &resident) == 0;
}

struct ring_state {
  int32_t write, read, pending;
  uint32_t maximum, discarded;
  bool operator==(const ring_state&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ring_state& s) {
  return out << "{write " << s.write << ", read " << s.read << ", pending " << s.pending
             << ", maximum " << s.maximum << ", discarded " << s.discarded << "}";
}

// The first ring's slot indices, and the counters over all rings as the report writer
// would read them (without resetting them).
ring_state current_state() {
  const event_ring& first = _rings[0];
  uint32_t maximum = std::max(_maximum_pending_events.load(), _pending_event_count());
  uint32_t discarded = 0;
  for (uint32_t i = 0; i < _ring_count; ++i) discarded += _rings[i].discarded.load();
  return ring_state{static_cast<int32_t>(first.tail.load() % first.capacity),
                    static_cast<int32_t>(first.head.load() % first.capacity),
                    static_cast<int32_t>(_pending_event_count()), maximum, discarded};
}

// What the report writer does once per period.
void reset_health_counters() {
  uint32_t maximum, discarded;
  _take_ring_counters(&maximum, &discarded);
}

// The bytes of every ring's slots, in slot order.
std::vector<unsigned char> slot_bytes() {
  std::vector<unsigned char> bytes;
  for (uint32_t i = 0; i < _ring_count; ++i) {
    const auto* first = reinterpret_cast<const unsigned char*>(_rings[i].slots);
    bytes.insert(bytes.end(), first, first + _rings[i].capacity * sizeof(event_slot));
  }
  return bytes;
}

// The event slot s of ring 0 holds.
memory_event slot_event(uint32_t s) {
  memory_event event;
  _read_slot(&_rings[0].slots[s], &event);
  return event;
}

call_stack* stack_of(const memory_event& event) {
  switch (event.type) {
    case MALLOC_EVENT:
    case JNI_ALLOC_EVENT:
      return event.malloc_body.stack;
    case FREE_EVENT:
    case JNI_FREE_EVENT:
      return event.free_body.stack;
    case REALLOC_EVENT:
      return event.realloc_body.stack;
    default:
      return event.memalign_body.stack;
  }
}

// Most cases see the rings as the design has them, with no overflow: what a full ring does
// once its overflow is at the cap. The overflow's own cases turn it on (use_overflow).
class Ring : public testing::Test {
 protected:
  void use_ring(int32_t size) {
    release_rings();
    _overflow_cap_bytes = 0;
    ASSERT_TRUE(_configure_rings(size));
    rings_ = _rings;
    _buffer_size = size;
    for (uint32_t i = 0; i < _ring_count; ++i) {
      for (uint32_t s = 0; s < _rings[i].capacity; ++s) {
        event_slot& slot = _rings[i].slots[s];
        slot.header = kUntouched;
        for (uint64_t& word : slot.words) word = kUntouched;
      }
    }
    uint32_t maximum, discarded;
    _take_ring_counters(&maximum, &discarded);
  }
  void release_rings() {
    memory_event event;
    while (_ring_count != 0 && _try_take_event(&event) == 1) {
      if (stack_of(event) != nullptr) free_stack(stack_of(event));
    }
    _ring_count = 0;
    if (rings_ != nullptr) {
      dlfree(rings_[0].slot_block);  // every ring's slots are one block
      dlfree(rings_);
    }
    rings_ = _rings = nullptr;
  }
  static void use_overflow(uint64_t bytes = kDefaultOverflowBytes) { _overflow_cap_bytes = bytes; }
  void TearDown() override {
    release_rings();
    _overflow_cap_bytes = kDefaultOverflowBytes;
    _buffer_size = 0;
    event_processing_configured.store(0);
    _stack_depth = 0;
  }
  // Takes the next event, which must be the malloc event of `pointer`, and releases it.
  void take_malloc(uintptr_t pointer) {
    memory_event event;
    ASSERT_EQ(_try_take_event(&event), 1);
    EXPECT_EQ(event.type, MALLOC_EVENT);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(event.malloc_body.pointer), pointer);
    EXPECT_EQ(event.malloc_body.stack->addresses[0], reinterpret_cast<void*>(pointer));
    free_stack(event.malloc_body.stack);
  }
  static void post_malloc(uintptr_t pointer) {
    malloc_occurred(reinterpret_cast<void*>(pointer), 16, make_stack(pointer));
  }
  event_ring* rings_ = nullptr;
};

// Taking as fast as posting: slots 0, 1, ..., size - 1, 0, ... and nothing dropped.
TEST_F(Ring, KeepingUpWrapsAroundTheSlots) {
  for (int32_t size : {1, 3}) {
    use_ring(size);
    for (uintptr_t i = 1; i <= 7; ++i) {
      const int32_t slot = static_cast<int32_t>((i - 1) % size);
      ASSERT_EQ(current_state().write, slot);
      post_malloc(i);
      EXPECT_EQ(slot_event(slot).type, MALLOC_EVENT);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot_event(slot).malloc_body.pointer), i);
      const int32_t next = static_cast<int32_t>(i % size);
      EXPECT_EQ(current_state(), (ring_state{next, slot, 1, 1, 0})) << "size " << size;
      take_malloc(i);
      EXPECT_EQ(current_state(), (ring_state{next, next, 0, 1, 0})) << "size " << size;
    }
  }
}

// A full ring is allowed; only the event after that is dropped, counted and its stack
// released, and then the ring gives its events back in order.
TEST_F(Ring, FullRingDropsOnlyTheNextEvent) {
  for (int32_t size : {1, 3, 16}) {
    use_ring(size);
    for (int32_t i = 0; i < size; ++i) post_malloc(100 + i);
    const ring_state full{0, 0, size, static_cast<uint32_t>(size), 0};
    ASSERT_EQ(current_state(), full);

    call_stack* dropped = make_mapped_stack();
    const void* dropped_array = dropped->addresses;
    ASSERT_TRUE(is_mapped(dropped_array));
    malloc_occurred(reinterpret_cast<void*>(1), 16, dropped);
    EXPECT_FALSE(is_mapped(dropped_array)) << "the dropped event's stack was not released";
    ring_state after_drop = full;
    after_drop.discarded = 1;
    EXPECT_EQ(current_state(), after_drop);

    for (int32_t i = 0; i < size; ++i) take_malloc(100 + i);
    post_malloc(7);
    EXPECT_EQ(current_state(), (ring_state{size == 1 ? 0 : 1, 0, 1, after_drop.maximum, 1}));
  }
}

// A full ring holds its producer back while events are being taken from it; a ring that
// stands still drops, after a wait the first time and at once after that, until it moves.
TEST_F(Ring, AFullRingWaitsWhileItMovesAndDropsWhenItStandsStill) {
  use_ring(1);
  post_malloc(1);
  std::thread consumer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    take_malloc(1);
  });
  post_malloc(2);  // waits for the take
  consumer.join();
  EXPECT_EQ(current_state().discarded, 0u);
  EXPECT_EQ(current_state().pending, 1);

  auto timed_post = [](uintptr_t pointer) {
    const auto start = std::chrono::steady_clock::now();
    post_malloc(pointer);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed_post(3), std::chrono::milliseconds(200));  // nobody takes: dropped
  EXPECT_LT(timed_post(4), std::chrono::milliseconds(20));   // still standing: at once
  EXPECT_EQ(current_state().discarded, 2u);
  take_malloc(2);
  post_malloc(5);  // it moved: posted
  EXPECT_EQ(current_state().discarded, 2u);
  take_malloc(5);
}

// Dropped by any producer: the drop count moves, and nothing else at all, slots included.
TEST_F(Ring, DropChangesOnlyTheDropCount) {
  use_ring(3);
  // A full ring with both indices off 0, and counters that differ from pending.
  for (uintptr_t i = 1; i <= 3; ++i) post_malloc(i);
  take_malloc(1);
  post_malloc(4);
  reset_health_counters();
  const ring_state before = current_state();
  ASSERT_EQ(before, (ring_state{1, 1, 3, 3, 0}));  // the three waiting count in the new period
  const std::vector<unsigned char> slots_before = slot_bytes();

  const std::vector<std::function<void(call_stack*)>> producers = {
      [](call_stack* s) { malloc_occurred(nullptr, 1, s); },
      [](call_stack* s) { free_occurred(nullptr, s); },
      [](call_stack* s) { realloc_occurred(nullptr, nullptr, 1, s); },
      [](call_stack* s) { memalign_occurred(nullptr, 64, 1, s); },
  };
  uint32_t drops = 0;
  for (const auto& produce : producers) {
    call_stack* stack = make_mapped_stack();
    const void* array = stack->addresses;
    produce(stack);
    ++drops;
    EXPECT_FALSE(is_mapped(array)) << "producer " << drops;
    ring_state expected = before;
    expected.discarded = drops;
    EXPECT_EQ(current_state(), expected) << "producer " << drops;
  }
  EXPECT_EQ(slots_before, slot_bytes());
}

// A full ring grows into the heap: nothing is dropped, every event waits and counts, and
// they come back in the order posted, the ring's first. While the overflow holds events,
// the ring is passed over even where it has room again, so that none overtakes them.
TEST_F(Ring, AFullRingOverflowsIntoTheHeapInOrder) {
  use_ring(3);
  use_overflow();
  for (uintptr_t i = 1; i <= 2000; ++i) post_malloc(i);  // two segments
  EXPECT_EQ(current_state(), (ring_state{0, 0, 2000, 2000, 0}));
  EXPECT_EQ(_overflow_bytes.load(), 2 * kOverflowSegmentBytes);
  take_malloc(1);
  post_malloc(2001);  // the ring has a free slot now, but the overflow holds events
  EXPECT_EQ(current_state(), (ring_state{0, 1, 2000, 2000, 0}));
  for (uintptr_t i = 2; i <= 2001; ++i) {
    take_malloc(i);
    if (HasFailure()) return;
  }
  EXPECT_EQ(current_state(), (ring_state{0, 0, 0, 2000, 0}));
  EXPECT_EQ(_overflow_bytes.load(), 0u) << "emptied segments go back to the heap";
  post_malloc(2002);  // the overflow taken, the ring is used again
  EXPECT_EQ(current_state(), (ring_state{1, 0, 1, 2000, 0}));
  take_malloc(2002);
}

// At the cap a full ring behaves as one without overflow: the producer waits while events
// are taken, and drops only when nothing moves.
TEST_F(Ring, AtTheOverflowsCapAProducerWaitsAndDropsOnlyWhenNothingMoves) {
  use_ring(1);
  use_overflow(kOverflowSegmentBytes);
  for (uintptr_t i = 1; i <= 1 + kOverflowSlots; ++i) post_malloc(i);
  EXPECT_EQ(current_state().discarded, 0u);
  std::thread consumer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    take_malloc(1);
    take_malloc(2);
  });
  post_malloc(kOverflowSlots + 2);  // waits for a take, then finds room
  consumer.join();
  EXPECT_EQ(current_state().discarded, 0u);
  // The ring is full again, and the overflow's one segment still holds what is left of it.
  for (int i = 0; i < 3; ++i) post_malloc(1 << 20);  // nobody takes: dropped
  EXPECT_EQ(current_state().discarded, 3u);
  for (uintptr_t i = 3; i <= kOverflowSlots + 2; ++i) {
    take_malloc(i);
    if (HasFailure()) return;
  }
  EXPECT_EQ(current_state().pending, 0);
}

TEST_F(Ring, HighWaterMarkCountsTheEventBeingPosted) {
  use_ring(3);
  post_malloc(1);
  EXPECT_EQ(current_state().maximum, 1u);
  take_malloc(1);
  EXPECT_EQ(current_state().maximum, 1u);  // a take never lowers it
  post_malloc(2);
  EXPECT_EQ(current_state().maximum, 1u);
  post_malloc(3);
  EXPECT_EQ(current_state().maximum, 2u);
  reset_health_counters();
  post_malloc(4);  // after a reset the mark starts again from what is pending, plus this one
  EXPECT_EQ(current_state(), (ring_state{1, 1, 3, 3, 0}));
}

// `buffers` is split over the rings, all of it and no more; small buffers keep one ring.
TEST_F(Ring, BuffersAreSharedOutOverTheRings) {
  struct split_case {
    int32_t buffers;
    uint32_t rings;
  };
  for (const split_case c : {split_case{1, 1},
                             {127, 1},
                             {128, 2},
                             {1000, 8},
                             {2048, 16},
                             {16000, 16},
                             {16001, 16},
                             {1 << 20, 16}}) {
    use_ring(c.buffers);
    EXPECT_EQ(_ring_count, c.rings) << c.buffers;
    uint64_t slots = 0;
    for (uint32_t i = 0; i < _ring_count; ++i) {
      slots += _rings[i].capacity;
      EXPECT_LE(_rings[i].capacity, _rings[0].capacity) << c.buffers;
      EXPECT_GE(_rings[i].capacity + 1, _rings[0].capacity) << c.buffers;
    }
    EXPECT_EQ(slots, static_cast<uint64_t>(c.buffers));
  }
}

// With many rings, the events of one address come back in the order they were posted, and
// the rings together drop only when the ring of an address is full.
// Ten addresses, twenty allocations each, interleaved; each allocation's size is its round.
void post_interleaved_rounds() {
  for (uintptr_t round = 0; round < 20; ++round) {
    for (uintptr_t a = 1; a <= 10; ++a) {
      malloc_occurred(reinterpret_cast<void*>(a * 4096), round, make_stack(a * 4096));
    }
  }
}

// Takes what the shard's rings hold, checking that each address's rounds come in order
// (next: the round each address is at). The number taken.
int take_rounds_in_order(processing_shard* shard, std::vector<uint64_t>* next) {
  memory_event events[64];
  int taken;
  int total = 0;
  while ((taken = _take_shard_events(shard, events, 64, false)) != 0) {
    for (int i = 0; i < taken; ++i) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(events[i].malloc_body.pointer) / 4096;
      EXPECT_EQ(events[i].malloc_body.size, (*next)[a]++) << "address " << a;
      free_stack(events[i].malloc_body.stack);
    }
    total += taken;
  }
  return total;
}

TEST_F(Ring, EventsOfOneAddressKeepTheirOrderAcrossRings) {
  use_ring(16000);
  ASSERT_EQ(_ring_count, 16u);
  post_interleaved_rounds();
  EXPECT_EQ(current_state().pending, 200);
  std::vector<uint64_t> next(11, 0);
  EXPECT_EQ(take_rounds_in_order(&_shards[0], &next), 200);
  EXPECT_EQ(current_state().maximum, 200u);  // all waited at once before the first take
}

// Pages of a ring's slots, and how many of them are resident.
size_t resident_slot_pages(const event_ring& ring, size_t* pages) {
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t first = reinterpret_cast<uintptr_t>(ring.slots) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(ring.slots + ring.capacity);
  *pages = (end - first + page - 1) / page;
  std::vector<unsigned char> resident(*pages);
  if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return 0;
  return static_cast<size_t>(std::count_if(resident.begin(), resident.end(),
                                           [](unsigned char p) { return (p & 1) != 0; }));
}

// Each shard maps the pages of its own rings, and only those; events already waiting in
// them come out unchanged and in order.
TEST_F(Ring, MappingAShardsRingsKeepsTheirEvents) {
  std::ifstream huge_pages("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string policy((std::istreambuf_iterator<char>(huge_pages)),
                     std::istreambuf_iterator<char>());
  if (policy.find("[always]") != std::string::npos) {
    GTEST_SKIP() << "huge pages map whole stretches of slots at once here";
  }
  // About 2 MB of slots: a mapping of its own, left untouched (use_ring writes every slot).
  release_rings();
  ASSERT_TRUE(_configure_rings(16000));
  rings_ = _rings;
  _buffer_size = 16000;
  ASSERT_EQ(_ring_count, 16u);
  _configure_shards(4);
  post_interleaved_rounds();
  _map_shard_rings(&_shards[1]);
  for (uint32_t i = 0; i < _ring_count; ++i) {
    size_t pages = 0;
    const size_t resident = resident_slot_pages(_rings[i], &pages);
    if (i % 4 == 1) {
      EXPECT_EQ(resident, pages) << "ring " << i;
    } else {
      EXPECT_LT(resident, pages) << "ring " << i;
    }
  }
  for (uint32_t shard = 0; shard < 4; ++shard) _map_shard_rings(&_shards[shard]);
  std::vector<uint64_t> next(11, 0);
  int total = 0;
  for (uint32_t shard = 0; shard < 4; ++shard)
    total += take_rounds_in_order(&_shards[shard], &next);
  EXPECT_EQ(total, 200);
  _configure_shards(1);
}

// Each producer's event comes out with its type and the words of its layout (kUntouched:
// a word the layout does not name, not looked at).
TEST_F(Ring, ProducersWriteTheirLayouts) {
  void* const p = reinterpret_cast<void*>(0x1000);
  void* const q = reinterpret_cast<void*>(0x2000);
  call_stack* const s = make_stack(0);
  const auto word = [](const void* v) { return reinterpret_cast<uint64_t>(v); };
  struct layout_case {
    const char* name;
    std::function<void()> post;
    uint32_t type;
    uint64_t words[4];
  };
  const layout_case cases[] = {
      {"malloc",
       [&] { malloc_occurred(p, 24, s); },
       MALLOC_EVENT,
       {24, word(s), word(p), kUntouched}},
      {"free",
       [&] { free_occurred(p, s); },
       FREE_EVENT,
       {word(p), word(s), kUntouched, kUntouched}},
      {"realloc",
       [&] { realloc_occurred(p, q, 40, s); },
       REALLOC_EVENT,
       {word(s), word(p), word(q), 40}},
      {"memalign 16",
       [&] { memalign_occurred(q, 16, 48, s); },
       MEMALIGN_EVENT,
       {word(s), word(q), 48, kUntouched}},
      {"memalign 4096",
       [&] { memalign_occurred(q, 4096, 48, s); },
       MEMALIGN_EVENT,
       {word(s), word(q), 48, kUntouched}},
  };
  for (const layout_case& c : cases) {
    use_ring(1);
    c.post();
    memory_event event;
    ASSERT_EQ(_try_take_event(&event), 1) << c.name;
    EXPECT_EQ(event.type, c.type) << c.name;
    for (int i = 0; i < 4; ++i) {
      if (c.words[i] == kUntouched) continue;
      EXPECT_EQ(event.words[i], c.words[i]) << c.name << " word " << i;
    }
    EXPECT_EQ(_try_take_event(&event), 0);
  }
  free_stack(s);
}

// A stack posted in place is copied into the event: the caller's storage is free again at
// once, and the taken event names its own copy (with the rings' own realloc halves too).
TEST_F(Ring, StacksPostedInPlaceTravelInTheEvent) {
  use_ring(16000);
  void* frames[kInlineFrames] = {};
  for (uint32_t i = 0; i < kInlineFrames; ++i) frames[i] = reinterpret_cast<void*>(0x500 + i);
  call_stack local{kInlineFrames, frames};
  void* const p = reinterpret_cast<void*>(0x1000);
  void* q = reinterpret_cast<void*>(0x2000);
  // q in another ring than p, so that the realloc goes as two events.
  while (
      _ring_count > 1 &&
      ((reinterpret_cast<uintptr_t>(q) >> 4) * 0x9E3779B97F4A7C15ull >> 40 & (_ring_count - 1)) ==
          ((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 40 &
           (_ring_count - 1))) {
    q = static_cast<char*>(q) + 16;
  }
  ASSERT_TRUE(post_malloc_event(p, 24, &local, true));
  ASSERT_TRUE(post_realloc_event(p, q, 48, &local, false, true));
  frames[0] = nullptr;  // the events hold copies
  std::vector<memory_event> taken(8);
  int count = _take_events(taken.data(), 8, false);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) {
    memory_event& event = taken[i];
    call_stack* stack = event_fields_of(event).stack;
    ASSERT_EQ(stack, &event.inline_stack) << i;
    ASSERT_EQ(stack->count, kInlineFrames);
    for (uint32_t f = 0; f < kInlineFrames; ++f) {
      EXPECT_EQ(stack->addresses[f], reinterpret_cast<void*>(0x500 + f));
    }
  }
  int frees = 0;
  for (int i = 0; i < count; ++i) frees += taken[i].type == REALLOC_FREE_EVENT;
  EXPECT_EQ(frees, 1);
}

// The caller of a JNI producer; its own return address must be index 0 of the captured
// stack (the producer drops the capture's frame, its own and this one's).
__attribute__((noinline)) void* report_jni(void* pointer, uint64_t size, bool alloc) {
  if (alloc) {
    jni_alloc_occurred(pointer, size);
  } else {
    jni_free_occurred(pointer);
  }
  asm volatile("" ::: "memory");
  return __builtin_return_address(0);
}

TEST_F(Ring, JniProducersAreSilentUntilConfigured) {
  use_ring(1);
  const std::vector<unsigned char> slots_before = slot_bytes();
  report_jni(reinterpret_cast<void*>(0x3000), 99, true);
  report_jni(reinterpret_cast<void*>(0x3000), 0, false);
  EXPECT_EQ(current_state(), (ring_state{0, 0, 0, 0, 0}));
  EXPECT_EQ(slots_before, slot_bytes());
}

TEST_F(Ring, JniProducersPostWithTheirCallersStack) {
  use_ring(1);
  _stack_depth = 4;
  heap_mark_this_process();
  event_processing_configured.store(1);
  memory_event event;

  void* caller = report_jni(reinterpret_cast<void*>(0x3000), 99, true);
  ASSERT_EQ(_try_take_event(&event), 1);
  EXPECT_EQ(event.type, JNI_ALLOC_EVENT);
  EXPECT_EQ(event.malloc_body.size, 99u);
  EXPECT_EQ(event.malloc_body.pointer, reinterpret_cast<void*>(0x3000));
  ASSERT_GE(event.malloc_body.stack->count, 1u);
  EXPECT_LE(event.malloc_body.stack->count, 4u);
  if (!kBacktraceIntercepted) {
    EXPECT_EQ(event.malloc_body.stack->addresses[0], caller);
  }
  free_stack(event.malloc_body.stack);

  caller = report_jni(nullptr, 0, false);  // a null block is posted all the same
  ASSERT_EQ(_try_take_event(&event), 1);
  EXPECT_EQ(event.type, JNI_FREE_EVENT);
  EXPECT_EQ(event.free_body.pointer, nullptr);
  if (!kBacktraceIntercepted) {
    EXPECT_EQ(event.free_body.stack->addresses[0], caller);
  }
  free_stack(event.free_body.stack);

  report_jni(nullptr, 0, false);
  report_jni(nullptr, 0, false);  // the ring of one is full: dropped and counted
  EXPECT_EQ(current_state(), (ring_state{0, 0, 1, 1, 1}));
}

// A trigger file holds tracing back, but not the reports of the virtual machine. The gate
// is one-shot process state, so this runs in a child.
TEST_F(Ring, JniProducersIgnoreTheTraceGate) {
  char path[] = "/tmp/quorbel-ring-trigger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EXIT(
      {
        setenv("PROFILER_TRIGGER_FILE", path, 1);
        if (configure_triggering() != 0 || is_trace_enabled() != 0) _exit(2);
        use_ring(2);
        _stack_depth = 2;
        heap_mark_this_process();
        event_processing_configured.store(1);
        jni_alloc_occurred(reinterpret_cast<void*>(0x10), 8);
        jni_free_occurred(reinterpret_cast<void*>(0x10));
        _exit(current_state() == (ring_state{0, 0, 2, 2, 0}) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "Polling file");
  unlink(path);
}

// A child made by fork or _Fork inherits event_processing_configured, and may inherit _event_mutex
// held by a thread that it does not have, but not the pipeline: its JNI producers do nothing and
// return. Here the forking thread itself holds the mutex, which blocks just the same.
TEST_F(Ring, JniProducersDoNothingInAForkedChild) {
  use_ring(4);
  _stack_depth = 2;
  heap_mark_this_process();
  event_processing_configured.store(1);
  pthread_mutex_lock(&_event_mutex);
  for (bool plain_fork : {true, false}) {
    SCOPED_TRACE(plain_fork ? "fork" : "_Fork");
    const pid_t child = plain_fork ? fork() : _Fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      jni_alloc_occurred(reinterpret_cast<void*>(0x10), 8);
      jni_free_occurred(reinterpret_cast<void*>(0x10));
      _exit(_pending_event_count() == 0 ? 0 : 3);
    }
    int status = 0;
    pid_t waited = 0;
    for (int tries = 0; tries < 500 && waited == 0; ++tries) {
      waited = waitpid(child, &status, WNOHANG);
      if (waited == 0) usleep(10000);
    }
    if (waited == 0) kill(child, SIGKILL);
    EXPECT_EQ(waited, child) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (waited == 0) waitpid(child, &status, 0);
  }
  pthread_mutex_unlock(&_event_mutex);
  event_processing_configured.store(0);
  EXPECT_EQ(current_state(), (ring_state{0, 0, 0, 0, 0}));
}

// Producers on many threads against one consumer: every event is either taken once or
// counted as dropped, and each producer's events arrive in the order it posted them. The
// consumer takes one event at a time (waiting or polling) or takes batches, as the
// processing thread does: without waiting first, then waiting when none was pending.
enum class taking { blocking, polling, batches };
class RingConcurrency : public Ring, public testing::WithParamInterface<taking> {};

// One turn of the consumer: the events taken into out (at most kTakeAtOnce).
constexpr int kTakeAtOnce = 5;
int take_some(taking how, memory_event* out) {
  switch (how) {
    case taking::blocking:
      _take_event(out);
      return 1;
    case taking::polling:
      if (_try_take_event(out) != 0) return 1;
      sched_yield();
      return 0;
    case taking::batches: {
      const int taken = _take_events(out, kTakeAtOnce, false);
      return taken != 0 ? taken : _take_events(out, kTakeAtOnce, true);
    }
  }
  return 0;
}

TEST_P(RingConcurrency, EveryEventIsTakenOnceOrCountedAsDropped) {
  const taking how = GetParam();
  constexpr int kProducers = 8;
  constexpr uintptr_t kEach = 20000;
  constexpr uintptr_t kSentinel = ~uintptr_t{0};
  use_ring(64);

  std::vector<std::vector<uint8_t>> seen(kProducers, std::vector<uint8_t>(kEach, 0));
  uint64_t consumed = 0, duplicates = 0, out_of_order = 0, foreign = 0;
  std::thread consumer([&] {
    std::vector<int64_t> last(kProducers, -1);
    for (;;) {
      memory_event events[kTakeAtOnce];
      const int taken = take_some(how, events);
      for (int i = 0; i < taken; ++i) {
        const memory_event& event = events[i];
        const auto pointer = reinterpret_cast<uintptr_t>(event.malloc_body.pointer);
        if (event.malloc_body.stack->addresses[0] != event.malloc_body.pointer) ++foreign;
        free_stack(event.malloc_body.stack);
        if (pointer == kSentinel) return;  // the last event posted
        const uintptr_t producer = pointer / kEach, sequence = pointer % kEach;
        if (seen[producer][sequence]++ != 0) ++duplicates;
        if (static_cast<int64_t>(sequence) <= last[producer]) ++out_of_order;
        last[producer] = static_cast<int64_t>(sequence);
        ++consumed;
      }
    }
  });
  std::vector<std::thread> producers;
  for (uintptr_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (uintptr_t i = 0; i < kEach; ++i) post_malloc(p * kEach + i);
    });
  }
  for (std::thread& t : producers) t.join();
  // The producers are done, so only the sentinel can be dropped now; retry until it is in.
  uint32_t sentinel_drops = 0;
  for (;;) {
    const uint32_t drops_before = current_state().discarded;
    post_malloc(kSentinel);
    if (current_state().discarded == drops_before) break;
    ++sentinel_drops;
    sched_yield();
  }
  consumer.join();

  const ring_state end = current_state();
  EXPECT_EQ(consumed + (end.discarded - sentinel_drops), kProducers * kEach);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(end.pending, 0);
  EXPECT_EQ(end.write, end.read);
  EXPECT_GE(end.maximum, 1u);
  EXPECT_LE(end.maximum, 64u);
}

// With the overflow, a consumer that falls behind eight producers costs memory, not events:
// every event is taken once, in each producer's order, and none is dropped.
TEST_P(RingConcurrency, WithTheOverflowEveryEventIsTakenOnceInOrder) {
  const taking how = GetParam();
  constexpr int kProducers = 8;
  constexpr uintptr_t kEach = 20000;
  use_ring(64);
  use_overflow();
  std::vector<int64_t> last(kProducers, -1);
  uint64_t consumed = 0, out_of_order = 0;
  std::thread consumer([&] {
    memory_event events[kTakeAtOnce];
    while (consumed < kProducers * kEach) {
      const int taken = take_some(how, events);
      for (int i = 0; i < taken; ++i) {
        const auto pointer = reinterpret_cast<uintptr_t>(events[i].malloc_body.pointer);
        free_stack(events[i].malloc_body.stack);
        const uintptr_t producer = pointer / kEach, sequence = pointer % kEach;
        if (static_cast<int64_t>(sequence) <= last[producer]) ++out_of_order;
        last[producer] = static_cast<int64_t>(sequence);
        ++consumed;
      }
      // Slower than the producers, so that the rings fill.
      if (consumed % 4096 < kTakeAtOnce) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> producers;
  for (uintptr_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (uintptr_t i = 0; i < kEach; ++i) post_malloc(p * kEach + i);
    });
  }
  for (std::thread& t : producers) t.join();
  consumer.join();
  const ring_state end = current_state();
  EXPECT_EQ(consumed, kProducers * kEach);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(end.discarded, 0u);
  EXPECT_EQ(end.pending, 0);
  for (int64_t seen : last) EXPECT_EQ(seen, static_cast<int64_t>(kEach) - 1);
  EXPECT_EQ(_overflow_bytes.load(), 0u);
}

std::string taking_name(const testing::TestParamInfo<taking>& info) {
  switch (info.param) {
    case taking::blocking:
      return "Blocking";
    case taking::polling:
      return "Polling";
    case taking::batches:
      return "Batches";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Consumers, RingConcurrency,
                         testing::Values(taking::blocking, taking::polling, taking::batches),
                         taking_name);

}  // namespace
