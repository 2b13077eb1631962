// Runs the host programs as children and checks what they print and the reports they
// write: exact counters per allocation site, the hook paths, start-up failures with their
// messages and statuses, fork safety, and the launcher.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// The agent's variables of the test runner's own environment must not leak into a case.
environment clean(environment extra = {}) {
  environment result = {{"PROFILER_WRITE_PERIOD_SECONDS", std::nullopt},
                        {"PROFILER_STACK_DEPTH", std::nullopt},
                        {"PROFILER_TRIGGER_FILE", std::nullopt},
                        {"LD_PRELOAD", std::nullopt}};
  for (auto& [name, value] : extra) result[name] = value;
  return result;
}

struct site_totals {
  uint64_t records = 0;
  std::map<std::string, uint64_t> counters;
};

// Sums the counters of every block of the type whose innermost frame is the site.
site_totals totals(const report_snapshot& snapshot, const std::string& type,
                   const std::string& site) {
  site_totals result;
  for (const report_block* block : snapshot.find(type, site)) {
    ++result.records;
    for (const auto& [name, value] : block->counters) result.counters[name] += value;
  }
  return result;
}

struct allocator_expectation {
  const char* site;
  uint64_t allocated, allocations, freed, frees;
};

void expect_allocator(const report_snapshot& snapshot, const allocator_expectation& expected) {
  site_totals found = totals(snapshot, "ALLOCATOR", expected.site);
  ASSERT_GT(found.records, 0u) << "no ALLOCATOR block at " << expected.site;
  EXPECT_EQ(found.counters["TOTAL_ALLOCATED"], expected.allocated) << expected.site;
  EXPECT_EQ(found.counters["NUMBER_OF_ALLOCATIONS"], expected.allocations) << expected.site;
  EXPECT_EQ(found.counters["TOTAL_FREED"], expected.freed) << expected.site;
  EXPECT_EQ(found.counters["NUMBER_OF_FREES"], expected.frees) << expected.site;
}

bool site_anywhere(const report_snapshot& snapshot, const std::string& site) {
  for (const report_block& block : snapshot.blocks) {
    if (!block.frames.empty() && block.frames[0].symbol == site) return true;
  }
  return false;
}

// Runs a host scenario that traces into report.log and returns the last snapshot.
report_snapshot traced_run(const scratch_directory& directory, const std::string& scenario,
                           environment extra = {}, std::string* err = nullptr) {
  child_result result = run_child({QUORBEL_HOST, scenario}, directory.path(), clean(extra), 60);
  if (err != nullptr) *err = result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  EXPECT_EQ(parsed.headers.size(), 1u);
  if (parsed.snapshots.empty()) {
    ADD_FAILURE() << "no snapshot in the report; stderr: " << result.err;
    return {};
  }
  return parsed.snapshots.back();
}

}  // namespace

// Every entry point of the family reaches a hook, and index 0 of its stack is the site.
TEST(HostPrograms, EveryEntryPointIsTracedWithExactCounters) {
  scratch_directory directory;
  std::string err;
  report_snapshot last = traced_run(directory, "families", {}, &err);
  // malloc_stats is the private heap's.
  EXPECT_NE(err.find("max system bytes = "), std::string::npos) << err;
  const allocator_expectation expected[] = {
      {"site_malloc", 3003, 3, 1001, 1},
      {"site_calloc", 2002, 2, 0, 0},
      {"site_realloc_source", 1013, 1, 1013, 1},
      {"site_realloc", 5003, 1, 0, 0},
      {"site_shrink_source", 4099, 1, 4099, 1},
      {"site_shrink", 1063, 1, 0, 0},
      {"site_realloc_null", 1019, 1, 0, 0},
      {"site_memalign", 2042, 2, 0, 0},
      {"site_aligned_alloc", 1031, 1, 0, 0},
      {"site_posix_memalign", 1033, 1, 0, 0},
      {"site_valloc", 1039, 1, 0, 0},
      // pvalloc hands out whole pages (the host checks) but counts the bytes asked for.
      {"site_pvalloc", 1049, 1, 0, 0},
      // realloc(p, 0) releases p: a matched free, no allocation of its own.
      {"site_zero_source", 1051, 1, 1051, 1},
  };
  for (const allocator_expectation& site : expected) expect_allocator(last, site);
  // free(NULL), failed requests and realloc(p, 0) leave no block of their own.
  for (const char* site : {"site_free_null", "site_failing_malloc", "site_realloc_zero"}) {
    EXPECT_FALSE(site_anywhere(last, site)) << site;
  }
  EXPECT_EQ(last.discarded, 0u);
}

// The message about unmatched reallocs comes once per UNMATCHED_REALLOCER record, when it
// is made; the records count every one.
TEST(HostPrograms, BlocksFromBeforeStartUpAreUnmatched) {
  scratch_directory directory;
  std::string err;
  report_snapshot last = traced_run(directory, "early", {}, &err);
  EXPECT_EQ(totals(last, "UNMATCHED_FREER", "site_unmatched_free").counters["UNMATCHED_FREES"], 2u);
  EXPECT_EQ(
      totals(last, "UNMATCHED_REALLOCER", "site_unmatched_realloc").counters["UNMATCHED_REALLOCSS"],
      3u);
  EXPECT_EQ(totals(last, "UNMATCHED_REALLOCER", "site_other_unmatched_realloc")
                .counters["UNMATCHED_REALLOCSS"],
            1u);
  EXPECT_EQ(quorbel_test::count_lines_starting(err, "Unmatched realloc processed"), 2) << err;
  // The resized block is a new allocation of the resizing stack.
  expect_allocator(last, {"site_unmatched_realloc", 3 * 2011, 3, 0, 0});
  expect_allocator(last, {"site_other_unmatched_realloc", 2081, 1, 0, 0});
  EXPECT_FALSE(site_anywhere(last, "site_early"));
}

