// Running out of memory in the middle of the processing thread's and the writer's work.
// Each module's test seam gets a heap that refuses exactly one request; the records that
// survive must be safe to print, and nothing made for a record that is given up may stay
// behind.
#include <dlfcn.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/aht_avl.h"
#include "base/string_util.h"
#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

// A heap over malloc that refuses request number fail_at (counting from 0) and knows which
// blocks it handed out. One per seam, so that each seam's requests are counted on their own.
template <int Seam>
struct refusing_heap {
  static inline long fail_at = -1;
  static inline long requests = 0;
  static inline long bad_releases = 0;
  // Never destroyed, so that blocks left in tables stay reachable until the process ends.
  static std::set<void*>& live() {
    static auto* blocks = new std::set<void*>;
    return *blocks;
  }
  // Blocks still live are kept reachable (records stay in abandoned tables), not released.
  static void reset(long refuse) {
    fail_at = refuse;
    requests = 0;
    bad_releases = 0;
    static auto* retired = new std::vector<void*>;
    retired->insert(retired->end(), live().begin(), live().end());
    live().clear();
  }
  static void* allocate(size_t size) {
    if (requests++ == fail_at) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    live().insert(block);
    return block;
  }
  static void release(void* block) {
    if (block == nullptr) return;
    if (live().erase(block) == 0) {
      bad_releases++;  // not ours: must never happen
      return;
    }
    std::free(block);
  }
};
using records_heap = refusing_heap<0>;
using strings_heap = refusing_heap<1>;
using tables_heap = refusing_heap<2>;

// Strings and records share one release, because records release their strings.
void release_any(void* block) {
  if (strings_heap::live().erase(block) != 0) {
    std::free(block);
    return;
  }
  records_heap::release(block);
}

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_tables();
    records_heap::reset(-1);
    strings_heap::reset(-1);
    tables_heap::reset(-1);
    set_event_processing_memory_for_testing(records_heap::allocate, release_any);
    set_string_util_memory_for_testing(strings_heap::allocate, release_any);
    set_aht_avl_memory(tables_heap::allocate, tables_heap::release);
  }
  void TearDown() override {
    set_event_processing_memory_for_testing(nullptr, nullptr);
    set_string_util_memory_for_testing(nullptr, nullptr);
    set_aht_avl_memory(nullptr, nullptr);
    EXPECT_EQ(records_heap::bad_releases + tables_heap::bad_releases, 0);
    EXPECT_STREQ(_unknown_string, "*Unknown*");
  }
};

const uintptr_t kUnmapped1 = 0x1a00, kUnmapped2 = 0x1b00;
uintptr_t in_libc() {
  return reinterpret_cast<uintptr_t>(&getenv) + 4;
}
std::string libc_name() {
  Dl_info info;
  dladdr(reinterpret_cast<void*>(in_libc()), &info);
  return info.dli_fname;
}
char block;

std::string message(const char* text, int line) {
  return std::string("QUORBEL ERROR: ") + text +
         ", File: src/event_processing, Line: " + std::to_string(line) + "\n";
}

// The library's name (request 0), its symbol (1); unresolved entries share "*Unknown*" and
// take no copy. A frame whose symbol could not be copied keeps its library and offset.
TEST_F(FailureTest, FailedStringCopyKeepsTheRecordSafeToPrint) {
  struct {
    long refuse;
    std::string err;
    bool library_known;   // entry 2 names libc
    bool symbols_shared;  // every entry names the shared "*Unknown*"
  } cases[] = {
      {-1, "", true, false},
      {0, message("Malloc failed", 565), false, false},
      {1, message("Malloc failed", 595), true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    fresh_tables();
    strings_heap::reset(c.refuse);
    call_stack* stack = make_stack({kUnmapped1, kUnmapped2, in_libc()});
    stderr_capture err;
    _record_allocation(&block, 10, stack, 0);
    EXPECT_EQ(err.text(), c.err);

    caller_record* record = find_caller(ALLOCATOR, {kUnmapped1, kUnmapped2, in_libc()});
    ASSERT_NE(record, nullptr);  // kept, and the allocation counted and tracked
    EXPECT_EQ(counters_of(record), (counters{10, 1, 0, 0}));
    EXPECT_EQ(table_size(_shards[0].allocations), 1);
    const frame_info* const* f = record->frames;
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(f[i]->library, &_unknown_library);
      EXPECT_EQ(f[i]->symbol, _unknown_string);
      EXPECT_EQ(f[i]->offset, 0u);
    }
    if (c.symbols_shared) {
      // No copy is left behind: all entries point at the one shared text.
      for (int i = 0; i < 3; i++) EXPECT_EQ(f[i]->symbol, _unknown_string) << i;
      EXPECT_EQ(strings_heap::live().size(), c.library_known ? 1u : 0u);  // libc's name
    }
    if (c.library_known) {
      EXPECT_EQ(f[2]->library->name, libc_name());
      EXPECT_EQ(f[2]->offset, 4u);
      if (!c.symbols_shared) {
        EXPECT_STREQ(f[2]->symbol, "getenv");
      }
    } else {
      EXPECT_EQ(f[2]->library, &_unknown_library);  // the name could not be copied
      EXPECT_STREQ(f[2]->symbol, "getenv");
      EXPECT_EQ(f[2]->offset, 4u);
    }
    // The writer prints the record like any other.
    FILE* out = std::tmpfile();
    _write_snapshot(fileno(out), 0, 0, 0, _gather_snapshot());
    std::string text = read_stream(out);
    std::fclose(out);
    EXPECT_NE(text.find("STACK_1:*Unknown*((nil)):*Unknown*+(nil) (0x1b00)\n"), std::string::npos);
    free_stack(stack);
  }
}

