// Report snapshots byte for byte: whole snapshots of known caller records against golden
// files, and the ring's per-period counters across successive snapshots.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

// Builds caller records by hand or by feeding events through the rings, renders snapshots into
// temporary files and compares the text exactly with golden files or with strings put together in
// the test. Hand-made records go into the global caller table, from which a later snapshot gathers
// them. One path is given its status values as arguments, while the other runs the full snapshot
// and so reports what the rings counted. Because the tables are global, the fixture renews them
// before each test.
std::string golden(const char* name) {
  std::ifstream in(std::string(QUORBEL_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base is a made-up number, not where anything is loaded, so the expected text is the same on
// every run.
library_record* library(const char* name, uintptr_t base) {
  auto* record = static_cast<library_record*>(dlmalloc(sizeof(library_record)));
  record->name = local_strdup(name);
  record->base = reinterpret_cast<void*>(base);
  return record;
}

// Offset and address are given separately and nothing here checks that they agree.
struct frame_fields {
  library_record* library;
  const char* symbol;
  uint64_t offset;
  uintptr_t address;
};

// A caller record as the processing thread would have made it, entered into its table.
caller_record* add_record(uint32_t type, std::vector<frame_fields> frames, counters c) {
  auto* record = static_cast<caller_record*>(dlcalloc(1, sizeof(caller_record)));
  record->type = type;
  record->stack = static_cast<call_stack*>(dlmalloc(sizeof(call_stack)));
  record->stack->count = static_cast<uint32_t>(frames.size());
  // The extra byte keeps the request above zero for an empty stack, where malloc could otherwise
  // return null; the extra element below does the same for the frames.
  record->stack->addresses = static_cast<void**>(dlmalloc(frames.size() * sizeof(void*) + 1));
  record->frames =
      static_cast<const frame_info**>(dlcalloc(frames.size() + 1, sizeof(const frame_info*)));
  for (size_t i = 0; i < frames.size(); i++) {
    record->stack->addresses[i] = reinterpret_cast<void*>(frames[i].address);
    auto* frame = static_cast<frame_info*>(dlmalloc(sizeof(frame_info)));
    *frame = {reinterpret_cast<void*>(frames[i].address), frames[i].library,
              local_strdup(frames[i].symbol), frames[i].offset};
    record->frames[i] = frame;
  }
  record->total_allocated = c.total_allocated;
  record->number_of_allocations = c.number_of_allocations;
  record->total_freed = c.total_freed;
  record->number_of_frees = c.number_of_frees;
  // The lock is held over both steps, so the room reserved is still there when the record is
  // entered.
  pthread_mutex_lock(&_caller_table_mutex);
  EXPECT_TRUE(caller_index_reserve());
  caller_index_add(record);
  pthread_mutex_unlock(&_caller_table_mutex);
  return record;
}

// The pending and discarded figures come from the caller, so a test can print extreme values
// without driving the rings. Output goes through the descriptor, and closing the stream removes
// the temporary file.
std::string snapshot_text(time_t now, uint32_t maximum_pending, uint32_t discarded) {
  FILE* out = std::tmpfile();
  _write_snapshot(fileno(out), now, maximum_pending, discarded, _gather_snapshot());
  std::string text = read_stream(out);
  std::fclose(out);
  return text;
}

// The whole snapshot as the writer thread takes it, ring counters included.
std::string full_snapshot(time_t now) {
  FILE* out = std::tmpfile();
  _snapshot(fileno(out), now);
  std::string text = read_stream(out);
  std::fclose(out);
  return text;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_tables(); }
};

TEST_F(WriterTest, SnapshotOfAnAllocatorAndAnUnmatchedFreer) {
  library_record* codec = library("/opt/app/lib/libcodec.so", 0x7fff9a000000);
  library_record* server = library("/opt/app/bin/server", 0x10000000);
  add_record(ALLOCATOR,
             {{codec, "codec_open", 0x5c, 0x7fff9a01235c},
              {codec, "codec_init", 0x120, 0x7fff9a0108a0},
              {server, "main", 0x3c, 0x1000093c}},
             {12288, 3, 4096, 1});
  add_record(UNMATCHED_FREER,
             {{codec, "codec_close", 0x28, 0x7fff9a012828},
              {&_unknown_library, "*Unknown*", 0, 0x7fff9b001234}},
             {2, 77, 88, 99});  // only the first counter belongs to an unmatched type
  // The time is 09:01:00 on 6 January 2025 in UTC.
  EXPECT_EQ(snapshot_text(1736154060, 17, 0), golden("example_snapshot.txt"));
}

TEST_F(WriterTest, BlocksComeByTypeThenByStackOrder) {
  library_record* x = library("/lib/x.so", 0x7f0000000000);
  // Offsets count from 1 at the innermost frame, so each frame line shows its place in the stack.
  auto frames = [x](std::vector<uintptr_t> addresses) {
    std::vector<frame_fields> result;
    for (size_t i = 0; i < addresses.size(); i++) result.push_back({x, "fn", i + 1, addresses[i]});
    return result;
  };
  // Entered in scrambled order; the golden file holds the report order.
  add_record(UNMATCHED_JNI_REALLOCER, frames({0x90}), {3, 99, 99, 99});
  // The total is the largest 64-bit unsigned value, which would come out as -1 if printed as
  // signed.
  add_record(ALLOCATOR, frames({0x10, 0x10, 0x10}), {18446744073709551615u, 4, 1, 1});
  add_record(UNMATCHED_FREER, frames({0x60}), {6, 0, 0, 0});
  // An allocator with no frames at all is the shortest possible stack.
  add_record(ALLOCATOR, frames({}), {10, 1, 0, 0});
  add_record(UNMATCHED_JNI_FREER, frames({0x80}), {2, 0, 0, 0});
  add_record(ALLOCATOR, frames({0x20, 0x40}), {300, 3, 300, 3});
  add_record(JNI_ALLOCATOR, frames({0x50}), {50, 5, 5, 1});
  // Against the other two-frame stack, the outermost addresses (0x10 and 0x40) give the opposite
  // order to the innermost ones (0x30 and 0x20), so the direction of comparison shows.
  add_record(ALLOCATOR, frames({0x30, 0x10}), {200, 2, 100, 1});
  add_record(UNMATCHED_REALLOCER, frames({0x70}), {1, 0, 0, 0});
  add_record(UNMATCHED_FREER, frames({0x61}), {7, 0, 0, 0});
  EXPECT_EQ(snapshot_text(0, 4294967295u, 1), golden("order_snapshot.txt"));
}

// Stacks of one length that share their outer frames differ only further in: every such
// pair must still come in stack order, as must the long frame lines of a real path.
TEST_F(WriterTest, StacksSharingOuterFramesComeInStackOrder) {
  library_record* x = library("/usr/lib/x86_64-linux-gnu/libexample-with-a-long-name.so.1", 0x1);
  using key = std::pair<uint32_t, std::vector<uintptr_t>>;  // type, addresses innermost first
  std::vector<key> entered;
  // Each type gets two outer frames, each with six three-frame stacks and one single-frame stack:
  // 28 distinct records.
  for (uint32_t type : {UNMATCHED_FREER, ALLOCATOR}) {
    for (uintptr_t outer : {0x30, 0x10}) {
      for (uintptr_t middle : {0x20, 0x40, 0x10}) {
        for (uintptr_t inner : {0x50, 0x10}) entered.push_back({type, {inner, middle, outer}});
      }
      entered.push_back({type, {outer}});
    }
  }
  for (const key& k : entered) {
    std::vector<frame_fields> frames;
    for (uintptr_t address : k.second) frames.push_back({x, "fn", 1, address});
    add_record(k.first, frames, {1, 1, 0, 0});
  }
  // Order is type, then number of frames, then addresses from the outermost inwards, hence the
  // reverse iterators. {0x50, 0x10, 0x10} precedes {0x10, 0x20, 0x10}, since the middle frame
  // decides before the innermost is looked at.
  auto before = [](const key& a, const key& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
    return std::lexicographical_compare(a.second.rbegin(), a.second.rend(), b.second.rbegin(),
                                        b.second.rend());
  };
  std::vector<key> expected = entered;
  std::sort(expected.begin(), expected.end(), before);

  std::istringstream text(snapshot_text(0, 0, 0));
  std::vector<key> written;
  std::vector<uintptr_t> stack;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("STACK_", 0) == 0) {
      // The frame number must equal the frames read so far, so numbering has to restart at 0 in
      // every block.
      ASSERT_EQ(
          line.rfind("STACK_" + std::to_string(stack.size()) + ":" + x->name + "(0x1):fn+0x1 (", 0),
          0u)
          << line;
      // The library base is in parentheses too, so the address is read from the last one; parsing
      // stops at the closing parenthesis.
      stack.push_back(std::stoull(line.substr(line.rfind('(') + 1), nullptr, 16));
    } else if (line.rfind("TYPE:", 0) == 0) {
      // The type line follows its frames, so it completes the stack collected so far.
      written.push_back({line == "TYPE:ALLOCATOR" ? ALLOCATOR : UNMATCHED_FREER, stack});
      stack.clear();
    }
  }
  EXPECT_EQ(written, expected);
}

