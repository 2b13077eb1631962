// What the JVM tests share: the JDK under test, the environment a traced JVM runs in, and
// the report figures they check.
#ifndef QUORBEL_TESTS_SUPPORT_JVM_H
#define QUORBEL_TESTS_SUPPORT_JVM_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace quorbel_test {

inline constexpr char kJvmBanner[] =
    "Linux Quorbel Version 1.0 Configured. Output file = report.log";

// The JDK's java launcher: QUORBEL_TEST_JAVA (CTest runs each JVM test once per JDK found).
inline std::string java() {
  const char* path = std::getenv("QUORBEL_TEST_JAVA");
  return path != nullptr ? path : "java";
}

// One snapshot a second, default depth, no trigger file, nothing inherited from the caller.
inline environment jvm_environment() {
  return {{"PROFILER_WRITE_PERIOD_SECONDS", "1"},
          {"PROFILER_STACK_DEPTH", std::nullopt},
          {"PROFILER_TRIGGER_FILE", std::nullopt},
          {"LD_PRELOAD", std::nullopt},
          {"JAVA_TOOL_OPTIONS", std::nullopt}};
}

inline bool through_zip_library(const report_block& block) {
  for (const auto& frame : block.frames) {
    if (frame.library.find("/libzip.so") != std::string::npos) return true;
  }
  return false;
}

// Bytes still held by ALLOCATOR stacks that pass through the JDK's zip library.
inline uint64_t zip_bytes_held(const report_snapshot& snapshot) {
  uint64_t held = 0;
  for (const report_block& block : snapshot.blocks) {
    if (block.type == "ALLOCATOR" && through_zip_library(block)) held += block.held();
  }
  return held;
}

}  // namespace quorbel_test

#endif  // QUORBEL_TESTS_SUPPORT_JVM_H
