// Real JVMs with the agent loaded by -agentpath alone (agent-only mode): they run to exit 0
// with the banner and the report shows the zip library's growing stacks. On a JDK with the
// foreign function API, malloc/strdup/free found through Linker.nativeLinker()
// .defaultLookup() work and are traced, in agent-only and in preloaded mode.
// The JDK comes from QUORBEL_TEST_JAVA.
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

// The foreign function API is final from feature version 22 on: read the JDK's release file
// (JAVA_VERSION="25.0.3") beside the launcher's bin directory.
bool has_ffm() {
  // A launcher path without "/bin/" gives false, so the FFM tests are skipped rather than failed.
  // The last "/bin/" is the one cut off, since earlier directories may carry the same name.
  std::string launcher = java();
  size_t bin = launcher.rfind("/bin/");
  if (bin == std::string::npos) return false;
  std::string release = read_file(launcher.substr(0, bin) + "/release");
  size_t at = release.find("JAVA_VERSION=\"");
  // 14 is the length of JAVA_VERSION=" including the quote. atoi stops at the first character that
  // is not a digit, so 25.0.3 gives 25 and an old-style 1.8.0 gives 1.
  return at != std::string::npos && std::atoi(release.c_str() + at + 14) >= 22;
}

enum class mode { agent_only, preloaded };

// Both modes name the report report.log, which callers read back from the scratch directory.
// Options of "stack_depth=8" make the agent string output=report.log,stack_depth=8; empty options
// add no comma.
child_result run_java(const scratch_directory& directory, mode how, const std::string& options,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  std::string agent_options = "output=report.log" + (options.empty() ? "" : "," + options);
  if (how == mode::agent_only) {
    argv = {java(), "-agentpath:" + std::string(QUORBEL_LIBRARY) + "=" + agent_options};
  } else {
    // The launcher takes the agent options as its own first argument and the java command after
    // "--", so the arguments appended below follow java in either mode.
    argv = {QUORBEL_LAUNCHER, agent_options, "--", java()};
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_child(argv, directory.path(), jvm_environment(), 240);
}

struct size_totals {
  uint64_t allocations = 0;
  uint64_t frees = 0;
};

// ALLOCATOR blocks holding only allocations of `size` bytes (and, when given, whose frame 0
// symbol contains `symbol`), summed.
size_totals blocks_of_size(const report_snapshot& snapshot, uint64_t size,
                           const std::string& symbol = "") {
  size_totals totals;
  for (const report_block& block : snapshot.blocks) {
    if (block.type != "ALLOCATOR") continue;
    uint64_t count = block.counters.at("NUMBER_OF_ALLOCATIONS");
    // A zero count must be dropped first, because 0 == 0 * size would match whatever the size. The
    // test is on the sum: six allocations of 1999993 bytes must total 11999958.
    if (count == 0 || block.counters.at("TOTAL_ALLOCATED") != count * size) continue;
    if (!symbol.empty() &&
        (block.frames.empty() || block.frames[0].symbol.find(symbol) == std::string::npos)) {
      continue;
    }
    totals.allocations += count;
    // The frees must have the same size too: four of them total 7999972 bytes. A mismatch is
    // recorded without ending the loop, so the sums still cover the remaining blocks.
    EXPECT_EQ(block.counters.at("TOTAL_FREED"), block.counters.at("NUMBER_OF_FREES") * size);
    totals.frees += block.counters.at("NUMBER_OF_FREES");
  }
  return totals;
}

// Runs the same program and expects the same numbers in either mode. The ASSERT macros return from
// this helper only, which is why it is void and why the tests call it last.
void expect_ffm_traced(mode how) {
  scratch_directory directory;
  child_result result = run_java(directory, how, "",
                                 {"--enable-native-access=ALL-UNNAMED", "-cp",
                                  QUORBEL_AGENT_ONLY_CLASSES, "FfmAllocations", "6", "2", "2500"});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "ffm: 6 rounds, kept 2\n");
  EXPECT_NE(result.err.find(kJvmBanner), std::string::npos) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  // Must stay fatal: back() on an empty vector is undefined.
  ASSERT_FALSE(parsed.snapshots.empty());
  const report_snapshot& last = parsed.snapshots.back();
  size_totals blocks = blocks_of_size(last, 1999993);
  EXPECT_EQ(blocks.allocations, 6u);
  // Six rounds with two blocks kept leave 6 - 2 = 4 frees.
  EXPECT_EQ(blocks.frees, 4u);
  // The symbol filter keeps only blocks whose frame 0 is strdup, so other 4094-byte allocations
  // are not summed. Every copy is freed, hence six of both.
  size_totals copies = blocks_of_size(last, 4094, "strdup");
  EXPECT_EQ(copies.allocations, 6u);
  EXPECT_EQ(copies.frees, 6u);
}

}  // namespace

TEST(AgentOnlyJvm, VersionRunsWithTheAgentAlone) {
  scratch_directory directory;
  child_result result = run_java(directory, mode::agent_only, "", {"-version"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find(kJvmBanner), std::string::npos) << result.err;
  // The JVM prints its -version text on standard error, the same stream as the banner.
  EXPECT_NE(result.err.find("version \""), std::string::npos) << result.err;
}

TEST(AgentOnlyJvm, DeflaterChurnShowsTheZipLibraryGrowing) {
  scratch_directory directory;
  child_result result =
      run_java(directory, mode::agent_only, "stack_depth=8",
               {"-cp", QUORBEL_AGENT_ONLY_CLASSES, "DeflaterChurn", "6", "20", "1"});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find(kJvmBanner), std::string::npos) << result.err;
  report parsed = parse_report(read_file(directory.file("report.log")));
  // Four snapshots are the fewest that can show the three increases required below; with exactly
  // four, each step has to grow.
  ASSERT_GE(parsed.snapshots.size(), 4u);
  std::vector<uint64_t> held;
  for (const report_snapshot& snapshot : parsed.snapshots) held.push_back(zip_bytes_held(snapshot));
  int increases = 0;
  // Each comparison adds 0 or 1. Held bytes may dip between snapshots when there are more than
  // four, as long as three steps rise and the last snapshot holds over 1 MiB.
  for (size_t i = 1; i < held.size(); ++i) increases += held[i] > held[i - 1];
  EXPECT_GE(increases, 3) << "held bytes per snapshot do not grow";
  EXPECT_GT(held.back(), 1u << 20);
}

TEST(Ffm, DefaultLookupIsTracedInAgentOnlyMode) {
  // GTEST_SKIP returns from the function it stands in, so the check belongs in the test body,
  // ahead of the helper.
  if (!has_ffm()) GTEST_SKIP() << "this JDK has no foreign function API";
  expect_ffm_traced(mode::agent_only);
}

TEST(Ffm, DefaultLookupIsTracedInPreloadedMode) {
  if (!has_ffm()) GTEST_SKIP() << "this JDK has no foreign function API";
  expect_ffm_traced(mode::preloaded);
}