// With the gate held closed by a trigger file nothing is traced; without one, the same
// site is.
TEST(HostPrograms, TheTraceGateDecidesEachCall) {
  {
    scratch_directory directory;
    report_snapshot last = traced_run(directory, "gate");
    expect_allocator(last, {"site_gate", 6051, 3, 0, 0});
  }
  {
    scratch_directory directory;
    std::string trigger = directory.file("trigger");
    FILE* file = fopen(trigger.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    report_snapshot last = traced_run(directory, "gate", {{"PROFILER_TRIGGER_FILE", trigger}});
    EXPECT_FALSE(site_anywhere(last, "site_gate"));
  }
}

// Whatever the unwinder allocates inside a traced call is served untraced: the counters are
// exact and no block comes from inside the unwinder. Those blocks stay the agent's own: when
// the eight threads end and libunwind's per-thread state is freed, no free or realloc shows
// as unmatched.
TEST(HostPrograms, TheAgentsOwnAllocationsAreNotTraced) {
  for (const char* unwinder : {"unwinder=backtrace", "unwinder=libunwind"}) {
    SCOPED_TRACE(unwinder);
    scratch_directory directory;
    report_snapshot last = traced_run(directory, "threads", {{"HOST_OPTIONS", unwinder}});
    expect_allocator(last, {"site_thread_malloc", 80 * 2039, 80, 0, 0});
    site_totals jni = totals(last, "JNI_ALLOCATOR", "site_thread_jni");
    EXPECT_EQ(jni.counters["TOTAL_ALLOCATED"], 8u * 7);
    EXPECT_EQ(jni.counters["NUMBER_OF_ALLOCATIONS"], 8u);
    for (const report_block& block : last.blocks) {
      for (const auto& frame : block.frames) {
        EXPECT_EQ(frame.library.find("libunwind"), std::string::npos) << frame.symbol;
        EXPECT_EQ(frame.library.find("libgcc_s"), std::string::npos) << frame.symbol;
      }
      EXPECT_EQ(block.type.find("UNMATCHED"), std::string::npos)
          << block.type << (block.frames.empty() ? "" : " at " + block.frames[0].symbol);
    }
  }
}

TEST(HostPrograms, PipelineThreadsAreNotTraced) {
  scratch_directory directory;
  report_snapshot last = traced_run(directory, "profiler");
  expect_allocator(last, {"site_profiler_before", 2027, 1, 0, 0});
  EXPECT_FALSE(site_anywhere(last, "site_profiler_during"));
}

// The host itself checks that removal restores the table; after it nothing is traced.
TEST(HostPrograms, ShutdownRestoresTheHooks) {
  scratch_directory directory;
  report_snapshot last = traced_run(directory, "shutdown");
  expect_allocator(last, {"site_before_shutdown", 3001, 1, 0, 0});
  EXPECT_FALSE(site_anywhere(last, "site_after_shutdown"));
}

struct start_up_case {
  const char* name;
  std::vector<std::string> arguments;
  environment extra;
  int exit_status;
  std::string out;                 // expected standard output
  std::vector<std::string> lines;  // lines that standard error must hold
  bool banner;                     // whether a banner may appear
};

TEST(HostPrograms, StartUpResultsAndMessages) {
  const std::string banner = "Linux Quorbel Version 1.0 Configured. ";
  const std::string missing = "/nonexistent/trigger";
  const start_up_case cases[] = {
      {"null options",
       {"agent", "-"},
       {},
       0,
       "result=0\n",
       {"Profiler stack depth=5",
        banner + "Output file = native_memory.log, write out period = 60 seconds"},
       true},
      {"empty options",
       {"agent", ""},
       {},
       0,
       "result=0\n",
       {banner + "Output file = native_memory.log, write out period = 60 seconds"},
       true},
      // A misspelt name (write_period for write_period_seconds) is named, not used.
      {"unknown options warned about",
       {"agent", "output=run.log,foo=bar,write_period=5,,baz"},
       {},
       0,
       "result=0\n",
       {"QUORBEL WARNING: Unknown option 'foo' ignored; known options: buffers, java_frames, "
        "max_report_files, max_report_mb, output, stack_depth, unwinder, write_period_seconds",
        "QUORBEL WARNING: Unknown option 'write_period' ignored; known options: buffers, "
        "java_frames, max_report_files, max_report_mb, output, stack_depth, unwinder, "
        "write_period_seconds",
        "QUORBEL WARNING: Unknown option 'baz' ignored; known options: buffers, java_frames, "
        "max_report_files, max_report_mb, output, stack_depth, unwinder, write_period_seconds",
        banner + "Output file = run.log, write out period = 60 seconds"},
       true},
      {"unclosed brace",
       {"agent", "output={a,b"},
       {},
       0,
       "result=-1\n",
       {"QUORBEL ERROR: Couldn't parse input string. Err = 1 File: src/ti_interface, Line 54"},
       false},
      {"no buffers",
       {"agent", "buffers=0"},
       {},
       0,
       "result=-1\n",
       {"QUORBEL ERROR: Couldn't configure event processing. Err = 1 File: src/ti_interface, "
        "Line 63"},
       false},
      {"missing trigger file",
       {"agent", "-"},
       {{"PROFILER_TRIGGER_FILE", missing}},
       0,
       "result=-1\n",
       {"QUORBEL ERROR: Couldn't configure triggering: 1 File: src/memory_operations, Line 239",
        "QUORBEL ERROR: Couldn't configure memory operations. Err = 1 File: src/ti_interface, "
        "Line 72"},
       false},
      {"init with an unusable period",
       {"init"},
       {{"PROFILER_WRITE_PERIOD_SECONDS", "0"}},
       2,
       "",
       {"QUORBEL ERROR: Couldn't configure event processing. Err = 2 File: src/initialise, Line "
        "40"},
       false},
      {"init with a missing trigger file",
       {"init"},
       {{"PROFILER_TRIGGER_FILE", missing}},
       3,
       "",
       {"QUORBEL ERROR: Couldn't configure memory operations. Err = 1 File: src/initialise, "
        "Line 49"},
       false},
      {"second start-ups refused",
       {"twice"},
       {},
       0,
       "first=0 second=-1\ninit returned\n",
       {"QUORBEL ERROR: The agent has already been started in this process; this start-up is "
        "refused File: src/ti_interface, Line 30",
        "QUORBEL ERROR: The agent has already been started in this process; this start-up is "
        "refused File: src/initialise, Line 90"},
       true},
      {"failed hook installation changes no hook",
       {"hooks-kept"},
       {{"PROFILER_TRIGGER_FILE", missing}},
       0,
       "result=-1 hooks unchanged\n",
       {},
       false},
  };
  for (const start_up_case& test : cases) {
    SCOPED_TRACE(test.name);
    scratch_directory directory;
    std::vector<std::string> argv = {QUORBEL_HOST};
    argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
    child_result result = run_child(argv, directory.path(), clean(test.extra), 30);
    EXPECT_EQ(result.exit_status, test.exit_status) << result.err;
    EXPECT_EQ(result.out, test.out);
    for (const std::string& line : test.lines) {
      EXPECT_NE(result.err.find(line + "\n"), std::string::npos)
          << "missing: " << line << "\nstderr:\n"
          << result.err;
    }
    EXPECT_EQ(result.err.find(banner) != std::string::npos, test.banner) << result.err;
  }
}

TEST(HostPrograms, InitQuorbelNamesTheReportByProcess) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_HOST, "init"}, directory.path(), clean(), 30);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string name = "native_memory_" + std::to_string(result.pid) + ".log";
  EXPECT_NE(result.err.find("Output file = " + name + ", write out period = 600 seconds\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Profiler stack depth=7\n"), std::string::npos);
  report parsed = parse_report(read_file(directory.file(name)));
  ASSERT_EQ(parsed.headers.size(), 1u);
  EXPECT_NE(parsed.headers[0].find("write period = 600 seconds, stack depth = 7"),
            std::string::npos);
}

