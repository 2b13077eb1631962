// Java frames in real JVMs: native leaks from named Java methods are found by the report
// tool under those names, one stack per Java path although the methods run interpreted
// first and compiled later; java_frames=off leaves the report as it was without naming;
// the pprof export shows the leaking methods to `go tool pprof` with the bytes the report
// holds; and each mode survives javac and a multi-threaded zip churn. The JDK comes from
// QUORBEL_TEST_JAVA; CTest runs this program once per installed JDK.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/jvm.h"

using quorbel_test::child_result;
using quorbel_test::java;
using quorbel_test::jvm_environment;
using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::report;
using quorbel_test::report_block;
using quorbel_test::report_snapshot;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;

namespace {

constexpr int kRounds = 5;
constexpr int kCalls = 4000;
// What Unsafe.allocateMemory asks malloc for: the size rounded up to 8 bytes.
constexpr uint64_t kUnsafeBytes = 4104;  // JavaFrames.UNSAFE_BYTES, 4099
constexpr uint64_t kDirectBytes = 3016;  // JavaFrames.DIRECT_BYTES, 3011

// How a JVM gets the agent: through the launcher, or with -agentpath alone plus the
// flags that the README gives for that case.
struct tracing {
  const char* name;
  bool launcher;
  std::vector<std::string> agent;  // agent options
  std::vector<std::string> jvm;    // JVM options
};

child_result run_traced(const scratch_directory& directory, const tracing& how,
                        const std::vector<std::string>& arguments, int timeout = 240,
                        const quorbel_test::environment& env = jvm_environment()) {
  std::vector<std::string> argv;
  std::string options = "output=report.log";
  for (const std::string& option : how.agent) options += "," + option;
  if (how.launcher) {
    argv = {QUORBEL_LAUNCHER, options, "--", java()};
  } else {
    argv = {java(), "-agentpath:" + std::string(QUORBEL_LIBRARY) + "=" + options};
  }
  argv.insert(argv.end(), how.jvm.begin(), how.jvm.end());
  argv.push_back("-cp");
  argv.push_back(QUORBEL_JAVA_CLASSES);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_child(argv, directory.path(), env, timeout);
}

bool through(const report_block& block, const std::string& symbol_prefix) {
  for (const auto& frame : block.frames) {
    if (frame.symbol.rfind(symbol_prefix, 0) == 0) return true;
  }
  return false;
}

// The innermost Java frame's symbol, or empty.
std::string first_java_frame(const report_block& block) {
  for (const auto& frame : block.frames) {
    if (frame.library == "[java]") return frame.symbol;
  }
  return {};
}

// The ALLOCATOR blocks whose stacks pass through the Java method and enter native code
// from the given Java frame.
std::vector<const report_block*> blocks_through(const report_snapshot& snapshot,
                                                const std::string& java_method,
                                                const std::string& entry) {
  std::vector<const report_block*> found;
  for (const report_block& block : snapshot.blocks) {
    if (block.type == "ALLOCATOR" && through(block, java_method) &&
        first_java_frame(block).rfind(entry, 0) == 0) {
      found.push_back(&block);
    }
  }
  return found;
}

// The frames before the first Java frame, by symbol.
std::string native_part(const report_block& block) {
  std::string part;
  for (const auto& frame : block.frames) {
    if (frame.library == "[java]") break;
    part += frame.symbol + ";";
  }
  return part;
}

// One stack per native path holds the method's leak: among the method's stacks that enter
// native code from `entry`, of those with one native part, one alone holds more than 1% of what
// they hold together; and the largest of them holds at least `expected`.
void expect_one_stack(const report_snapshot& snapshot, const std::string& method,
                      const std::string& entry, uint64_t expected) {
  auto blocks = blocks_through(snapshot, "JavaFrames." + method + "(JavaFrames.java:", entry);
  ASSERT_FALSE(blocks.empty()) << method;
  std::map<std::string, std::vector<const report_block*>> paths;
  for (const report_block* block : blocks) paths[native_part(*block)].push_back(block);
  uint64_t largest = 0;
  for (const auto& [part, same] : paths) {
    uint64_t total = 0;
    for (const report_block* block : same) total += block->held();
    if (total == 0) continue;  // the JVM's own work on the way (resolution), given back
    int large = 0;
    for (const report_block* block : same) {
      if (block->held() * 100 > total) ++large;
      largest = std::max(largest, block->held());
    }
    EXPECT_EQ(large, 1) << method << " through " << part << ": " << same.size() << " stacks";
  }
  // AsyncGetCallTrace fails now and then (a thread in a state it cannot walk): such a
  // stack keeps its native frames only and is not counted here.
  EXPECT_GE(largest * 100, expected * 99) << method;
}

// `go`, where Go is installed (scripts/setup --tests installs it), or empty.
std::string go_command() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = std::min(dirs.find(':', at), dirs.size());
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/go").c_str(), X_OK) == 0) return dir + "/go";
    at = end + 1;
  }
  return {};
}

