// Real JVMs under the launcher (preloaded mode): they run to exit 0 with the banner, and
// their reports show the zip library's growing stacks and the JNI reports' exact counters.
// The JDK comes from QUORBEL_TEST_JAVA; CTest runs this program once per installed JDK.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/jvm.h"

using quorbel_test::child_result;
using quorbel_test::java;
using quorbel_test::jvm_environment;
using quorbel_test::kJvmBanner;
using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::report;
using quorbel_test::report_block;
using quorbel_test::report_snapshot;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;
using quorbel_test::zip_bytes_held;

namespace {

child_result run_java(const scratch_directory& directory, const std::vector<std::string>& agent,
                      const std::vector<std::string>& arguments,
                      const quorbel_test::environment& environment = jvm_environment()) {
  std::vector<std::string> argv = {QUORBEL_LAUNCHER, "output=report.log"};
  argv.insert(argv.end(), agent.begin(), agent.end());
  argv.push_back("--");
  argv.push_back(java());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_child(argv, directory.path(), environment, 240);
}

void expect_jni_report_counters(const report_snapshot& last) {
  auto allocators = last.find("JNI_ALLOCATOR", "Java_JniReport_reportAlloc");
  ASSERT_EQ(allocators.size(), 1u);
  const auto& counters = allocators[0]->counters;
  EXPECT_EQ(counters.at("TOTAL_ALLOCATED"), 3u * 1999993u);
  EXPECT_EQ(counters.at("NUMBER_OF_ALLOCATIONS"), 3u);
  EXPECT_EQ(counters.at("TOTAL_FREED"), 1999993u);
  EXPECT_EQ(counters.at("NUMBER_OF_FREES"), 1u);
  auto unmatched = last.find("UNMATCHED_JNI_FREER", "Java_JniReport_reportUnknownFree");
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0]->counters.at("UNMATCHED_FREES"), 2u);
}

}  // namespace

TEST(Jvm, VersionRunsWithTheAgent) {
  scratch_directory directory;
  child_result result = run_java(directory, {}, {"-version"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find(kJvmBanner), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("version \""), std::string::npos) << result.err;
}

// Deflaters kept un-ended hold their zlib state: the zip library's ALLOCATOR stacks hold
// more bytes from snapshot to snapshot.
TEST(Jvm, DeflaterChurnShowsTheZipLibraryGrowing) {
  scratch_directory directory;
  child_result result = run_java(directory, {"stack_depth=8"},
                                 {"-cp", QUORBEL_JAVA_CLASSES, "DeflaterChurn", "6", "20", "1"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find(kJvmBanner), std::string::npos) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_GE(parsed.snapshots.size(), 4u);
  std::vector<uint64_t> held;
  for (const report_snapshot& snapshot : parsed.snapshots) held.push_back(zip_bytes_held(snapshot));
  int increases = 0;
  for (size_t i = 1; i < held.size(); ++i) increases += held[i] > held[i - 1];
  EXPECT_GE(increases, 3) << "held bytes per snapshot do not grow";
  EXPECT_GT(held.back(), 1u << 20);
}

// With --no-jvm (the JVM started at load, its children inheriting nothing), subprocesses
// (shell commands and a second JVM) run normally; none of them starts the agent or writes
// into the parent's report. (The default traces the second JVM: launcher_jvm.cpp.)
TEST(Jvm, SubprocessesRunWithoutTheAgent) {
  scratch_directory directory;
  child_result result =
      run_java(directory, {"--no-jvm"}, {"-cp", QUORBEL_JAVA_CLASSES, "Subprocesses", "1500"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "child " + std::to_string(i) + " preload=[]\n";
  EXPECT_EQ(result.out, expected + "second JVM ran\n");
  EXPECT_EQ(quorbel_test::count_lines_starting(result.err, "Linux Quorbel Version"), 1)
      << result.err;
  std::string text = read_file(directory.file("report.log"));
  EXPECT_EQ(quorbel_test::count_lines_starting(text, "Started log at "), 1);
}

TEST(Jvm, JniReportsHaveExactCounters) {
  scratch_directory directory;
  child_result result = run_java(directory, {},
                                 {"--enable-native-access=ALL-UNNAMED", "-cp", QUORBEL_JAVA_CLASSES,
                                  "JniReport", QUORBEL_JNI_REPORT, "2500"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "reported\n");
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_FALSE(parsed.snapshots.empty());
  expect_jni_report_counters(parsed.snapshots.back());
}

// A JVM that ends long before its first period, by returning from main or through
// System.exit, leaves one snapshot: the final one, with exact counters.
TEST(Jvm, EndingBeforeTheFirstPeriodLeavesAFinalSnapshot) {
  quorbel_test::environment environment = jvm_environment();
  environment["PROFILER_WRITE_PERIOD_SECONDS"] = "600";
  for (std::vector<std::string> ending : {std::vector<std::string>{}, {"7"}}) {
    SCOPED_TRACE(ending.empty() ? "return from main" : "System.exit(7)");
    scratch_directory directory;
    std::vector<std::string> arguments = {"--enable-native-access=ALL-UNNAMED",
                                          "-cp",
                                          QUORBEL_JAVA_CLASSES,
                                          "JniReport",
                                          QUORBEL_JNI_REPORT,
                                          "0"};
    arguments.insert(arguments.end(), ending.begin(), ending.end());
    child_result result = run_java(directory, {}, arguments, environment);
    ASSERT_EQ(result.exit_status, ending.empty() ? 0 : 7) << result.err;
    EXPECT_EQ(result.out, "reported\n");
    report parsed = parse_report(read_file(directory.file("report.log")));
    EXPECT_EQ(parsed.headers.size(), 1u);
    ASSERT_EQ(parsed.snapshots.size(), 1u);
    expect_jni_report_counters(parsed.snapshots.back());
  }
}

// SIGTERM makes the JVM run its shutdown and exit(): the final snapshot follows. (Started
// without the launcher, so that the shell's kill reaches the JVM itself.)
TEST(Jvm, SigtermLeavesAFinalSnapshot) {
  scratch_directory directory;
  std::string library = QUORBEL_LIBRARY;
  std::string command = "'" + java() + "' -agentpath:" + library +
                        "=output=report.log,write_period_seconds=600 "
                        "--enable-native-access=ALL-UNNAMED -cp " QUORBEL_JAVA_CLASSES
                        " JniReport " QUORBEL_JNI_REPORT
                        " 120000 > out.txt & pid=$!; "
                        "until grep -q reported out.txt; do sleep 0.1; done; "
                        "kill -TERM $pid; wait $pid; echo status=$?";
  quorbel_test::environment environment = jvm_environment();
  environment["LD_PRELOAD"] = library;
  environment["PROFILER_WRITE_PERIOD_SECONDS"] = std::nullopt;
  child_result result = run_child({"/bin/sh", "-c", command}, directory.path(), environment, 120);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "status=143\n") << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  EXPECT_EQ(parsed.headers.size(), 1u);
  ASSERT_EQ(parsed.snapshots.size(), 1u) << result.err;
  expect_jni_report_counters(parsed.snapshots.back());
}