// Threads allocate (one of them in stdio) while the main thread forks with fork and _Fork;
// every child must allocate, release an inherited block, find no hook installed, and exit.
TEST(HostPrograms, ForkedChildrenNeverHang) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_HOST, "fork", "500"}, directory.path(), clean(), 100);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "forks=1000 failures=0\n");
  report parsed = parse_report(read_file(directory.file("report.log")));
  EXPECT_EQ(parsed.headers.size(), 1u);
}

// ---- The final snapshot -------------------------------------------------------------------

report_snapshot expect_one_final_snapshot(const scratch_directory& directory) {
  report parsed = parse_report(read_file(directory.file("report.log")));
  EXPECT_EQ(parsed.headers.size(), 1u);
  EXPECT_EQ(parsed.snapshots.size(), 1u) << read_file(directory.file("report.log"));
  return parsed.snapshots.empty() ? report_snapshot{} : parsed.snapshots.back();
}

void expect_final_sites(const report_snapshot& snapshot) {
  expect_allocator(snapshot, {"site_final_malloc", 5 * 3109, 5, 3109, 1});
  expect_allocator(snapshot, {"site_final_calloc", 3143, 1, 0, 0});
}

// A process that ends long before its first period still reports everything it did, once,
// whichever way exit() is reached; _exit runs no exit handler, so nothing follows the header.
TEST(FinalSnapshot, WrittenOnceWhicheverWayTheProcessExits) {
  for (const char* how : {"return", "exit-thread", "signal"}) {
    SCOPED_TRACE(how);
    scratch_directory directory;
    child_result result = run_child({QUORBEL_HOST, "final", how}, directory.path(), clean(), 30);
    EXPECT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_final_sites(expect_one_final_snapshot(directory));
  }
  scratch_directory directory;
  child_result result = run_child({QUORBEL_HOST, "final", "_exit"}, directory.path(), clean(), 30);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  EXPECT_EQ(parsed.headers.size(), 1u);
  EXPECT_TRUE(parsed.snapshots.empty());
}

// After periodic snapshots, the final one adds what the last, partial period allocated.
TEST(FinalSnapshot, HoldsTheLastPartialPeriod) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_HOST, "partial"}, directory.path(), clean(), 30);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_GE(parsed.snapshots.size(),
            2u);  // periodic ones (two, unless the machine is slow) and the final one
  for (size_t i = 0; i + 1 < parsed.snapshots.size(); ++i) {
    EXPECT_FALSE(site_anywhere(parsed.snapshots[i], "site_partial_last")) << "snapshot " << i;
    expect_allocator(parsed.snapshots[i], {"site_partial_first", 3119, 1, 0, 0});
  }
  expect_allocator(parsed.snapshots.back(), {"site_partial_first", 3119, 1, 0, 0});
  expect_allocator(parsed.snapshots.back(), {"site_partial_last", 3121, 1, 0, 0});
}

// Children of fork and _Fork that end with exit() write no snapshot and end at once; the
// parent's final snapshot is the report's only one.
TEST(FinalSnapshot, ForkedChildrenWriteNone) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_HOST, "fork-exit"}, directory.path(), clean(), 60);
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "failures=0 slow=0\n");
  expect_final_sites(expect_one_final_snapshot(directory));
}

// ---- One report per process ------------------------------------------------------------------

