// Leaks of a JVM found under the application's method with nothing but the launcher's
// defaults: one leak from one method of its own while three threads churn the same API
// and end what they make (NativeLeaks.java), each from a hot, compiled loop and from cold
// code. In the last snapshot every stack that still holds bytes through the API reaches the
// application's code, the leaking method's stacks hold exactly what it kept, and one native
// path of it has one Java path whatever the JIT made of the method.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/jvm.h"
#include "tools/quorbel-report/report_test_util.h"

using quorbel_test::child_result;
using quorbel_test::java;
using quorbel_test::report_block;
using quorbel_test::report_snapshot;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;

namespace {

struct leak_case {
  const char* kind;     // the program's KIND
  const char* method;   // the leaking method, without hot/cold
  const char* through;  // where the API's stacks enter native code (their first Java frame)
  // Per kept object: blocks held, and bytes held (exact when low == high).
  uint64_t blocks;
  uint64_t low;
  uint64_t high;
  const char* program = "NativeLeaks";  // LibraryLeaks: Debian's libraries
};

// zlib's allocations: the z_stream the JDK allocates itself, then inflateInit2_'s state and
// the window that the first inflate allocates (32 KiB), or deflateInit2_'s state, window,
// hash chains and pending buffer (64 KiB each at the default level). Unsafe.allocateMemory
// asks malloc for the size rounded up to 8 bytes.
const leak_case kCases[] = {
    {"inflater", "Inflater", "java.util.zip.Inflater.", 3, 32768 + 112, 32768 + 112 + 16384},
    {"gzip", "Gzip", "java.util.zip.Inflater.", 3, 32768 + 112, 32768 + 112 + 16384},
    {"deflater", "Deflater", "java.util.zip.Deflater.", 6, 4 * 65536, 4 * 65536 + 16384},
    {"unsafe", "Unsafe", "jdk.internal.misc.Unsafe.allocateMemory", 1, 4104, 4104},
    {"direct", "Direct", "jdk.internal.misc.Unsafe.allocateMemory0", 1, 3016, 3016},
    // zstd's context of a stream (ZSTD_createCStream), then its compression workspace (the
    // first write: the window, tables and buffers of level 3, some 3.6 MiB, seven native
    // frames below the JNI method); JNA's Memory is malloc of its size; netty's unpooled
    // direct buffers are the JDK's, rounded up to 8 bytes.
    {"zstd", "Zstd", "com.github.luben.zstd.", 2, 1 << 20, 8 << 20, "LibraryLeaks"},
    {"jna", "Jna", "com.sun.jna.Native.malloc", 1, 5003, 5003, "LibraryLeaks"},
    {"netty", "Netty", "jdk.internal.misc.Unsafe.allocateMemory0", 1, 7008, 7008, "LibraryLeaks"},
};

// The first Java frame: where the stack entered native code.
std::string first_java_frame(const report_block& block) {
  for (const auto& frame : block.frames) {
    if (frame.library == "[java]") return frame.symbol;
  }
  return {};
}

void PrintTo(const leak_case& leak, std::ostream* out) {
  *out << leak.kind;
}

bool has_frame(const report_block& block, const std::string& prefix) {
  for (const auto& frame : block.frames) {
    if (frame.library == "[java]" && frame.symbol.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The native path: the frames before the first Java frame and that frame, where the stack
// entered native code (native: true); or the Java frames.
std::string part_of(const report_block& block, bool native) {
  std::string part;
  bool java = false;
  for (const auto& frame : block.frames) {
    const bool entry = !java && frame.library == "[java]";
    java = java || entry;
    if (java != native || (native && entry)) part += frame.library + ":" + frame.symbol + ";";
  }
  return part;
}

std::string frames_of(const report_block& block) {
  std::string text;
  for (const auto& frame : block.frames) text += "  " + frame.library + " " + frame.symbol + "\n";
  return text;
}

class NativeLeaks : public ::testing::TestWithParam<std::tuple<leak_case, bool>> {};

// The last snapshot of one run of the leak, traced with the launcher's defaults: no
// period, no depth, no unwinder given (the last snapshot is the one written at exit).
report_snapshot run_leak(const leak_case& leak, bool hot, uint64_t* kept) {
  scratch_directory directory;
  quorbel_test::environment env = quorbel_test::jvm_environment();
  env["PROFILER_WRITE_PERIOD_SECONDS"] = std::nullopt;
  const bool library = std::string(leak.program) == "LibraryLeaks";
  std::vector<std::string> argv = {QUORBEL_LAUNCHER, "output=report.log", "--", java()};
  if (library) argv.push_back(std::string("-Djava.library.path=") + QUORBEL_LIBRARY_NATIVE);
  argv.insert(argv.end(), {"-cp", library ? QUORBEL_LIBRARY_JARS : QUORBEL_JAVA_CLASSES,
                           leak.program, leak.kind, hot ? "hot" : "cold"});
  child_result result = run_child(argv, directory.path(), env, 240);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("kept ", 0), 0u) << result.out;
  *kept = result.out.size() > 5 ? std::stoull(result.out.substr(5)) : 0;
  const std::string text = quorbel_test::read_file(directory.file("report.log"));
  EXPECT_NE(text.find("stack depth = 5\n"), std::string::npos) << text.substr(0, 200);
  const size_t last = text.rfind("TIMESTAMP:");
  if (last == std::string::npos) return {};
  auto parsed = quorbel_test::parse_report(text.substr(last));
  EXPECT_EQ(parsed.snapshots.size(), 1u);
  return parsed.snapshots.empty() ? report_snapshot{} : parsed.snapshots.back();
}

TEST_P(NativeLeaks, AreHeldUnderTheLeakingMethodByDefault) {
  const auto& [leak, hot] = GetParam();
  if (std::string(leak.program) == "LibraryLeaks" && std::string(QUORBEL_LIBRARY_JARS).empty()) {
    GTEST_SKIP() << "zstd-jni, JNA or netty is not installed (scripts/setup --tests)";
  }
  // Counts are exact only where no event was dropped: a processing thread kept from running
  // for 20 ms (a machine busy with other work) drops them. Up to three runs for one
  // without drops; what reaches the report is attributed alike either way.
  constexpr int kRuns = 3;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    uint64_t kept = 0;
    const report_snapshot last = run_leak(leak, hot, &kept);
    ASSERT_EQ(kept, hot ? 200u : 40u);
    const std::string method = std::string(leak.program) + "." + (hot ? "hot" : "cold") +
                               leak.method + "(" + leak.program + ".java:";
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    std::map<std::string, std::set<std::string>> java_parts;  // by native part
    for (const report_block& block : last.blocks) {
      if (block.type != "ALLOCATOR" || block.held() == 0 ||
          first_java_frame(block).rfind(leak.through, 0) != 0) {
        continue;
      }
      // Whatever the API still holds, the stack shows whose it is.
      EXPECT_TRUE(has_frame(block, std::string(leak.program) + ".")) << frames_of(block);
      EXPECT_FALSE(has_frame(block, "<unknown Java method>")) << frames_of(block);
      if (!has_frame(block, method)) continue;
      bytes += block.held();
      blocks += block.counters.at("NUMBER_OF_ALLOCATIONS") - block.counters.at("NUMBER_OF_FREES");
      java_parts[part_of(block, true)].insert(part_of(block, false));
    }
    // One native path (call sites apart) has one Java path, however the method ran.
    EXPECT_FALSE(java_parts.empty());
    for (const auto& [path, java_paths] : java_parts) EXPECT_EQ(java_paths.size(), 1u) << path;
    if (last.discarded != 0 && run < kRuns) continue;
    if (last.discarded != 0) {
      std::printf("note: every run dropped events; the counts were not compared\n");
      break;
    }
    EXPECT_EQ(blocks, kept * leak.blocks);
    EXPECT_EQ(bytes % kept, 0u) << bytes;
    EXPECT_GE(bytes / kept, leak.low);
    EXPECT_LE(bytes / kept, leak.high);
    break;
  }
}

std::string case_name(const ::testing::TestParamInfo<NativeLeaks::ParamType>& info) {
  return std::string(std::get<0>(info.param).kind) + (std::get<1>(info.param) ? "Hot" : "Cold");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NativeLeaks,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         case_name);

}  // namespace

namespace {

class PooledNettyLeak : public ::testing::TestWithParam<bool> {};

// The pool of netty's default allocator (PooledByteBufAllocator.DEFAULT, direct buffers by
// default, its 16 MiB chunks from ByteBuffer.allocateDirect unless netty may reach the
// JDK's cleaner-less constructor, which JDK 9 on keep from it by default), its buffers
// never released by one method while three threads churn the pool (their arenas take a
// chunk each): traced with the launcher's defaults and a period of a second, leaks finds
// one steady group of step-shaped growth, headed by the method that asked for the buffers,
// holding the chunks the pool gained for them, at the rate diff shows for that window.
TEST_P(PooledNettyLeak, IsOneSteadyGroupOfTheMethodHoldingThePoolsChunks) {
  if (std::string(QUORBEL_LIBRARY_JARS).empty())
    GTEST_SKIP() << "zstd-jni, JNA or netty is not installed (scripts/setup --tests)";
  const bool hot = GetParam();
  const std::string method = std::string("LibraryLeaks.") + (hot ? "hot" : "cold") + "Pooled (";
  constexpr uint64_t kChunk = 16 << 20;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    scratch_directory directory;
    quorbel_test::environment env = quorbel_test::jvm_environment();
    env["PROFILER_WRITE_PERIOD_SECONDS"] = std::nullopt;
    child_result result =
        run_child({QUORBEL_LAUNCHER, "output=report.log", "write_period_seconds=1", "--", java(),
                   std::string("-Djava.library.path=") + QUORBEL_LIBRARY_NATIVE, "-cp",
                   QUORBEL_LIBRARY_JARS, "LibraryLeaks", "pooled", hot ? "hot" : "cold"},
                  directory.path(), env, 240);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    uint64_t kept = 0, pooled = 0, arenas = 0;
    ASSERT_EQ(
        std::sscanf(result.out.c_str(), "kept %lu pooled %lu arenas %lu", &kept, &pooled, &arenas),
        3)
        << result.out;
    EXPECT_EQ(kept, 1224u);
    // 1224 buffers of 64 KiB fill 4.8 chunks: the one the set-up took, and 4 more.
    EXPECT_EQ(pooled, 4 * kChunk);
    // Fewer arenas than threads (twice the processors, fewer with little memory): whichever
    // thread finds its arena full takes the next chunk, a churner as often as the leak, and
    // the stacks say so.
    if (arenas < 4) GTEST_SKIP() << arenas << " arenas for 4 threads: the chunks are shared";

    child_result leaks = run_child({QUORBEL_REPORT, "leaks", "--json", "--no-source", "report.log"},
                                   directory.path(), {}, 60);
    ASSERT_EQ(leaks.exit_status, 0) << leaks.err;
    const report_test::Json found = report_test::parse_json(leaks.out);
    if (found["dropped_events"].integer() != 0 && run < 3) continue;  // growth uncertain
    EXPECT_EQ(found["group_by"].text, "application");
    EXPECT_EQ(found["verdict"]["steady"].integer(), 1) << leaks.out.substr(0, 4000);
    const report_test::Json* leak = nullptr;
    for (const auto& candidate : found["stacks"].items)
      if (candidate["steady"].flag) leak = &candidate;
    ASSERT_NE(leak, nullptr);
    const std::string heading = (*leak)["heading"][0].text;
    EXPECT_EQ(heading.rfind(method, 0), 0u) << heading;
    // Its chunks, and what the JVM allocated itself while running the method (a few blocks
    // of resolution and compilation below its frames and netty's).
    const uint64_t live = static_cast<uint64_t>((*leak)["live_bytes"].integer());
    EXPECT_GE(live, pooled);
    EXPECT_LE(live, pooled + 65536);
    // Growth in steps: periods without growth between them, and no fall but of the JVM's
    // few blocks.
    EXPECT_LT((*leak)["periods_grown"].integer(), found["periods"].integer());
    EXPECT_LE((*leak)["largest_fall_bytes"].integer(), 65536);

    // The rate over the window in which it grew is what diff of that window shows.
    const auto since = (*leak)["growth_since_snapshot"].integer();
    const auto& series = (*leak)["series"].items;
    const double minutes = static_cast<double>(series.back()["epoch"].integer() -
                                               series.at(since - 1)["epoch"].integer()) /
                           60;
    child_result diff =
        run_child({QUORBEL_REPORT, "diff", "--json", "--no-source", "--group-by", "application",
                   "--top", "1000", "--from", std::to_string(since), "report.log"},
                  directory.path(), {}, 60);
    ASSERT_EQ(diff.exit_status, 0) << diff.err;
    const report_test::Json changes = report_test::parse_json(diff.out);
    const report_test::Json* same = nullptr;
    for (const auto& group : changes["stacks"].items)
      if (group["heading"][0].text == heading) same = &group;
    ASSERT_NE(same, nullptr) << heading;
    const double change = static_cast<double>((*same)["change_bytes"].integer());
    ASSERT_GT(minutes, 0);
    EXPECT_NEAR((*leak)["growth_bytes_per_minute"].real(), change / minutes, change / minutes / 10);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, PooledNettyLeak, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Hot" : "Cold");
                         });

}  // namespace