// The report's last snapshot exported for pprof and read by `go tool pprof`: each leaking
// method holds, in pprof's cumulative in-use bytes, exactly what the report's stacks
// through it hold, and its frames show with their Java file and line.
void expect_pprof_sees_the_leaks(const scratch_directory& directory, const report_snapshot& last) {
  std::string go = go_command();
  if (go.empty()) {
    std::printf("go is not installed: the pprof export is not read back\n");
    return;
  }
  child_result exported =
      run_child({QUORBEL_REPORT, "pprof", "--no-source", "-o", "report.pb.gz", "report.log"},
                directory.path(), {}, 60);
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  quorbel_test::environment env = {{"PPROF_TMPDIR", directory.path()}};
  child_result top = run_child(
      {go, "tool", "pprof", "-top", "-unit=B", "-sample_index=inuse_space", "report.pb.gz"},
      directory.path(), env, 60);
  ASSERT_EQ(top.exit_status, 0) << top.err;
  child_result traces = run_child({go, "tool", "pprof", "-traces", "-lines", "report.pb.gz"},
                                  directory.path(), env, 60);
  ASSERT_EQ(traces.exit_status, 0) << traces.err;
  for (const char* method : {"leakInflater", "leakUnsafe", "leakDirect"}) {
    std::string name = std::string("JavaFrames.") + method;
    uint64_t held = 0;
    for (const report_block& block : last.blocks)
      if ((block.type == "ALLOCATOR" || block.type == "JNI_ALLOCATOR") &&
          through(block, name + "("))
        held += block.held();
    // "      flat  flat%   sum%        cum   cum%  name", the row that names the method.
    std::string row;
    std::istringstream lines(top.out);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > name.size() && line.ends_with("  " + name)) row = line;
    ASSERT_FALSE(row.empty()) << name << "\n" << top.out;
    std::istringstream fields(row);
    std::string flat, flat_share, sum_share, cum;
    fields >> flat >> flat_share >> sum_share >> cum;
    EXPECT_EQ(cum, std::to_string(held) + "B") << row;
    EXPECT_NE(traces.out.find(name + " JavaFrames.java:"), std::string::npos) << name;
  }
}

const tracing kTracings[] = {
    {"launcher", true, {"stack_depth=12"}, {}},
    {"launcher_libunwind",
     true,
     {"stack_depth=12", "unwinder=libunwind"},
     {"-XX:+PreserveFramePointer"}},
    {"agentpath", false, {"stack_depth=12", "unwinder=libunwind"}, {"-XX:+PreserveFramePointer"}},
};

}  // namespace

TEST(JavaFrames, LeaksAreFoundUnderTheirJavaMethods) {
  const uint64_t calls = static_cast<uint64_t>(kRounds) * kCalls;
  for (const tracing& how : kTracings) {
    SCOPED_TRACE(how.name);
    scratch_directory directory;
    tracing traced = how;
    traced.jvm.push_back("-XX:+PrintCompilation");
    child_result result = run_traced(
        directory, traced, {"JavaFrames", std::to_string(kRounds), std::to_string(kCalls), "1100"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Each leaking method ran compiled as well as interpreted.
    for (const char* method : {"leakInflater", "leakUnsafe", "leakDirect"}) {
      EXPECT_NE(result.out.find(std::string("JavaFrames::") + method + " ("), std::string::npos)
          << method << " was never compiled";
    }
    // Only the last snapshot is parsed: a JVM's report is large.
    std::string text = read_file(directory.file("report.log"));
    EXPECT_GE(quorbel_test::count_lines_starting(text, "TIMESTAMP:"), 3);
    report parsed = parse_report(text.substr(text.rfind("TIMESTAMP:")));
    ASSERT_EQ(parsed.snapshots.size(), 1u);
    const report_snapshot& last = parsed.snapshots.back();
    expect_one_stack(last, "leakUnsafe", "jdk.internal.misc.Unsafe.allocateMemory0(",
                     calls * kUnsafeBytes);
    expect_one_stack(last, "leakDirect", "jdk.internal.misc.Unsafe.allocateMemory0(",
                     calls * kDirectBytes);
    // zlib's own allocations (inflateInit2_, which the JDK may link in statically),
    // beside the z_stream that the JDK allocates itself: at least one block per Inflater.
    expect_one_stack(last, "leakInflater", "java.util.zip.Inflater.init(", 0);
    auto inflaters =
        blocks_through(last, "JavaFrames.leakInflater(", "java.util.zip.Inflater.init(");
    uint64_t allocations = 0;
    for (const report_block* block : inflaters)
      allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    EXPECT_GE(allocations, calls);

    child_result leaks =
        run_child({QUORBEL_REPORT, "leaks", "--no-source", "--top", "30", "report.log"},
                  directory.path(), {}, 60);
    ASSERT_EQ(leaks.exit_status, 0) << leaks.err;
    for (const char* method : {"leakInflater", "leakUnsafe", "leakDirect"}) {
      EXPECT_NE(leaks.out.find(std::string("JavaFrames.") + method + " (JavaFrames.java:"),
                std::string::npos)
          << method << "\n"
          << leaks.out;
    }
    expect_pprof_sees_the_leaks(directory, last);
  }
}

// Held back by a trigger file, the JVM pays nothing for Java frames until the file goes:
// then the agent catches up (the code made so far, method ids for the classes loaded so far)
// and the leaks made from then on are found under their Java methods. The file goes after a
// second; the trigger is looked at every ten seconds, so some six rounds are traced.
TEST(JavaFrames, ALateTriggerStillNamesTheLeakingMethods) {
  scratch_directory directory;
  const std::string trigger = directory.file("trigger");
  std::ofstream(trigger) << "held\n";
  quorbel_test::environment env = jvm_environment();
  env["PROFILER_TRIGGER_FILE"] = trigger;
  std::thread remover([&trigger] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::filesystem::remove(trigger);
  });
  const tracing how = {"launcher_libunwind", true, {"stack_depth=12", "unwinder=libunwind"}, {}};
  constexpr int kHeldRounds = 16;
  constexpr int kHeldCalls = 300;
  child_result result = run_traced(
      directory, how,
      {"JavaFrames", std::to_string(kHeldRounds), std::to_string(kHeldCalls), "1000"}, 240, env);
  remover.join();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("has disappeared - enabling trace"), std::string::npos) << result.err;
  std::string text = read_file(directory.file("report.log"));
  report parsed = parse_report(text.substr(text.rfind("TIMESTAMP:")));
  ASSERT_EQ(parsed.snapshots.size(), 1u);
  auto leaks = blocks_through(parsed.snapshots.back(), "JavaFrames.leakUnsafe(JavaFrames.java:",
                              "jdk.internal.misc.Unsafe.allocateMemory0(");
  uint64_t allocations = 0;
  for (const report_block* block : leaks)
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
  EXPECT_GE(allocations, static_cast<uint64_t>(kHeldCalls)) << text.substr(0, 4000);
}