// The second of two processes given one output finds the file held and writes its own, with
// its process id before the extension; both files are whole reports of one run each.
TEST(ReportFile, TwoProcessesOnOneOutputWriteTwoFiles) {
  scratch_directory directory;
  std::string host = QUORBEL_HOST;
  std::string script = host + " hold 3 & sleep 1; " + host + " hold 0; wait";
  child_result result = run_child({"/bin/sh", "-c", script}, directory.path(), clean(), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> pids;
  for (size_t at = 0; (at = result.out.find("pid=", at)) != std::string::npos; at += 4) {
    pids.push_back(result.out.substr(at + 4, result.out.find('\n', at) - at - 4));
  }
  ASSERT_EQ(pids.size(), 2u) << result.out;
  std::string second = "report." + pids[1] + ".log";
  EXPECT_NE(result.err.find("QUORBEL WARNING: Report file report.log is in use by another process; "
                            "this process writes " +
                            second + " instead"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Output file = " + second + ","), std::string::npos) << result.err;
  for (const std::string& name : {std::string("report.log"), second}) {
    SCOPED_TRACE(name);
    report parsed = parse_report(read_file(directory.file(name)));
    EXPECT_EQ(parsed.headers.size(), 1u);
    ASSERT_EQ(parsed.snapshots.size(), 1u);
    expect_final_sites(parsed.snapshots.back());
    child_result read =
        run_child({QUORBEL_REPORT_TOOL, "summary", name}, directory.path(), clean(), 60);
    EXPECT_EQ(read.exit_status, 0) << read.out << read.err;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            4)  // the two reports and the child's two output files
      << result.err;
}

// %p becomes the process id, %t the start time as the JVM writes it in its log names.
TEST(ReportFile, OutputNamesExpandProcessIdAndStartTime) {
  {
    scratch_directory directory;
    child_result result =
        run_child({QUORBEL_HOST, "agent", "output=r_%p.log"}, directory.path(), clean(), 30);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string name = "r_" + std::to_string(result.pid) + ".log";
    EXPECT_NE(result.err.find("Output file = " + name + ","), std::string::npos) << result.err;
    report parsed = parse_report(read_file(directory.file(name)));
    EXPECT_EQ(parsed.headers.size(), 1u);
    EXPECT_EQ(parsed.snapshots.size(), 1u);
  }
  scratch_directory directory;
  time_t before = time(nullptr);
  child_result result =
      run_child({QUORBEL_HOST, "agent", "output=t-%t-%x.log"}, directory.path(), clean(), 30);
  time_t after = time(nullptr);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("t-", 0) == 0) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 1u);
  // t-YYYY-MM-DD_HH-MM-SS-%x.log: other % sequences stay as they are.
  struct tm stamp = {};
  const char* rest = strptime(names[0].c_str() + 2, "%Y-%m-%d_%H-%M-%S", &stamp);
  ASSERT_NE(rest, nullptr) << names[0];
  EXPECT_STREQ(rest, "-%x.log");
  stamp.tm_isdst = -1;
  time_t written = mktime(&stamp);
  EXPECT_GE(written, before - 1);
  EXPECT_LE(written, after + 1);
}

// ---- The launcher --------------------------------------------------------------------------

TEST(Launcher, StartsTheAgentAtLoadForAnyProgram) {
  scratch_directory directory;
  child_result result = run_child({QUORBEL_LAUNCHER, "output=report.log", "write_period_seconds=1",
                                   "--", QUORBEL_PLAIN_HOST, "sites"},
                                  directory.path(), clean(), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("Output file = report.log, write out period = 1 seconds"),
            std::string::npos)
      << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty());
  const report_snapshot& last = parsed.snapshots.back();
  expect_allocator(last, {"site_plain_malloc", 4412, 4, 1103, 1});
  expect_allocator(last, {"site_plain_calloc", 1107, 1, 0, 0});
}

// With --no-jvm, children of the traced program get the environment back as the launcher
// found it: no start, no preload of the launcher's making; a forked child does not write
// the report.
TEST(Launcher, ChildrenRunWithoutTheAgent) {
  const std::string user_preload = "libm.so.6";
  struct {
    std::optional<std::string> preload;
    std::string shown;
  } cases[] = {{std::nullopt, ""}, {user_preload, user_preload}};
  for (const auto& test : cases) {
    scratch_directory directory;
    environment extra = clean();
    extra["LD_PRELOAD"] = test.preload;
    child_result result = run_child(
        {QUORBEL_LAUNCHER, "--no-jvm", "output=report.log", "--", QUORBEL_PLAIN_HOST, "children"},
        directory.path(), extra, 60);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "child sees LD_PRELOAD=[" + test.shown +
                              "] options=[unset] launched=[unset]\nchildren done\n");
    std::string text = read_file(directory.file("report.log"));
    EXPECT_EQ(quorbel_test::count_lines_starting(text, "Started log at "), 1) << text;
  }
}

// Agent_OnLoad of a second copy of the library (another file) starts the preloaded copy,
// which serves the allocator: the program's allocations are traced, and only once.
TEST(HostPrograms, ASecondCopyStartsTheCopyThatServesTheAllocator) {
  scratch_directory directory;
  std::string copy = directory.file("copy-of-libquorbel.so");
  std::filesystem::copy_file(QUORBEL_LIBRARY, copy);
  child_result result = run_child({QUORBEL_PLAIN_HOST, "copy", copy}, directory.path(),
                                  clean({{"LD_PRELOAD", QUORBEL_LIBRARY}}), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "Linux Quorbel Version"), 1);
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty());
  expect_allocator(parsed.snapshots.back(), {"site_plain_malloc", 4412, 4, 1103, 1});
}

// A program started by a relative path, or found on PATH (argv[0] is then a bare name), is
// written under its absolute path, so that the report reads the same from any directory.
TEST(HostPrograms, TheProgramIsWrittenUnderItsAbsolutePath) {
  scratch_directory directory;
  std::filesystem::create_directory(directory.file("bin"));
  std::string copy = directory.file("bin/plain_host");
  std::filesystem::copy_file(QUORBEL_PLAIN_HOST, copy);
  std::string absolute = std::filesystem::canonical(copy).string();
  std::string library = QUORBEL_LIBRARY;
  const struct {
    const char* label;
    std::string command;
  } cases[] = {
      {"relative", "exec ./bin/plain_host copy " + library},
      {"on PATH", "PATH=" + directory.file("bin") + ":$PATH exec plain_host copy " + library},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    std::filesystem::remove(directory.file("report.log"));
    child_result result = run_child({"/bin/sh", "-c", test.command}, directory.path(),
                                    clean({{"LD_PRELOAD", library}}), 60);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    report parsed = parse_report(read_file(directory.file("report.log")));
    ASSERT_FALSE(parsed.snapshots.empty());
    const report_snapshot& last = parsed.snapshots.back();
    expect_allocator(last, {"site_plain_malloc", 4412, 4, 1103, 1});
    auto blocks = last.find("ALLOCATOR", "site_plain_malloc");
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0]->frames[0].library, absolute);
    for (const report_block& block : last.blocks) {
      for (const auto& frame : block.frames) {
        EXPECT_TRUE(frame.library == "*Unknown*" || frame.library[0] == '/') << frame.library;
      }
    }
  }
}