namespace {

// Whether -XX:+PrintCompilation's lines ("time id [attributes] tier Class::method (size)",
// "% " among the attributes of an on-stack replacement) show the method compiled at one of
// the tiers.
bool compiled(const std::string& out, const std::string& name, const std::string& tiers,
              bool on_stack) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
    for (size_t i = 1; i < word.size(); ++i) {
      if (word[i] != name || word[i - 1].size() != 1) continue;
      const bool osr = std::find(word.begin(), word.begin() + i, "%") != word.begin() + i;
      if (osr == on_stack && tiers.find(word[i - 1]) != std::string::npos) return true;
    }
  }
  return false;
}

struct method_count {
  const char* method;  // TieredCounts' method
  uint64_t bytes;      // per call, as malloc and realloc are asked (rounded up to 8)
  uint64_t blocks;     // per call
};

// Unsafe rounds every size up to 8 bytes; resized allocates 1001 bytes, then resizes them
// to 5003 (a realloc counts as the allocation of its new size at its own stack).
const method_count kMethods[] = {
    {"small", 4104, 1},
    {"direct", 3016, 1},
    {"resized", 1008 + 5008, 2},
    {"osrLoop", 784, 1},
};

}  // namespace

// A handful of methods allocating known amounts on 8 threads, through the interpreter, C1,
// C2 and on-stack replacement, at the default settings: every allocation of each method
// is counted under that method, in one stack per native path, however it ran.
TEST(TieredCounts, AreExactPerMethodAtEveryTier) {
  constexpr uint64_t kCalls = 20000;
  constexpr uint64_t kThreads = 8;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    scratch_directory directory;
    quorbel_test::environment env = quorbel_test::jvm_environment();
    env["PROFILER_WRITE_PERIOD_SECONDS"] = std::nullopt;
    child_result result =
        run_child({QUORBEL_LAUNCHER, "output=report.log", "--", java(), "-XX:+PrintCompilation",
                   "-cp", QUORBEL_JAVA_CLASSES, "TieredCounts", std::to_string(kCalls)},
                  directory.path(), env, 240);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Each method ran compiled by both compilers, and the loop on the stack (C2's, the
    // method called once per thread).
    for (const method_count& m : kMethods) {
      const std::string name = std::string("TieredCounts::") + m.method;
      if (name.find("osrLoop") != std::string::npos) {
        EXPECT_TRUE(compiled(result.out, name, "4", true)) << name;
        continue;
      }
      EXPECT_TRUE(compiled(result.out, name, "123", false)) << name;
      EXPECT_TRUE(compiled(result.out, name, "4", false)) << name;
    }
    const std::string text = quorbel_test::read_file(directory.file("report.log"));
    const auto parsed = quorbel_test::parse_report(text.substr(text.rfind("TIMESTAMP:")));
    ASSERT_EQ(parsed.snapshots.size(), 1u);
    const report_snapshot& last = parsed.snapshots.back();
    std::map<std::string, uint64_t> bytes, blocks;
    // Allocations by method and native part, then by Java part.
    std::map<std::string, std::map<std::string, uint64_t>> java_parts;
    for (const report_block& block : last.blocks) {
      const std::string entry = first_java_frame(block);
      if (block.type != "ALLOCATOR" ||
          (entry.rfind("jdk.internal.misc.Unsafe.allocateMemory0(", 0) != 0 &&
           entry.rfind("jdk.internal.misc.Unsafe.reallocateMemory0(", 0) != 0)) {
        continue;
      }
      for (const method_count& m : kMethods) {
        if (!has_frame(block, std::string("TieredCounts.") + m.method + "(")) continue;
        bytes[m.method] += block.counters.at("TOTAL_ALLOCATED");
        blocks[m.method] += block.counters.at("NUMBER_OF_ALLOCATIONS");
        java_parts[std::string(m.method) + " " + part_of(block, true)][part_of(block, false)] +=
            block.counters.at("NUMBER_OF_ALLOCATIONS");
      }
    }
    // One Java path per native path, whatever the tier. When AsyncGetCallTrace cannot walk a
    // thread (one stopped in native code for a collection), its stack keeps what the code
    // map names, which may end elsewhere: a rare allocation may so stand apart, never a
    // tier's share of them.
    for (const auto& [path, java_paths] : java_parts) {
      uint64_t all = 0, most = 0;
      for (const auto& [java_path, allocations] : java_paths) {
        all += allocations;
        most = std::max(most, allocations);
      }
      EXPECT_LE(all - most, all / 1000) << path << ": " << java_paths.size() << " Java paths";
    }
    if (last.discarded != 0 && run < 3) continue;
    if (last.discarded != 0) {
      std::printf("note: every run dropped events; the counts were not compared\n");
      break;
    }
    for (const method_count& m : kMethods) {
      EXPECT_EQ(blocks[m.method], kCalls * kThreads * m.blocks) << m.method;
      EXPECT_EQ(bytes[m.method], kCalls * kThreads * m.bytes) << m.method;
    }
    break;
  }
}

