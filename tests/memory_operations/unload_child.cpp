// A plugin that is unloaded right after it allocates: the stacks of its blocks keep their
// names, as the launcher's preloaded agent writes them.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;

TEST(Unload, BlocksOfAnUnloadedPluginKeepTheirNames) {
  scratch_directory directory;
  auto result = run_child({QUORBEL_LAUNCHER, "output=report.log", "stack_depth=3", "--",
                           QUORBEL_UNLOAD_HOST, QUORBEL_UNLOAD_PLUGIN},
                          directory.path(), {{"LD_PRELOAD", std::nullopt}}, 60);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  auto parsed = parse_report(read_file(directory.file("report.log")));
  // The loop reads only the last snapshot, and back() on an empty list would be undefined.
  ASSERT_FALSE(parsed.snapshots.empty());
  uint64_t named = 0, named_stacks = 0, unnamed = 0;
  for (const auto& block : parsed.snapshots.back().blocks) {
    // Each plugin site requests 777 bytes, so a stack hit in all four rounds totals 3108; other
    // remainders cannot come from these sites alone.
    if (block.type != "ALLOCATOR" || block.counters.at("TOTAL_ALLOCATED") % 777 != 0) continue;
    // Both arms convert to a temporary string that the reference keeps alive; a block without
    // frames enters neither tally.
    const std::string& innermost = block.frames.empty() ? "" : block.frames[0].symbol;
    if (innermost.rfind("plugin_site_", 0) == 0) {
      named += block.counters.at("NUMBER_OF_ALLOCATIONS");
      ++named_stacks;
    } else if (innermost.find("*Unknown*") != std::string::npos) {
      unnamed += block.counters.at("NUMBER_OF_ALLOCATIONS");
    }
  }
  EXPECT_EQ(unnamed, 0u);
  // Four rounds of 64 sites give exactly 256 allocations, but a reload at another address may
  // split one site over several stacks, so their number has only a lower bound.
  EXPECT_EQ(named, 4u * 64u);
  EXPECT_GE(named_stacks, 64u);
}