TEST_F(WriterTest, NoRecordsGiveTheStatusLinesAndEnd) {
  EXPECT_EQ(snapshot_text(1736154060, 0, 0),
            "TIMESTAMP:Mon Jan  6 09:01:00 2025\nMAX_PENDING:0\nDISCARDED_EVENTS:0\nEND\n");
}

TEST_F(WriterTest, RingCountersCoverOnePeriodAndBlocksRepeat) {
  // A ring of two slots, no overflow and no consumer: the third to fifth events are dropped.
  _overflow_cap_bytes = 0;
  ASSERT_TRUE(_configure_rings(2));
  _buffer_size = 2;
  uint32_t maximum, discarded;
  // Draws off whatever was counted earlier, so that the first period starts from zero.
  _take_ring_counters(&maximum, &discarded);
  char blocks[5];
  // Sizes run from 100 to 104; the two slots keep 100 and 101.
  for (int i = 0; i < 5; i++) malloc_occurred(&blocks[i], 100 + i, make_stack({0x1a00}));

  const char* status = "TIMESTAMP:Thu Jan  1 00:01:00 1970\nMAX_PENDING:%u\nDISCARDED_EVENTS:%u\n";
  auto expected = [status](unsigned pending, unsigned discarded, const std::string& blocks) {
    char head[200];
    snprintf(head, sizeof head, status, pending, discarded);
    return head + blocks + "END\n";
  };
  // No block appears yet, because the kept events have not been processed.
  EXPECT_EQ(full_snapshot(60), expected(2, 3, ""));

  // The two events were still waiting in the new period, when the processing thread took them.
  memory_event event;
  while (_try_take_event(&event)) _process_event(&event);
  // Both events share one stack and so merge into one record: 100 + 101 = 201 bytes in two
  // allocations.
  std::string block =
      "STACK_0:*Unknown*((nil)):*Unknown*+(nil) (0x1a00)\nTYPE:ALLOCATOR\n"
      "TOTAL_ALLOCATED:201\nNUMBER_OF_ALLOCATIONS:2\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
  EXPECT_EQ(full_snapshot(60), expected(2, 0, block));
  // Nothing waited during this period, so the maximum falls to 0, while the record's totals carry
  // over.
  EXPECT_EQ(full_snapshot(60), expected(0, 0, block));

  // The next period counts afresh.
  malloc_occurred(&blocks[0], 1, make_stack({0x1a00}));
  // The new event is pending but unprocessed, so the block still says 201.
  EXPECT_EQ(full_snapshot(60), expected(1, 0, block));
  // The cap is global and would otherwise stay at zero for later tests.
  _overflow_cap_bytes = kDefaultOverflowBytes;
}

}  // namespace