namespace {

struct native_caller {
  const char* method;  // NativeCalls' method that called the native one
  uint64_t bytes;      // the size its calls allocate
};

const native_caller kCallers[] = {
    {"outer", 1111}, {"inner", 2222}, {"left", 3333}, {"right", 4444}};

}  // namespace

// One native method allocating several blocks per call, called from four Java methods on
// four threads: its call from outer allocates, calls back into Java, where inner calls the
// same native method again, and allocates again once inner has returned; left and right
// call it in turn from the same place of the stack. Every block is counted under the Java
// method whose call made it (its size says which), however many blocks one call made and
// whatever the thread did between them.
TEST(NativeCalls, EachBlockIsCountedUnderTheCallThatMadeIt) {
  constexpr uint64_t kRounds = 5000;
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kBlocksPerCall = 6;  // two bursts of NativeCalls.BURST
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    scratch_directory directory;
    quorbel_test::environment env = quorbel_test::jvm_environment();
    env["PROFILER_WRITE_PERIOD_SECONDS"] = std::nullopt;
    child_result result =
        run_child({QUORBEL_LAUNCHER, "output=report.log", "--", java(), "-cp", QUORBEL_JAVA_CLASSES,
                   "NativeCalls", QUORBEL_NATIVE_CALLS, std::to_string(kRounds)},
                  directory.path(), env, 240);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string text = quorbel_test::read_file(directory.file("report.log"));
    const auto parsed = quorbel_test::parse_report(text.substr(text.rfind("TIMESTAMP:")));
    ASSERT_EQ(parsed.snapshots.size(), 1u);
    const report_snapshot& last = parsed.snapshots.back();
    // Blocks by the method whose call made them; unnamed: where AsyncGetCallTrace could not
    // walk the thread, the stack keeps what the code map names, which may not reach the
    // caller (rare, see TieredCounts). A stack never mixes two methods' blocks.
    std::map<std::string, uint64_t> blocks;
    uint64_t unnamed = 0;
    for (const report_block& block : last.blocks) {
      if (block.type != "ALLOCATOR" || first_java_frame(block).rfind("NativeCalls.allocate(", 0)) {
        continue;
      }
      // The Java frame after the native method's.
      std::string caller;
      bool native = false;
      for (const auto& frame : block.frames) {
        if (frame.library != "[java]") continue;
        if (native) {
          caller = frame.symbol;
          break;
        }
        native = true;
      }
      const native_caller* made = nullptr;
      for (const native_caller& c : kCallers) {
        if (caller.rfind(std::string("NativeCalls.") + c.method + "(", 0) == 0) made = &c;
      }
      const uint64_t allocations = block.counters.at("NUMBER_OF_ALLOCATIONS");
      if (made == nullptr) {
        unnamed += allocations;
        continue;
      }
      EXPECT_EQ(block.counters.at("TOTAL_ALLOCATED"), allocations * made->bytes)
          << frames_of(block);
      blocks[made->method] += allocations;
    }
    if (last.discarded != 0 && run < 3) continue;
    if (last.discarded != 0) {
      std::printf("note: every run dropped events; the counts were not compared\n");
      break;
    }
    constexpr uint64_t kEach = kRounds * kThreads * kBlocksPerCall;
    EXPECT_LE(unnamed, kEach / 1000);
    uint64_t all = unnamed;
    for (const native_caller& c : kCallers) {
      EXPECT_LE(blocks[c.method], kEach) << c.method;
      EXPECT_GE(blocks[c.method] + unnamed, kEach) << c.method;
      all += blocks[c.method];
    }
    EXPECT_EQ(all, 4 * kEach);
    break;
  }
}