// Requests of the module's own heap for a new stack: the block table's first slots (0),
// caller record (1), frame entries (2), library record (3), the frame table's slots (4).
// Without entries the record still counts, its frame unnamed; without slots the entry
// names its frame but is not kept for later records.
TEST_F(FailureTest, FailedRecordAllocations) {
  struct {
    long refuse;
    std::string err;
    bool record_made;
    uint64_t counted;  // bytes on the record
    int tracked;       // blocks in the allocation table
    bool named;        // the frame names getenv
    bool in_libc;      // and its library
    size_t live;       // blocks of the module's heap in use after
    size_t strings;    // copies of names
  } cases[] = {
      {0, message("Malloc failed", 737), false, 0, 0, false, false, 0, 0},
      {1, message("Malloc failed", 646), false, 0, 0, false, false, 1, 0},
      {2, message("Malloc failed", 666), true, 10, 1, false, false, 2, 0},
      {3, message("Malloc failed", 555), true, 10, 1, true, false, 4, 1},
      {4, "", true, 10, 1, true, true, 4, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    fresh_tables();
    records_heap::reset(c.refuse);
    strings_heap::reset(-1);
    call_stack* stack = make_stack({in_libc()});
    stderr_capture err;
    _record_allocation(&block, 10, stack, 0);
    EXPECT_EQ(err.text(), c.err);
    caller_record* record = find_caller(ALLOCATOR, {in_libc()});
    EXPECT_EQ(record != nullptr, c.record_made);
    EXPECT_EQ(table_size(_shards[0].allocations), c.tracked);
    EXPECT_EQ(records_heap::live().size(), c.live);
    if (record != nullptr) {
      EXPECT_EQ(record->total_allocated, c.counted);
      EXPECT_STREQ(record->frames[0]->library->name, c.in_libc ? libc_name().c_str() : "*Unknown*");
      EXPECT_STREQ(record->frames[0]->symbol, c.named ? "getenv" : "*Unknown*");
    }
    EXPECT_EQ(strings_heap::live().size(), c.strings);
    free_stack(stack);
  }
}

// The table node of a new stack's library (0). (The block table takes no node: a block
// table that cannot grow is the first case of FailedRecordAllocations; the caller table
// takes none either, see CallerTableThatCannotGrowGivesTheRecordUp.)
TEST_F(FailureTest, FailedTableInsertions) {
  const std::string avl_first = "QUORBEL ERROR: Malloc failed!, File: src/aht_avl, Line: 430\n";
  struct {
    long refuse;
    std::string err;
    bool record_made;
    int tracked;
  } cases[] = {
      {0,
       avl_first + "QUORBEL ERROR: Couldn't insert library record for " + libc_name() +
           " into the library table: 1 File: src/event_processing, Line 575\n",
       true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    fresh_tables();
    records_heap::reset(-1);
    strings_heap::reset(-1);
    tables_heap::reset(c.refuse);
    call_stack* stack = make_stack({in_libc()});
    stderr_capture err;
    _record_allocation(&block, 10, stack, 0);
    EXPECT_EQ(err.text(), c.err);
    caller_record* record = find_caller(ALLOCATOR, {in_libc()});
    ASSERT_EQ(record != nullptr, c.record_made);
    EXPECT_EQ(table_size(_shards[0].allocations), c.tracked);
    if (record != nullptr) {
      // The counters keep the allocation even when the block could not be tracked.
      EXPECT_EQ(counters_of(record), (counters{10, 1, 0, 0}));
      EXPECT_EQ(record->frames[0]->library->name, libc_name());
      EXPECT_EQ(table_size(_library_table), c.refuse == 0 ? 0 : 1);
    } else {
      // Only the library record and its name outlive the record given up (and the block
      // table's slots, made first).
      EXPECT_EQ(records_heap::live().size(), 2u);
      EXPECT_EQ(strings_heap::live().size(), 1u);
    }
    free_stack(stack);
  }
}

TEST_F(FailureTest, SnapshotEntryFailureWritesWhatWasGathered) {
  call_stack* first = make_stack({kUnmapped1});
  call_stack* second = make_stack({kUnmapped2});
  _record_allocation(&block, 1, first, 0);
  _record_free(&block + 1, second, 0, 0);
  records_heap::reset(1);  // the second entry
  stderr_capture err;
  FILE* out = std::tmpfile();
  _snapshot(fileno(out), 0);
  EXPECT_EQ(err.text(), message("Malloc Failed", 1068));
  // The records are gathered in the caller table's order: either one may be the first.
  const std::string header =
      "TIMESTAMP:Thu Jan  1 00:00:00 1970\nMAX_PENDING:0\nDISCARDED_EVENTS:0\n";
  const std::string allocator =
      "STACK_0:*Unknown*((nil)):*Unknown*+(nil) (0x1a00)\nTYPE:ALLOCATOR\n"
      "TOTAL_ALLOCATED:1\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
  const std::string unmatched =
      "STACK_0:*Unknown*((nil)):*Unknown*+(nil) (0x1b00)\nTYPE:UNMATCHED_FREER\n"
      "UNMATCHED_FREES:1\n";
  const std::string text = read_stream(out);
  EXPECT_TRUE(text == header + allocator + "END\n" || text == header + unmatched + "END\n") << text;
  EXPECT_TRUE(records_heap::live().empty());  // the entries are released
  // The next period starts afresh.
  std::fclose(out);
  out = std::tmpfile();
  _snapshot(fileno(out), 0);
  EXPECT_NE(read_stream(out).find("TYPE:UNMATCHED_FREER\nUNMATCHED_FREES:1\nEND\n"),
            std::string::npos);
  std::fclose(out);
  free_stack(first);
  free_stack(second);
}

// The caller table starts with 1,024 slots and grows once more than half would be used.
// When it cannot, the new record is given up whole, and the records already in it stay.
TEST_F(FailureTest, CallerTableThatCannotGrowGivesTheRecordUp) {
  constexpr uintptr_t kFull = 512;
  pthread_mutex_lock(&_caller_table_mutex);
  for (uintptr_t i = 0; i < kFull; ++i) {
    call_stack* stack = make_stack({0x10000 + i * 16});
    ASSERT_NE(_get_caller_record(stack, ALLOCATOR), nullptr);
    free_stack(stack);
  }
  const size_t live = records_heap::live().size();
  records_heap::reset(1);  // the record with its frames (0), the table's growth (1)
  call_stack* stack = make_stack({kUnmapped1});
  stderr_capture err;
  EXPECT_EQ(_get_caller_record(stack, ALLOCATOR), nullptr);
  pthread_mutex_unlock(&_caller_table_mutex);
  EXPECT_EQ(err.text(), message("Couldn't insert caller into table", 678));
  EXPECT_TRUE(records_heap::live().empty()) << "everything made for the record is released";
  EXPECT_GT(live, 0u);
  EXPECT_EQ(callers_of_type(ALLOCATOR), static_cast<int>(kFull));
  EXPECT_EQ(find_caller(ALLOCATOR, {kUnmapped1}), nullptr);
  EXPECT_NE(find_caller(ALLOCATOR, {0x10000}), nullptr);
  free_stack(stack);
}

TEST(BuildTables, EachTableThatCannotBeCreatedIsReported) {
  constexpr long kShards = kMaxShards;
  struct {
    long refuse;
    int32_t result;
    std::string err;
  } cases[] = {
      // One allocation table a shard, then the caller table, the library table and one
      // JNI allocation table a shard.
      {0, 1, message("Couldn't allocate allocation table", 1290)},
      {kShards - 1, 1, message("Couldn't allocate allocation table", 1290)},
      {kShards, 2, message("Couldn't allocate caller table", 1300)},
      {kShards + 1, 4, message("Couldn't allocate library table", 1310)},
      {kShards + 2, 8, message("Couldn't allocate JNI allocation table", 1318)},
      {2 * kShards + 1, 8, message("Couldn't allocate JNI allocation table", 1318)},
      {2 * kShards + 2, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    tables_heap::reset(c.refuse);
    // The block tables come from the module's heap, the others from the tables': one
    // refusing heap counts the requests of both.
    set_aht_avl_memory(tables_heap::allocate, tables_heap::release);
    set_event_processing_memory_for_testing(tables_heap::allocate, tables_heap::release);
    stderr_capture err;
    EXPECT_EQ(_build_tables(), c.result);
    set_aht_avl_memory(nullptr, nullptr);
    set_event_processing_memory_for_testing(nullptr, nullptr);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