TEST(Launcher, FailingStartUpEndsTheProgram) {
  scratch_directory directory;
  child_result result =
      run_child({QUORBEL_LAUNCHER, "buffers=0", "--", QUORBEL_PLAIN_HOST, "sites"},
                directory.path(), clean(), 30);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("Couldn't configure event processing. Err = 1"), std::string::npos)
      << result.err;
}

TEST(Launcher, RejectsACommandLineWithoutProgram) {
  scratch_directory directory;
  for (std::vector<std::string> argv : {std::vector<std::string>{QUORBEL_LAUNCHER},
                                        {QUORBEL_LAUNCHER, "output=x.log"},
                                        {QUORBEL_LAUNCHER, "--bogus", "--", "true"}}) {
    child_result result = run_child(argv, directory.path(), clean(), 10);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("usage: quorbel"), std::string::npos);
  }
}

TEST(Launcher, SaysWhenTheSeparatorIsMissingAndGivesItsVersion) {
  scratch_directory directory;
  for (std::vector<std::string> argv :
       {std::vector<std::string>{QUORBEL_LAUNCHER, "java", "-version"},
        {QUORBEL_LAUNCHER, "output=x.log", QUORBEL_PLAIN_HOST, "sites"}}) {
    child_result result = run_child(argv, directory.path(), clean(), 10);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("quorbel: '--' is missing before the program"), std::string::npos)
        << result.err;
  }
  child_result version = run_child({QUORBEL_LAUNCHER, "--version"}, directory.path(), clean(), 10);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "quorbel 1.0\n");
}

// A traced bash exports its own setenv and unsetenv; the library takes its variables out
// of the C library's environment all the same, so none of bash's children is traced or
// prints the banner.
TEST(Launcher, ATracedBashPassesNothingToItsChildren) {
  scratch_directory directory;
  std::string script = std::string("/bin/true; /bin/true; ") + QUORBEL_PLAIN_HOST +
                       " sites; echo \"[$LD_PRELOAD][${QUORBEL_LAUNCHED-unset}]"
                       "[${QUORBEL_AGENT_OPTIONS-unset}]\"";
  child_result result =
      run_child({QUORBEL_LAUNCHER, "--no-jvm", "output=b1.log", "--", "/bin/bash", "-c", script},
                directory.path(), clean(), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "[][unset][unset]\n");
  EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "Linux Quorbel Version"), 1)
      << result.err;
  std::string text = read_file(directory.file("b1.log"));
  EXPECT_EQ(quorbel_test::count_lines_starting(text, "Started log at "), 1) << text;
}

// By default a native command is traced and its children (no JVM among them) are not:
// they keep the preload, for JVMs further down, but start nothing and print nothing.
TEST(Launcher, TheDefaultTracesANativeCommandAndNoOtherProgram) {
  scratch_directory directory;
  child_result result =
      run_child({QUORBEL_LAUNCHER, "output=report.log", "--", QUORBEL_PLAIN_HOST, "children"},
                directory.path(), clean(), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::string("child sees LD_PRELOAD=[") + QUORBEL_LIBRARY +
                            "] options=[unwinder=libunwind,output=report.log] launched=[jvm]\n"
                            "children done\n");
  EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "Linux Quorbel Version"), 1)
      << result.err;
  std::string text = read_file(directory.file("report.log"));
  EXPECT_EQ(quorbel_test::count_lines_starting(text, "Started log at "), 1) << text;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    EXPECT_FALSE(entry.path().filename().string().rfind("report.", 0) == 0 &&
                 entry.path().filename() != "report.log")
        << entry.path();
  }
}

// --all traces every program of the tree, each into its own report: the shell into
// report.log, each of two concurrent hosts into report.<pid>.log with exact counters. Only
// the command prints the start-up lines, unless --banners asks for every program's.
TEST(Launcher, AllTracesEveryProcessIntoItsOwnReport) {
  const struct {
    bool banners;
    int lines;  // of each start-up line
  } cases[] = {{false, 1}, {true, 3}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.banners ? "--banners" : "quiet");
    scratch_directory directory;
    std::string host = QUORBEL_PLAIN_HOST;
    std::vector<std::string> argv = {QUORBEL_LAUNCHER, "--all"};
    if (test.banners) argv.push_back("--banners");
    argv.insert(argv.end(), {"output=report.log", "write_period_seconds=1", "--", "/bin/sh", "-c",
                             host + " sites & " + host + " sites; wait"});
    child_result result = run_child(argv, directory.path(), clean(), 60);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const char* line :
         {"Linux Quorbel Version", "Stack capture uses libunwind", "Profiler stack depth="}) {
      EXPECT_EQ(quorbel_test::count_lines_starting(result.err, line), test.lines) << result.err;
    }
    EXPECT_NE(result.err.find("Output file = report.log,"), std::string::npos)
        << "the command's banner: " << result.err;
    EXPECT_EQ(quorbel_test::count_lines_starting(read_file(directory.file("report.log")),
                                                 "Started log at "),
              1);
    int hosts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      std::string name = entry.path().filename().string();
      if (name == "report.log" || name.rfind("report.", 0) != 0) continue;
      SCOPED_TRACE(name);
      ++hosts;
      report parsed = parse_report(read_file(entry.path().string()));
      EXPECT_EQ(parsed.headers.size(), 1u);
      ASSERT_FALSE(parsed.snapshots.empty());
      expect_allocator(parsed.snapshots.back(), {"site_plain_malloc", 4412, 4, 1103, 1});
    }
    EXPECT_EQ(hosts, 2);
  }
}

