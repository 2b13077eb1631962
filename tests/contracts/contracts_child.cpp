// Runs contracts_host with the library preloaded, untraced (no start) and traced through
// the launcher with each unwinder: errno after failing requests and across releases, the
// heap's bytes in use while thousands of threads come and go, and the blocks that a linked
// library's constructor allocates before the library's own constructor runs.
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

using quorbel_test::child_result;
using quorbel_test::environment;
using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::report;
using quorbel_test::report_block;
using quorbel_test::report_snapshot;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;

namespace {

struct mode {
  const char* name;
  const char* unwinder;  // null: preloaded, never started
};

const mode kModes[] = {
    {"untraced", nullptr}, {"traced_backtrace", "backtrace"}, {"traced_libunwind", "libunwind"}};

environment clean() {
  return {{"PROFILER_WRITE_PERIOD_SECONDS", std::nullopt},
          {"PROFILER_STACK_DEPTH", std::nullopt},
          {"PROFILER_TRIGGER_FILE", std::nullopt},
          {"LD_PRELOAD", std::nullopt}};
}

child_result run_host(const mode& m, const std::vector<std::string>& options,
                      const std::vector<std::string>& arguments, int timeout,
                      const scratch_directory* where = nullptr) {
  scratch_directory own;
  const scratch_directory& directory = where != nullptr ? *where : own;
  std::vector<std::string> argv;
  environment env = clean();
  if (m.unwinder == nullptr) {
    env["LD_PRELOAD"] = QUORBEL_LIBRARY;
  } else {
    argv = {QUORBEL_LAUNCHER, "output=report.log", std::string("unwinder=") + m.unwinder};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
  }
  argv.push_back(QUORBEL_CONTRACTS_HOST);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  child_result result = run_child(argv, directory.path(), env, timeout);
  EXPECT_FALSE(result.timed_out);
  if (m.unwinder != nullptr) {
    EXPECT_NE(result.err.find("Linux Quorbel Version"), std::string::npos) << result.err;
  }
  return result;
}

void PrintTo(const mode& m, std::ostream* os) {
  *os << m.name;
}

// The counters of every block of the type whose innermost frame is the site, summed.
void expect_counts(const report_snapshot& snapshot, const std::string& type,
                   const std::string& site, const std::map<std::string, uint64_t>& expected) {
  std::map<std::string, uint64_t> found;
  size_t records = 0;
  for (const report_block* block : snapshot.find(type, site)) {
    ++records;
    for (const auto& [name, value] : block->counters) found[name] += value;
  }
  ASSERT_GT(records, 0u) << "no " << type << " block at " << site;
  for (const auto& [name, value] : expected) EXPECT_EQ(found[name], value) << site << " " << name;
}

class Contracts : public testing::TestWithParam<mode> {};

// Every failing request of every entry point sets errno; free and realloc(p, 0) of small,
// large, mapped and foreign blocks keep it, also while munmap, mremap and madvise fail.
TEST_P(Contracts, ErrnoAfterFailuresAndAcrossReleases) {
  for (const char* scenario : {"errno", "errno-refused"}) {
    child_result result = run_host(GetParam(), {}, {scenario}, 60);
    EXPECT_EQ(result.exit_status, 0) << scenario << "\n" << result.err;
    EXPECT_EQ(result.out.rfind("errno checks ", 0), 0u) << scenario << "\n" << result.out;
  }
}

// 2,000 threads one after another, each allocating and freeing (also from a key destructor
// that runs after the agent's, and in glibc's own clean-up after every destructor): the
// bytes in use after all of them stay where they were after the first 200, within the
// fixed bound of the agent's pools. Those are the records that the processing thread hands
// back for reuse (no more than the ring holds at once, plus a thread's reserve and a chain
// in the making) and its two pools of table records. A record reserve left behind by every
// thread that ends would pass the bound several times over.
TEST_P(Contracts, ThreadsThatEndLeaveNoMemoryBehind) {
  constexpr size_t kBuffers = 2048;
  constexpr size_t kTablePools = 512 * 1024;
  for (size_t depth : {5, 32}) {
    child_result result = run_host(
        GetParam(), {"stack_depth=" + std::to_string(depth), "buffers=" + std::to_string(kBuffers)},
        {"threads", "2000"}, 240);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    size_t warm = 0;
    size_t end = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "in use after 200 threads %zu after 2000 threads %zu",
                          &warm, &end),
              2)
        << result.out;
    // A record and its addresses are one block, with the heap's own word and rounding.
    const size_t record_block = 16 + depth * 8 + 16;
    const size_t bound = (kBuffers + 128) * record_block + kTablePools;
    EXPECT_LT(end, warm + bound) << "depth " << depth << ": " << result.out;
    if (GetParam().unwinder == nullptr) break;  // the depth means nothing untraced
  }
}

// Launched, the agent starts at the first allocation that a linked library's constructor
// makes itself (before the library's own constructor could run): those blocks are traced,
// and resized and freed in main they are matched. What the C library allocated on the
// constructor's behalf before that is the stated limit: its free is the one unmatched.
TEST_P(Contracts, AllocationsOfConstructorsBeforeStartUp) {
  scratch_directory directory;
  const mode& m = GetParam();
  child_result result = run_host(m, {"write_period_seconds=1"}, {"constructor"}, 60, &directory);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  if (m.unwinder == nullptr) {
    EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
    return;
  }
  EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "Linux Quorbel Version"), 1);
  EXPECT_EQ(result.err.find("Unmatched realloc processed"), std::string::npos) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty());
  const report_snapshot& last = parsed.snapshots.back();
  expect_counts(last, "ALLOCATOR", "constructor_site_malloc",
                {{"TOTAL_ALLOCATED", 2402},
                 {"NUMBER_OF_ALLOCATIONS", 2},
                 {"TOTAL_FREED", 2402},
                 {"NUMBER_OF_FREES", 2}});
  expect_counts(last, "ALLOCATOR", "constructor_site_calloc",
                {{"TOTAL_ALLOCATED", 1203},
                 {"NUMBER_OF_ALLOCATIONS", 1},
                 {"TOTAL_FREED", 1203},
                 {"NUMBER_OF_FREES", 1}});
  expect_counts(last, "ALLOCATOR", "main_site_realloc",
                {{"TOTAL_ALLOCATED", 6002}, {"NUMBER_OF_ALLOCATIONS", 2}});
  expect_counts(last, "UNMATCHED_FREER", "main_site_free_copy", {{"UNMATCHED_FREES", 1}});
  // The blocks of the constructor itself: no unmatched record anywhere else.
  size_t unmatched = 0;
  for (const report_block& block : last.blocks) {
    if (block.type.rfind("UNMATCHED_", 0) == 0) ++unmatched;
  }
  EXPECT_EQ(unmatched, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Contracts, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<mode>& info) { return info.param.name; });

}  // namespace
