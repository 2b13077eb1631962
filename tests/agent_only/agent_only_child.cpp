// Runs the agent-only host (agent_host.cpp) as a child, with the library opened late
// (agent-only mode) and, for comparison, preloaded; checks the counters of its report.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

using quorbel_test::child_result;
using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::report;
using quorbel_test::report_block;
using quorbel_test::report_snapshot;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;

namespace {

using quorbel_test::environment;

struct site_totals {
  uint64_t records = 0;
  std::map<std::string, uint64_t> counters;
};

site_totals totals(const report_snapshot& snapshot, const std::string& type,
                   const std::string& site, int index = 0) {
  site_totals result;
  for (const report_block* block : snapshot.find(type, site, index)) {
    ++result.records;
    for (const auto& [name, value] : block->counters) result.counters[name] += value;
  }
  return result;
}

struct allocator_expectation {
  const char* site;
  int index;  // frame of the site: 1 when the C library's function is frame 0
  uint64_t allocated, allocations, freed, frees;
};

void expect_allocator(const report_snapshot& snapshot, const allocator_expectation& expected) {
  site_totals found = totals(snapshot, "ALLOCATOR", expected.site, expected.index);
  ASSERT_GT(found.records, 0u) << "no ALLOCATOR block at " << expected.site;
  EXPECT_EQ(found.counters["TOTAL_ALLOCATED"], expected.allocated) << expected.site;
  EXPECT_EQ(found.counters["NUMBER_OF_ALLOCATIONS"], expected.allocations) << expected.site;
  EXPECT_EQ(found.counters["TOTAL_FREED"], expected.freed) << expected.site;
  EXPECT_EQ(found.counters["NUMBER_OF_FREES"], expected.frees) << expected.site;
}

struct host_run {
  child_result result;
  report_snapshot last;
};

host_run run_host(const scratch_directory& directory, bool preload) {
  environment env = {{"PROFILER_WRITE_PERIOD_SECONDS", "1"},
                     {"PROFILER_STACK_DEPTH", std::nullopt},
                     {"PROFILER_TRIGGER_FILE", std::nullopt},
                     {"LD_PRELOAD", std::nullopt}};
  if (preload) env["LD_PRELOAD"] = QUORBEL_LIBRARY;
  host_run run;
  run.result = run_child({QUORBEL_AGENT_HOST, QUORBEL_LIBRARY}, directory.path(), env, 60);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "agent host: 0 failed checks\n") << run.result.err;
  for (const char* glibc_complaint : {"free(): ", "realloc(): ", "malloc(): ", "corrupted"}) {
    EXPECT_EQ(run.result.err.find(glibc_complaint), std::string::npos) << run.result.err;
  }
  std::string name = "native_memory_" + std::to_string(run.result.pid) + ".log";
  report parsed = parse_report(read_file(directory.file(name)));
  if (parsed.snapshots.empty()) {
    ADD_FAILURE() << "no snapshot in " << name << "; stderr: " << run.result.err;
  } else {
    run.last = parsed.snapshots.back();
  }
  return run;
}

// Blocks made by the C library's functions on behalf of a site: all of them freed.
void expect_released(const report_snapshot& snapshot, const char* site) {
  uint64_t allocations = 0;
  for (const report_block* block : snapshot.find("ALLOCATOR", site, -1)) {
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    EXPECT_EQ(block->held(), 0u) << site;
  }
  EXPECT_GT(allocations, 0u) << site;
}

void expect_common_counters(const report_snapshot& last) {
  const allocator_expectation expected[] = {
      {"agent_exe_allocate", 0, 3003, 3, 3003, 3},
      {"early_churn", 0, 5035, 5, 5035, 5},
      // Through absolute entries: one in read-only-after-relocation data, one in data.
      {"early_pointer_churn", 0, 4044, 4, 4044, 4},
      {"late_churn", 0, 6114, 6, 6114, 6},
      {"late_dependency_churn", 0, 7091, 7, 7091, 7},
      // A foreign block resized becomes a private block of the resizing stack.
      {"agent_exe_resize_old", 0, 5003, 1, 5003, 1},
      {"agent_exe_strdup", 1, 33, 3, 33, 3},
  };
  for (const allocator_expectation& site : expected) expect_allocator(last, site);
  for (const char* site : {"agent_exe_getline", "agent_exe_list_directory", "agent_exe_resolve"}) {
    expect_released(last, site);
  }
  EXPECT_EQ(totals(last, "UNMATCHED_FREER", "agent_exe_release_old").counters["UNMATCHED_FREES"],
            2u);
  EXPECT_EQ(
      totals(last, "UNMATCHED_REALLOCER", "agent_exe_resize_old").counters["UNMATCHED_REALLOCSS"],
      1u);
}

// Allocations made by the UTF-16 converter module on behalf of a site (all released).
uint64_t converter_allocations(const report_snapshot& snapshot, const char* site) {
  uint64_t allocations = 0;
  for (const report_block* block : snapshot.find("ALLOCATOR", site, -1)) {
    if (block->frames[0].library.find("UTF-16.so") == std::string::npos) continue;
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    EXPECT_EQ(block->held(), 0u) << site;
  }
  return allocations;
}

}  // namespace

TEST(AgentOnlyMode, EveryKindOfObjectIsTracedWithExactCounters) {
  scratch_directory directory;
  host_run run = run_host(directory, false);
  expect_common_counters(run.last);
  // The opened library's constructor ran inside dlopen, before its references were
  // rewritten: its block is glibc's, untraced, and its free is unmatched.
  EXPECT_TRUE(run.last.find("ALLOCATOR", "late_construct").empty());
  EXPECT_EQ(totals(run.last, "UNMATCHED_FREER", "late_release_constructor_block")
                .counters["UNMATCHED_FREES"],
            1u);
  // A module the C library loaded by itself is rewritten at the next look.
  EXPECT_EQ(converter_allocations(run.last, "agent_exe_iconv_first"), 0u);
  EXPECT_EQ(converter_allocations(run.last, "agent_exe_iconv_second"), 1u);
}

// The same host with the library preloaded: nothing is rewritten, and the constructor's
// block is the private heap's and traced.
TEST(AgentOnlyMode, PreloadedHostNeedsNoRewriting) {
  scratch_directory directory;
  host_run run = run_host(directory, true);
  expect_common_counters(run.last);
  expect_allocator(run.last, {"late_construct", 0, 1017, 1, 1017, 1});
  EXPECT_EQ(converter_allocations(run.last, "agent_exe_iconv_first"), 1u);
  EXPECT_EQ(converter_allocations(run.last, "agent_exe_iconv_second"), 1u);
}

// Another allocator preloaded ahead of glibc: its blocks could not be told from ours or
// glibc's, so the redirect refuses and start-up fails (initQuorbel's exit status 3).
TEST(AgentOnlyMode, AnotherAllocatorInPlaceFailsStartUp) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_AGENT_HOST, QUORBEL_LIBRARY}, directory.path(),
                                  {{"PROFILER_WRITE_PERIOD_SECONDS", "1"},
                                   {"PROFILER_TRIGGER_FILE", std::nullopt},
                                   {"LD_PRELOAD", QUORBEL_OTHER_ALLOCATOR}},
                                  60);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 3) << result.err;
  EXPECT_NE(result.err.find("QUORBEL ERROR: Couldn't redirect the allocator: 4 File: "
                            "src/memory_operations, Line "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("QUORBEL ERROR: Couldn't configure memory operations. Err = 2 "
                            "File: src/initialise, Line 49"),
            std::string::npos)
      << result.err;
}