// A program linked without position independence that takes malloc's address (the system's
// python3 is one) reaches the preloaded allocator through its own linkage entries, and is
// traced like any other.
TEST(Launcher, TracesProgramsLinkedWithoutPositionIndependence) {
  {
    scratch_directory directory;
    child_result result =
        run_child({QUORBEL_LAUNCHER, "output=report.log", "--", QUORBEL_POSITION_DEPENDENT_HOST},
                  directory.path(), clean(), 60);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "position-dependent host done\n");
    EXPECT_EQ(result.err.find("QUORBEL ERROR"), std::string::npos) << result.err;
    report parsed = parse_report(read_file(directory.file("report.log")));
    ASSERT_FALSE(parsed.snapshots.empty()) << result.err;
    expect_allocator(parsed.snapshots.back(), {"site_position_dependent_malloc", 3000, 3, 1000, 1});
  }
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  scratch_directory directory;
  child_result result =
      run_child({QUORBEL_LAUNCHER, "output=report.log", "--", python, "-c", "print(1)"},
                directory.path(), clean(), 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err.find("QUORBEL ERROR"), std::string::npos) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty()) << result.err;
  uint64_t allocations = 0;
  for (const report_block& block : parsed.snapshots.back().blocks) {
    if (block.type == "ALLOCATOR") allocations += block.counters.at("NUMBER_OF_ALLOCATIONS");
  }
  EXPECT_GT(allocations, 1000u) << "python's start-up allocates thousands of blocks";
  EXPECT_EQ(parsed.snapshots.back().discarded, 0u);
}

// A program that defines the allocator itself cannot be traced: it runs untraced with one
// warning, whichever mode the launcher is in. A mode the library does not know warns too.
TEST(Launcher, WhatCannotBeTracedRunsUntracedWithAWarning) {
  const struct {
    std::vector<std::string> flags;
    int warnings;  // --jvm traces no native program, so it has nothing to say
  } cases[] = {{{}, 1}, {{"--all"}, 1}, {{"--no-jvm"}, 1}, {{"--jvm"}, 0}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.flags.empty() ? "default" : test.flags[0]);
    scratch_directory directory;
    std::vector<std::string> argv = {QUORBEL_LAUNCHER};
    argv.insert(argv.end(), test.flags.begin(), test.flags.end());
    argv.insert(argv.end(), {"output=report.log", "--", QUORBEL_OWN_ALLOCATOR_HOST});
    child_result result = run_child(argv, directory.path(), clean(), 60);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "own allocator host done\n");
    const int warnings = test.warnings;
    EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "QUORBEL WARNING: "), warnings)
        << result.err;
    EXPECT_EQ(result.err.find("has an allocator of its own and runs untraced") != std::string::npos,
              warnings == 1)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
  }
  scratch_directory directory;
  child_result result = run_child({QUORBEL_PLAIN_HOST, "sites"}, directory.path(),
                                  clean({{"LD_PRELOAD", QUORBEL_LIBRARY},
                                         {"QUORBEL_LAUNCHED", "1"},
                                         {"QUORBEL_AGENT_OPTIONS", "output=report.log"}}),
                                  60);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(quorbel_test::count_lines_starting(
                result.err, "QUORBEL WARNING: QUORBEL_LAUNCHED=1 is none of self, jvm and all"),
            1)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
}

// Bursts from 32 threads at once through 4096 stacks, after idle periods that let the
// processing threads sleep, with rings of 64 slots and every thread of the process on two
// processors, which four threads of the program keep busy as well: the rings overflow into
// the heap and no event is lost. Every allocation and
// every free is counted, and nothing is dropped or unmatched.
TEST(Launcher, BurstsOfManyThreadsAfterIdleDropNothing) {
  // The child inherits this thread's processors: the first two it may run on.
  cpu_set_t allowed, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  std::vector<std::string> argv;
  constexpr uint64_t kThreads = 32, kRounds = 3, kEach = 8000;
  argv.insert(argv.end(), {QUORBEL_LAUNCHER, "output=report.log", "buffers=1024", "--",
                           QUORBEL_BURST_HOST, std::to_string(kThreads), std::to_string(kRounds),
                           std::to_string(kEach), "300", "4"});
  scratch_directory directory;
  child_result result = run_child(argv, directory.path(), clean(), 300);
  sched_setaffinity(0, sizeof allowed, &allowed);
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty()) << result.err;
  uint64_t discarded = 0, max_pending = 0;
  for (const report_snapshot& snapshot : parsed.snapshots) {
    discarded += snapshot.discarded;
    max_pending = std::max<uint64_t>(max_pending, snapshot.max_pending);
  }
  EXPECT_EQ(discarded, 0u);
  EXPECT_GT(max_pending, 1024u) << "the bursts were meant to fill the rings";
  const report_snapshot& last = parsed.snapshots.back();
  uint64_t stacks = 0, allocations = 0, frees = 0, allocated = 0, freed = 0;
  for (const report_block* block : last.find("ALLOCATOR", "site_burst_malloc")) {
    ++stacks;
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    frees += block->counters.at("NUMBER_OF_FREES");
    allocated += block->counters.at("TOTAL_ALLOCATED");
    freed += block->counters.at("TOTAL_FREED");
  }
  EXPECT_EQ(stacks, 4096u);
  EXPECT_EQ(allocations, kThreads * kRounds * kEach);
  EXPECT_EQ(frees, allocations);
  EXPECT_EQ(freed, allocated);
  for (const report_block& block : last.blocks) {
    EXPECT_NE(block.type, "UNMATCHED_FREER") << "a dropped allocation leaves its free unmatched";
  }
}