// Off, the agent names nothing of Java: no Java frame, and with the design's unwinder the
// zip library's stacks end in the code cache as they always did.
TEST(JavaFrames, OffNamesNoJavaFrames) {
  scratch_directory directory;
  child_result result = run_traced(
      directory, {"off", true, {"stack_depth=12", "java_frames=off", "unwinder=backtrace"}, {}},
      {"JavaFrames", "3", "200", "1100"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string text = read_file(directory.file("report.log"));
  EXPECT_EQ(text.find("[java]"), std::string::npos);
  report parsed = parse_report(text);
  ASSERT_FALSE(parsed.snapshots.empty());
  auto inflaters =
      parsed.snapshots.back().find("ALLOCATOR", "Java_java_util_zip_Inflater_init", -1);
  ASSERT_FALSE(inflaters.empty());
  for (const report_block* block : inflaters) {
    EXPECT_EQ(block->frames.back().symbol, "*Unknown*");
    EXPECT_EQ(block->frames.back().library, "*Unknown*");
  }
}

// Every mode, both unwinders, through a compiler's worth of Java and eight threads of zip
// streams: the JVM ends normally and writes no crash file.
TEST(JavaFrames, SoakInEveryMode) {
  scratch_directory sources;
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) {
    std::string name = "Gen" + std::to_string(i);
    std::ofstream out(sources.file(name + ".java"));
    out << "import java.util.*;\npublic class " << name << " {\n";
    for (int m = 0; m < 12; ++m) {
      out << "  public static List<String> m" << m << "(int n) {\n"
          << "    List<String> out = new ArrayList<>();\n"
          << "    for (int i = 0; i < n; ++i) out.add(\"" << name << "\" + i * " << m << ");\n"
          << "    return out;\n  }\n";
    }
    out << "  public int use() { return m0(3).size()"
        << (i > 0 ? " + new Gen" + std::to_string(i - 1) + "().use()" : "") << "; }\n}\n";
    files.push_back(sources.file(name + ".java"));
  }
  for (const char* mode : {"off", "on", "full"}) {
    for (bool libunwind : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (libunwind ? " libunwind" : " backtrace"));
      tracing how = {mode, true, {std::string("java_frames=") + mode, "stack_depth=12"}, {}};
      if (libunwind) {
        how.agent.push_back("unwinder=libunwind");
        how.jvm.push_back("-XX:+PreserveFramePointer");
      }
      scratch_directory directory;
      child_result churn = run_traced(directory, how, {"ZipChurn", "8", "1500"});
      EXPECT_EQ(churn.exit_status, 0) << churn.err;
      EXPECT_EQ(churn.out, "churned yes\n");
      // javac itself, run by the traced JVM.
      std::vector<std::string> compile = {"-m", "jdk.compiler/com.sun.tools.javac.Main", "-d",
                                          directory.file("classes")};
      compile.insert(compile.end(), files.begin(), files.end());
      child_result compiled = run_traced(directory, how, compile);
      EXPECT_EQ(compiled.exit_status, 0) << compiled.err;
      EXPECT_TRUE(std::filesystem::exists(directory.file("classes/Gen119.class")));
      for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_NE(entry.path().filename().string().rfind("hs_err", 0), 0u) << entry.path();
      }
    }
  }
}
