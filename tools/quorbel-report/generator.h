// Synthetic report files for benchmarks and tests: runs of snapshots over many stacks that
// leak, fill a cache, churn or free blocks never seen allocated, written as the agent
// writes them (blocks grouped by caller type, stacks ordered as the agent orders them).
// Each stack's frame lines are rendered once and repeated, so that writing a gigabyte
// takes seconds and the generator's memory grows only with the stack count.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorbel::report {

struct GeneratorOptions {
  uint32_t stacks = 1000;   // distinct stacks per run
  uint32_t snapshots = 10;  // per run
  uint32_t max_depth = 5;   // frames per stack: 1 to max_depth
  uint32_t runs = 1;
  uint64_t seed = 1;
  bool gradual = true;              // stacks appear over the run instead of all at once
  int64_t start_time = 1736150400;  // Mon Jan  6 08:00:00 2025 UTC
  uint32_t write_period = 60;
};

// Hands the text to `write` in pieces of about a megabyte.
void generate_report(const GeneratorOptions& options,
                     const std::function<void(std::string_view)>& write);

}  // namespace quorbel::report