// Forks made while 8 threads allocate and the processing threads take their events: every
// child allocates and exits at once (it traces nothing and writes no report), and the
// parent's counts stay exact, with nothing dropped.
TEST(Launcher, ForksWhileTheProcessingThreadsWorkKeepCountsExact) {
  constexpr uint64_t kThreads = 8, kRounds = 2, kEach = 20000;
  scratch_directory directory;
  child_result result = run_child(
      {QUORBEL_LAUNCHER, "output=report.log", "buffers=1024", "--", QUORBEL_BURST_HOST,
       std::to_string(kThreads), std::to_string(kRounds), std::to_string(kEach), "0", "0", "40"},
      directory.path(), clean(), 300);
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_EQ(parsed.headers.size(), 1u) << "a forked child writes nothing";
  ASSERT_FALSE(parsed.snapshots.empty()) << result.err;
  uint64_t discarded = 0;
  for (const report_snapshot& snapshot : parsed.snapshots) discarded += snapshot.discarded;
  EXPECT_EQ(discarded, 0u);
  uint64_t allocations = 0, frees = 0;
  for (const report_block* block : parsed.snapshots.back().find("ALLOCATOR", "site_burst_malloc")) {
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    frees += block->counters.at("NUMBER_OF_FREES");
  }
  EXPECT_EQ(allocations, kThreads * kRounds * kEach);
  EXPECT_EQ(frees, allocations);
}

// The launcher traces with libunwind unless the option text names another unwinder (a
// later item wins); the library alone keeps backtrace.
TEST(Launcher, TracesWithLibunwindUnlessTold) {
  const struct {
    std::vector<std::string> options;
    bool libunwind;
  } cases[] = {{{}, true}, {{"unwinder=backtrace"}, false}, {{"UNWINDER=backtrace"}, false}};
  for (const auto& test : cases) {
    scratch_directory directory;
    std::vector<std::string> argv = {QUORBEL_LAUNCHER, "output=report.log"};
    argv.insert(argv.end(), test.options.begin(), test.options.end());
    argv.insert(argv.end(), {"--", QUORBEL_PLAIN_HOST, "sites"});
    child_result result = run_child(argv, directory.path(), clean(), 60);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // "Stack capture uses libunwind", or the fall-back message where it is not installed.
    EXPECT_EQ(result.err.find("libunwind") != std::string::npos, test.libunwind) << result.err;
  }
  scratch_directory directory;
  child_result alone =
      run_child({QUORBEL_HOST, "agent", "output=report.log"}, directory.path(), clean(), 30);
  EXPECT_EQ(alone.exit_status, 0) << alone.err;
  EXPECT_EQ(alone.err.find("libunwind"), std::string::npos) << alone.err;
}

// ---- A report kept whole and safe on a service ---------------------------------------------

namespace {

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a report that could not be written for three periods must show: every line read
// whole by the report tool, the header first, the missed snapshots counted, the sites of
// after the spell in the final snapshot, and one warning each way.
void expect_whole_after_full_spell(const scratch_directory& directory,
                                   const std::string& report_path, const child_result& result,
                                   const std::string& error) {
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "QUORBEL WARNING: Couldn't write report file "), 1) << result.err;
  EXPECT_NE(result.err.find("Errno=" + error), std::string::npos) << result.err;
  EXPECT_EQ(count_of(result.err, " is written again; "), 1) << result.err;
  std::string text = read_file(report_path);
  EXPECT_EQ(text.rfind("Started log at ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\nMISSED_SNAPSHOTS:"), std::string::npos);
  report parsed = parse_report(text);
  ASSERT_FALSE(parsed.snapshots.empty());
  EXPECT_FALSE(parsed.snapshots.back().find("ALLOCATOR", "site_after_full").empty());
  child_result read =
      run_child({QUORBEL_REPORT_TOOL, "summary", report_path}, directory.path(), clean(), 60);
  EXPECT_EQ(read.exit_status, 0) << read.err;
  EXPECT_NE(read.err.find("snapshots were not written before snapshot"), std::string::npos)
      << read.err;
  EXPECT_EQ(read.err.find("incomplete"), std::string::npos) << read.err;
}

}  // namespace

// A file size limit fails the report's writes as a full disk does (EFBIG): with no room for
// the header at start (0), and with room for the header only (300 bytes).
TEST(ReportFile, AFullDiskLeavesTheReportWhole) {
  for (const char* limit : {"0", "300"}) {
    SCOPED_TRACE(limit);
    scratch_directory directory;
    child_result result = run_child({QUORBEL_HOST, "fill", limit}, directory.path(), clean(), 60);
    expect_whole_after_full_spell(directory, directory.file("report.log"), result, "27:");
  }
}

// The same on a real file system that fills (ENOSPC) and frees again: a small tmpfs in a
// user and mount namespace of the test's own.
TEST(ReportFile, AFilledFileSystemLeavesTheReportWhole) {
  scratch_directory directory;
  const std::string mount_point = directory.file("small");
  std::filesystem::create_directory(mount_point);
  child_result probe = run_child({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "sh",
                                  "-c", "mount -t tmpfs -o size=256k tmpfs \"$0\"", mount_point},
                                 directory.path(), clean(), 30);
  if (probe.exit_status != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare --user --mount): " << probe.err;
  }
  const std::string copy = directory.file("report.log");
  child_result result = run_child(
      {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
       "mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 99; \"$1\" fill-dir \"$0\"; status=$?; "
       "cp \"$0/report.log\" \"$2\"; exit $status",
       mount_point, QUORBEL_HOST, copy},
      directory.path(), clean(), 60);
  expect_whole_after_full_spell(directory, copy, result, "28:");
}

