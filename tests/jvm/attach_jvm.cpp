// `quorbel attach`: the agent loaded into JVMs that run already (AttachTarget, started
// without any agent), through HotSpot's attach mechanism. The report names the leaking
// method with exact counts for what was allocated after the attach, the frees of older
// blocks are one record, and the JVM goes on as before.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/jvm.h"

using quorbel_test::child_result;
using quorbel_test::count_lines_starting;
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

constexpr uint64_t kLeakBytes = 3016;  // AttachTarget.LEAK_BYTES
constexpr char kMarker[] = "frees_of_blocks_allocated_before_the_attach";

// A program (a JVM, unless the first word names another) running in the background in
// its directory, its output in out.txt and err.txt; killed at the end of the test if it
// still runs.
class background_jvm {
 public:
  background_jvm(const scratch_directory& directory, const std::vector<std::string>& arguments,
                 const std::string& program = java(),
                 const std::vector<std::pair<std::string, std::string>>& environment = {})
      : directory_(directory) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const std::string out = directory.file("out.txt");
    const std::string err = directory.file("err.txt");
    pid_ = fork();
    if (pid_ == 0) {
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in_fd = open("/dev/null", O_RDONLY);
      if (out_fd < 0 || err_fd < 0 || in_fd < 0 || chdir(directory.path().c_str()) != 0) _exit(126);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      for (const char* name :
           {"LD_PRELOAD", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS",
            "PROFILER_TRIGGER_FILE", "PROFILER_STACK_DEPTH", "PROFILER_WRITE_PERIOD_SECONDS"}) {
        unsetenv(name);
      }
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
  }
  ~background_jvm() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  std::string out() const { return read_file(directory_.file("out.txt")); }
  std::string err() const { return read_file(directory_.file("err.txt")); }
  // Until its standard output holds text (false at the deadline or when it ended).
  bool wait_for_output(const std::string& text, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      if (ended()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Creates the file that AttachTarget looks for.
  void signal_file(const std::string& name) const { std::ofstream(directory_.file(name)) << ""; }
  // Has it stop, and its exit status (-1 when it did not end in time).
  int stop(int seconds = 60) {
    signal_file("stop");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  bool ended() {
    if (status_ >= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  const scratch_directory& directory_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::vector<std::string> target_arguments(int threads, int leaks,
                                          std::vector<std::string> options = {}) {
  options.insert(options.end(), {"-cp", QUORBEL_JAVA_CLASSES, "AttachTarget",
                                 std::to_string(threads), std::to_string(leaks)});
  return options;
}

child_result attach(const scratch_directory& directory, int pid,
                    const std::vector<std::string>& words) {
  std::vector<std::string> argv = {QUORBEL_LAUNCHER, "attach", std::to_string(pid)};
  argv.insert(argv.end(), words.begin(), words.end());
  return run_child(argv, directory.path(), {}, 120);
}

bool has_frame_starting(const report_block& block, const std::string& prefix) {
  for (const auto& frame : block.frames) {
    if (frame.symbol.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The leak's stacks in a snapshot: ALLOCATOR blocks of direct buffers made in
// AttachTarget.leakHere, each of the leak's size (not what the JVM allocates for the class
// loading and linking that its first calls set off).
std::vector<const report_block*> leak_blocks(const report_snapshot& snapshot) {
  std::vector<const report_block*> found;
  for (const report_block& block : snapshot.blocks) {
    if (block.type == "ALLOCATOR" && has_frame_starting(block, "AttachTarget.leakHere(") &&
        has_frame_starting(block, "jdk.internal.misc.Unsafe.allocateMemory0(") &&
        block.counters.at("TOTAL_ALLOCATED") ==
            block.counters.at("NUMBER_OF_ALLOCATIONS") * kLeakBytes) {
      found.push_back(&block);
    }
  }
  return found;
}

// The record of frees of blocks from before the attach, or null.
const report_block* early_frees(const report_snapshot& snapshot) {
  for (const report_block& block : snapshot.blocks) {
    if (block.type == "UNMATCHED_FREER" && block.frames.size() == 1 &&
        block.frames[0].symbol == kMarker) {
      return &block;
    }
  }
  return nullptr;
}

uint64_t other_unmatched_frees(const report_snapshot& snapshot) {
  uint64_t count = 0;
  for (const report_block& block : snapshot.blocks) {
    if (block.type == "UNMATCHED_FREER" && &block != early_frees(snapshot)) {
      count += block.counters.at("UNMATCHED_FREES");
    }
  }
  return count;
}

}  // namespace

// A service leaking from one named method while other threads churn: attached to after it
// started, it is traced from then on; the leak's counts are exact, the old blocks' frees are
// one record, and quorbel-report says that the run began late.
TEST(Attach, ALeakFromANamedMethodIsFoundWithExactCounts) {
  scratch_directory directory;
  constexpr int kLeaks = 250;
  background_jvm jvm(directory, target_arguments(4, kLeaks));
  ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the churn has blocks out
  child_result attached = attach(directory, jvm.pid(),
                                 {"output=report.log", "stack_depth=16", "write_period_seconds=1"});
  ASSERT_EQ(attached.exit_status, 0) << attached.err << jvm.err();
  EXPECT_EQ(attached.out, directory.path() + "/report.log\n");
  jvm.signal_file("leak");
  ASSERT_TRUE(jvm.wait_for_output("leaked 250\n")) << jvm.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(jvm.stop(), 0) << jvm.err();
  EXPECT_EQ(jvm.out(), "ready\nleaked 250\nchurned yes\n");
  EXPECT_NE(jvm.err().find("Linux Quorbel Version 1.0 Configured. Output file = report.log"),
            std::string::npos)
      << jvm.err();

  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_EQ(parsed.headers.size(), 1u);
  ASSERT_GE(parsed.snapshots.size(), 2u);
  const report_snapshot& last = parsed.snapshots.back();
  uint64_t allocations = 0;
  uint64_t bytes = 0;
  uint64_t freed = 0;
  for (const report_block* block : leak_blocks(last)) {
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
    bytes += block->counters.at("TOTAL_ALLOCATED");
    freed += block->counters.at("TOTAL_FREED");
  }
  EXPECT_EQ(allocations, static_cast<uint64_t>(kLeaks));
  EXPECT_EQ(bytes, kLeaks * kLeakBytes);
  EXPECT_EQ(freed, 0u);
  // Every snapshot has the record (the run began late), and the churn freed older blocks.
  for (const report_snapshot& snapshot : parsed.snapshots)
    ASSERT_NE(early_frees(snapshot), nullptr);
  EXPECT_GT(early_frees(last)->counters.at("UNMATCHED_FREES"), 0u);
  EXPECT_LE(other_unmatched_frees(last), 10u);

  child_result leaks =
      run_child({QUORBEL_REPORT, "leaks", "--no-source", "--top", "3", "report.log"},
                directory.path(), {}, 120);
  ASSERT_EQ(leaks.exit_status, 0) << leaks.err;
  EXPECT_NE(leaks.out.find("AttachTarget.leakHere (AttachTarget.java:"), std::string::npos)
      << leaks.out;
  EXPECT_NE(leaks.out.find("started late    attached to a running process"), std::string::npos)
      << leaks.out;
}

// Eight threads churning zip streams, traced from an attach for a while: no crash, no
// hs_err file, and the JVM's own output is what it is without the agent.
TEST(Attach, AZipChurnKeepsRunning) {
  scratch_directory directory;
  background_jvm jvm(directory, target_arguments(8, 0));
  ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
  child_result attached =
      attach(directory, jvm.pid(), {"output=churn.log", "write_period_seconds=2"});
  ASSERT_EQ(attached.exit_status, 0) << attached.err << jvm.err();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  ASSERT_EQ(jvm.stop(), 0) << jvm.err();
  EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("hs_err", 0), std::string::npos)
        << entry.path();
  }
  report parsed = parse_report(read_file(directory.file("churn.log")));
  EXPECT_GE(parsed.snapshots.size(), 6u);
}

namespace {

// The agent's threads in a process, by the names they give themselves.
int agent_threads(int pid) {
  int count = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (read_file(task.path().string() + "/comm").rfind("quorbel-", 0) == 0) ++count;
  }
  return count;
}

bool agent_loaded(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find("/libquorbel.so") !=
         std::string::npos;
}

uint64_t leak_allocations(const report_snapshot& snapshot) {
  uint64_t allocations = 0;
  for (const report_block* block : leak_blocks(snapshot)) {
    allocations += block->counters.at("NUMBER_OF_ALLOCATIONS");
  }
  return allocations;
}

}  // namespace

// A snapshot on demand is written before the command returns; a stop writes the last one,
// ends the agent's threads and closes the report, and the JVM runs on; attaching again
// starts a second run in the same report, which counts its own leak exactly.
TEST(Attach, SnapshotOnDemandThenStopThenAttachAgain) {
  scratch_directory directory;
  constexpr int kLeaks = 120;
  background_jvm jvm(directory, target_arguments(4, kLeaks));
  ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
  const std::string path = directory.path() + "/report.log\n";
  child_result first =
      attach(directory, jvm.pid(), {"output=report.log", "write_period_seconds=600"});
  ASSERT_EQ(first.exit_status, 0) << first.err << jvm.err();
  EXPECT_GT(agent_threads(jvm.pid()), 0);
  for (size_t expected : {1u, 2u}) {
    child_result snapshot = attach(directory, jvm.pid(), {"snapshot"});
    ASSERT_EQ(snapshot.exit_status, 0) << snapshot.err << jvm.err();
    EXPECT_EQ(snapshot.out, path);
    EXPECT_EQ(parse_report(read_file(directory.file("report.log"))).snapshots.size(), expected);
  }
  child_result stop = attach(directory, jvm.pid(), {"stop"});
  ASSERT_EQ(stop.exit_status, 0) << stop.err << jvm.err();
  EXPECT_EQ(stop.out, path);
  const std::string stopped = read_file(directory.file("report.log"));
  EXPECT_EQ(parse_report(stopped).snapshots.size(), 3u);
  EXPECT_EQ(stopped.substr(stopped.size() - 4), "END\n");
  EXPECT_EQ(agent_threads(jvm.pid()), 0);
  // Stopped: nothing more to ask, and nothing more written, while the JVM allocates on.
  for (const char* word : {"snapshot", "stop"}) {
    child_result refused = attach(directory, jvm.pid(), {word});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("its trace was stopped"), std::string::npos) << refused.err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(directory.file("report.log")), stopped);

  child_result again = attach(directory, jvm.pid(),
                              {"output=report.log", "write_period_seconds=1", "stack_depth=16"});
  ASSERT_EQ(again.exit_status, 0) << again.err << jvm.err();
  jvm.signal_file("leak");
  ASSERT_TRUE(jvm.wait_for_output("leaked 120\n")) << jvm.err();
  child_result last = attach(directory, jvm.pid(), {"stop"});
  ASSERT_EQ(last.exit_status, 0) << last.err << jvm.err();
  ASSERT_EQ(jvm.stop(), 0) << jvm.err();
  EXPECT_EQ(jvm.out(), "ready\nleaked 120\nchurned yes\n");
  report parsed = parse_report(read_file(directory.file("report.log")));
  ASSERT_EQ(parsed.headers.size(), 2u);
  ASSERT_GE(parsed.snapshots.size(), 4u);
  EXPECT_EQ(leak_allocations(parsed.snapshots.back()), static_cast<uint64_t>(kLeaks));
  ASSERT_NE(early_frees(parsed.snapshots.back()), nullptr);
  EXPECT_LE(other_unmatched_frees(parsed.snapshots.back()), 10u);
}

// A JVM started with the agent, by the launcher or with -agentpath (the launcher's library
// or another copy), takes a snapshot request and a stop too, and ends normally after it.
TEST(Attach, AJvmStartedWithTheAgentTakesSnapshotAndStop) {
  struct start {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
  };
  const std::vector<std::string> target = {"-cp", QUORBEL_JAVA_CLASSES, "AttachTarget", "2", "0"};
  std::vector<start> starts = {
      // The launcher execs the JVM: the process keeps its id.
      {"launcher",
       QUORBEL_LAUNCHER,
       {"output=report.log", "write_period_seconds=600", "--", java()}},
      {"-agentpath",
       java(),
       {std::string("-agentpath:") + QUORBEL_LIBRARY +
        "=output=report.log,write_period_seconds=600"}},
      // Another file than the launcher's: the copy the JVM loaded first takes the requests.
      {"-agentpath, a copy",
       java(),
       {"-agentpath:copy/libquorbel.so=output=report.log,write_period_seconds=600"}},
  };
  for (start& how : starts) {
    SCOPED_TRACE(how.name);
    scratch_directory directory;
    std::filesystem::create_directory(directory.file("copy"));
    std::filesystem::copy_file(QUORBEL_LIBRARY, directory.file("copy/libquorbel.so"));
    how.arguments.insert(how.arguments.end(), target.begin(), target.end());
    background_jvm jvm(directory, how.arguments, how.program);
    ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
    child_result snapshot = attach(directory, jvm.pid(), {"snapshot"});
    ASSERT_EQ(snapshot.exit_status, 0) << snapshot.err << jvm.err();
    EXPECT_EQ(snapshot.out, directory.path() + "/report.log\n");
    EXPECT_EQ(parse_report(read_file(directory.file("report.log"))).snapshots.size(), 1u);
    child_result stop = attach(directory, jvm.pid(), {"stop"});
    ASSERT_EQ(stop.exit_status, 0) << stop.err << jvm.err();
    EXPECT_EQ(agent_threads(jvm.pid()), 0);
    ASSERT_EQ(jvm.stop(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
    report parsed = parse_report(read_file(directory.file("report.log")));
    EXPECT_EQ(parsed.headers.size(), 1u);
    EXPECT_EQ(parsed.snapshots.size(), 2u);  // the one asked for and the stop's; none at exit
  }
}

namespace {

// A refusal: exit status 1 and one line on standard error that says why.
void expect_refusal(const child_result& result, const std::string& why) {
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(count_lines_starting(result.err, "quorbel: "), 1) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
}

}  // namespace

// What attach refuses, each with one line and exit status 1, leaving the target as it was: a
// process that is not a JVM, a JVM that turned the attach mechanism off (no thread dump on
// its output), a snapshot of a JVM that is not traced (the library is not loaded for it),
// and a second start with other options (the first run goes on, alone in its report).
TEST(Attach, RefusalsLeaveTheTargetAsItWas) {
  {
    SCOPED_TRACE("not a JVM");
    scratch_directory directory;
    background_jvm sleeper(directory, {"30"}, "/bin/sleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_refusal(attach(directory, sleeper.pid(), {}), "is not a Java virtual machine");
    EXPECT_FALSE(agent_loaded(sleeper.pid()));
  }
  {
    SCOPED_TRACE("-XX:+DisableAttachMechanism");
    scratch_directory directory;
    background_jvm jvm(directory, target_arguments(1, 0, {"-XX:+DisableAttachMechanism"}));
    ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
    expect_refusal(attach(directory, jvm.pid(), {"output=report.log"}),
                   "-XX:+DisableAttachMechanism");
    EXPECT_FALSE(agent_loaded(jvm.pid()));
    ASSERT_EQ(jvm.stop(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
  }
  {
    SCOPED_TRACE("untraced JVM, other options");
    scratch_directory directory;
    background_jvm jvm(directory, target_arguments(1, 0));
    ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
    for (const char* word : {"snapshot", "stop"}) {
      expect_refusal(attach(directory, jvm.pid(), {word}), "is not traced by Quorbel");
    }
    EXPECT_FALSE(agent_loaded(jvm.pid()));
    ASSERT_EQ(attach(directory, jvm.pid(), {"output=report.log"}).exit_status, 0);
    // The same options again: tracing already, as asked.
    child_result same = attach(directory, jvm.pid(), {"output=report.log"});
    EXPECT_EQ(same.exit_status, 0) << same.err;
    EXPECT_EQ(same.out, directory.path() + "/report.log\n");
    expect_refusal(attach(directory, jvm.pid(), {"output=other.log"}),
                   "is already traced by Quorbel with other options");
    EXPECT_FALSE(std::filesystem::exists(directory.file("other.log")));
    ASSERT_EQ(jvm.stop(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
    report parsed = parse_report(read_file(directory.file("report.log")));
    EXPECT_EQ(parsed.headers.size(), 1u);
    EXPECT_GE(parsed.snapshots.size(), 1u);
  }
}

// -XX:+DisableAttachMechanism wherever the JVM reads its options: an @argfile (named
// absolutely, or from the JVM's working directory, which is not the launcher's), one named
// in JDK_JAVA_OPTIONS, a quoted word of JAVA_TOOL_OPTIONS, an -XX:VMOptionsFile. Each is
// refused, and the JVM gets no signal (it would print a thread dump). A later
// -XX:-DisableAttachMechanism turns it on again, and the same word among the program's own
// arguments is not the JVM's: those two are attached to. An argfile that is gone since the
// JVM started cannot tell, and is refused too.
TEST(Attach, DisableAttachMechanismIsFoundWhereverTheJvmReadsIt) {
  scratch_directory elsewhere;  // the launcher's working directory, and absolute argfiles
  const std::string disable = "-XX:+DisableAttachMechanism";
  const std::string off_file = elsewhere.file("off.args");
  std::ofstream(off_file) << "# the service's options\n-Xss1m '" << disable << "' # off\n";
  const std::vector<std::string> program = {"-cp", QUORBEL_JAVA_CLASSES, "AttachTarget", "1", "0"};
  struct Case {
    const char* what;
    std::vector<std::string> options;  // before the program
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::pair<std::string, std::string>> files;  // in the JVM's directory
    const char* refusal;                                     // nullptr: attached to
    bool whole_command = false;  // options are the JVM's whole command line
    enum { kept, removed, made_a_fifo } argfile_after_start = kept;  // jvm.args, once it runs
  };
  const Case cases[] = {
      {"absolute @argfile", {"@" + off_file}, {}, {}, "runs with -XX:+DisableAttachMechanism"},
      {"relative @argfile",
       {"-Xss1m", "@jvm.args"},
       {},
       {{"jvm.args", "\"-XX:+Disable\\\n    AttachMechanism\"\n"}},
       "runs with -XX:+DisableAttachMechanism"},
      {"JDK_JAVA_OPTIONS",
       {},
       {{"JDK_JAVA_OPTIONS", "-Xss1m @" + off_file}},
       {},
       "runs with -XX:+DisableAttachMechanism"},
      {"JAVA_TOOL_OPTIONS",
       {},
       {{"JAVA_TOOL_OPTIONS", "-Dname='a b' \"" + disable + "\""}},
       {},
       "runs with -XX:+DisableAttachMechanism"},
      {"-XX:VMOptionsFile",
       {"-XX:VMOptionsFile=vm.options"},
       {},
       {{"vm.options", "-Xss1m " + disable + "\n"}},
       "runs with -XX:+DisableAttachMechanism"},
      {"turned on again", {"@" + off_file, "-XX:-DisableAttachMechanism"}, {}, {}, nullptr},
      {"the program's argument",
       {"@app.args"},
       {},
       {{"app.args",
         "-cp " QUORBEL_JAVA_CLASSES " AttachTarget 1 0 0 rates.txt churn " + disable + "\n"}},
       nullptr,
       true},
      {"argfile gone",
       {"@jvm.args"},
       {},
       {{"jvm.args", "-Xss1m\n"}},
       "was started with @jvm.args, which cannot be read now",
       false,
       Case::removed},
      // Never opened for a read that would wait for a writer.
      {"argfile now a FIFO",
       {"@jvm.args"},
       {},
       {{"jvm.args", "-Xss1m\n"}},
       "was started with @jvm.args, which cannot be read now",
       false,
       Case::made_a_fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_directory directory;
    for (const auto& [name, text] : c.files) std::ofstream(directory.file(name)) << text;
    std::vector<std::string> arguments = c.options;
    if (!c.whole_command) arguments.insert(arguments.end(), program.begin(), program.end());
    background_jvm jvm(directory, arguments, java(), c.environment);
    ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
    if (c.argfile_after_start != Case::kept) std::filesystem::remove(directory.file("jvm.args"));
    if (c.argfile_after_start == Case::made_a_fifo) {
      ASSERT_EQ(mkfifo(directory.file("jvm.args").c_str(), 0644), 0);
    }
    child_result result =
        run_child({QUORBEL_LAUNCHER, "attach", std::to_string(jvm.pid()), "output=report.log"},
                  elsewhere.path(), {}, 120);
    if (c.refusal != nullptr) {
      expect_refusal(result, c.refusal);
      EXPECT_FALSE(agent_loaded(jvm.pid()));
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, directory.path() + "/report.log\n");
      EXPECT_TRUE(agent_loaded(jvm.pid()));
    }
    ASSERT_EQ(jvm.stop(), 0) << jvm.err();
    EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
  }
}

// Only the JVM's own user, or root, may attach: run as root, the test has an unprivileged
// user try it.
TEST(Attach, AnotherUsersJvmIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the launcher as another user";
  scratch_directory directory;
  background_jvm jvm(directory, target_arguments(1, 0));
  ASSERT_TRUE(jvm.wait_for_output("ready\n")) << jvm.err();
  child_result result =
      run_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 QUORBEL_LAUNCHER, "attach", std::to_string(jvm.pid()), "output=report.log"},
                directory.path(), {}, 60);
  expect_refusal(result, "only that user or root may attach to it");
  EXPECT_FALSE(agent_loaded(jvm.pid()));
  ASSERT_EQ(jvm.stop(), 0) << jvm.err();
  EXPECT_EQ(jvm.out(), "ready\nchurned yes\n");
}

// A JVM in a pid and mount namespace of its own, as in a container: its /tmp and the
// library's directory are not ours. It is found through /proc/PID/root, and gets a copy of
// the library in its own /tmp; the printed report path reaches its file from here.
TEST(Attach, AJvmInItsOwnNamespacesIsReachedThroughItsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make the namespaces";
  scratch_directory directory;
  const std::string library_directory =
      std::filesystem::path(QUORBEL_LIBRARY).parent_path().string();
  const std::string script = "mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs '" +
                             library_directory + "' && exec '" + java() +
                             "' -cp " QUORBEL_JAVA_CLASSES " AttachTarget 2 0";
  background_jvm unshared(
      directory,
      {"--pid", "--fork", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
      "/usr/bin/unshare");
  if (!unshared.wait_for_output("ready\n", 60))
    GTEST_SKIP() << "no namespaces here: " << unshared.err();
  // The JVM is the child of unshare (the shell became it).
  int pid = 0;
  const std::string children = read_file("/proc/" + std::to_string(unshared.pid()) + "/task/" +
                                         std::to_string(unshared.pid()) + "/children");
  ASSERT_EQ(std::sscanf(children.c_str(), "%d", &pid), 1) << children;
  child_result attached =
      attach(directory, pid, {"output=/tmp/report.log", "write_period_seconds=1"});
  ASSERT_EQ(attached.exit_status, 0) << attached.err << unshared.err();
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  EXPECT_EQ(attached.out, root + "/tmp/report.log\n");
  EXPECT_TRUE(std::filesystem::exists(root + "/tmp/.quorbel-0/libquorbel.so"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  child_result stop = attach(directory, pid, {"stop"});
  ASSERT_EQ(stop.exit_status, 0) << stop.err << unshared.err();
  report parsed = parse_report(read_file(root + "/tmp/report.log"));
  EXPECT_EQ(parsed.headers.size(), 1u);
  EXPECT_GE(parsed.snapshots.size(), 2u);
  ASSERT_EQ(unshared.stop(), 0) << unshared.err();
  EXPECT_EQ(unshared.out(), "ready\nchurned yes\n");
}