// A writer killed inside a snapshot leaves half of it; the next run cuts it off before its
// header, so the file reads whole.
TEST(ReportFile, ATornTailIsCutOffBeforeTheNextRun) {
  scratch_directory directory;
  const std::string whole =
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3\n"
      "TIMESTAMP:Mon Jan  6 09:01:00 2025\nMAX_PENDING:1\nDISCARDED_EVENTS:0\nEND\n";
  const std::string torn = "TIMESTAMP:Mon Jan  6 09:02:00 2025\nMAX_PENDING:1\nDISCARDED_EV";
  {
    std::ofstream out(directory.file("report.log"));
    out << whole << torn;
  }
  child_result result =
      run_child({QUORBEL_HOST, "agent", "output=report.log"}, directory.path(), clean(), 30);
  EXPECT_EQ(result.out, "result=0\n") << result.err;
  EXPECT_NE(result.err.find("QUORBEL WARNING: Report file report.log ended inside a snapshot "
                            "(its writer was killed while writing); the last " +
                            std::to_string(torn.size()) + " bytes were cut off"),
            std::string::npos)
      << result.err;
  std::string text = read_file(directory.file("report.log"));
  EXPECT_EQ(text.rfind(whole + "Started log at ", 0), 0u) << text;
  child_result read = run_child({QUORBEL_REPORT_TOOL, "summary", "--run", "1", "report.log"},
                                directory.path(), clean(), 60);
  EXPECT_EQ(read.exit_status, 0) << read.err;
  EXPECT_EQ(read.err, "");
}

// A symbolic link planted at the report's name is never written through, nor is a file that
// is not a report: the process writes its own name beside it.
TEST(ReportFile, NeverWritesThroughALinkOrIntoAnotherFile) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "other file");
    scratch_directory directory;
    const std::string victim = directory.file("victim");
    { std::ofstream(victim) << "secret\n"; }
    if (link) {
      ASSERT_EQ(symlink(victim.c_str(), directory.file("report.log").c_str()), 0);
    } else {
      std::ofstream(directory.file("report.log")) << "secret\n";
    }
    child_result result =
        run_child({QUORBEL_HOST, "agent", "output=report.log"}, directory.path(), clean(), 30);
    EXPECT_EQ(result.out, "result=0\n") << result.err;
    const std::string own = "report." + std::to_string(result.pid) + ".log";
    EXPECT_NE(result.err.find(std::string("QUORBEL WARNING: Report file report.log ") +
                              (link ? "is a symbolic link, which the agent never writes through"
                                    : "holds something other than a report") +
                              "; this process writes " + own + " instead"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(victim), "secret\n");
    if (!link) {
      EXPECT_EQ(read_file(directory.file("report.log")), "secret\n");
    }
    EXPECT_EQ(read_file(directory.file(own)).rfind("Started log at ", 0), 0u);
  }
}

// A process started set-user-ID or set-group-ID traces nothing: its caller chose the
// options and the environment. Through the test seam, and, where a set-group-ID copy of the
// host can be made and run here, for real (the kernel's AT_SECURE).
TEST(HostPrograms, SetUserIdProcessesTraceNothing) {
  const std::string refusal =
      "QUORBEL WARNING: The process was started set-user-ID or set-group-ID; the agent traces "
      "nothing in it File: src/ti_interface, Line 20\n";
  {
    scratch_directory directory;
    child_result result =
        run_child({QUORBEL_HOST, "secure", "output=report.log"}, directory.path(), clean(), 30);
    EXPECT_EQ(result.out, "result=0\n");
    EXPECT_EQ(result.err, refusal);
    EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
  }
  scratch_directory directory;
  const std::string copy = directory.file("host");
  std::filesystem::copy_file(QUORBEL_HOST, copy);
  // A group the test runs without: as root, any other; else none can be given.
  bool made =
      getuid() == 0 && chown(copy.c_str(), 0, 65534) == 0 && chmod(copy.c_str(), 02755) == 0;
  if (!made)
    GTEST_SKIP() << "a set-group-ID program cannot be made here (not root); the seam "
                    "above stands in for AT_SECURE";
  child_result result =
      run_child({copy, "agent", "output=report.log"}, directory.path(), clean(), 30);
  if (result.err.find("set-group-ID") == std::string::npos &&
      std::filesystem::exists(directory.file("report.log"))) {
    // A file system mounted nosuid runs it without the privilege: nothing is secure then.
    GTEST_SKIP() << "the set-group-ID bit does not take effect here (nosuid?)";
  }
  EXPECT_EQ(result.out, "result=0\n");
  EXPECT_EQ(result.err, refusal);
  EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
}

// quorbel --check says whether a start-up with the options would fail, with the start-up's
// own messages, and leaves nothing behind.
TEST(Launcher, CheckSaysWhetherTheAgentWouldStart) {
  scratch_directory directory;
  const std::string torn =
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3\n"
      "TIMESTAMP:Mon";
  { std::ofstream(directory.file("old.log")) << torn; }
  const struct {
    std::vector<std::string> options;
    environment extra;
    int status;
    const char* message;
  } cases[] = {
      {{"output=new.log"}, {}, 0, "quorbel: the agent would start with these options\n"},
      {{"output=old.log"}, {}, 0, "the last 13 bytes would be cut off"},
      {{"write_period_seconds=5s"}, {}, 1, "You supplied 5s which is not a whole number"},
      {{"output=missing/x.log"}, {}, 1, "Couldn't open file missing/x.log. Errno=2:"},
      {{"max_report_mb=0"}, {}, 1, "Unusable max_report_mb supplied"},
      {{},
       {{"PROFILER_TRIGGER_FILE", "absent"}},
       1,
       "Specified trigger file: absent doesn't exist"},
      {{}, {{"PROFILER_STACK_DEPTH", "0"}}, 1, "Stack depth must be at least 1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QUORBEL_LAUNCHER, "--check"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(argv.size() > 2 ? argv[2] : c.message);
    child_result result = run_child(argv, directory.path(), clean(c.extra), 30);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.status == 0 ? "would start" : "would not start"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(directory.file("new.log")));
  EXPECT_FALSE(std::filesystem::exists(directory.file("native_memory.log")));
  EXPECT_EQ(read_file(directory.file("old.log")), torn);
}
