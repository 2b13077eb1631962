// The trace trigger. Its state is process-wide and one-shot (the gate opens once, the
// late flag is never reset), so every case runs in a child process of its own: the child
// exits 0 when all its checks held (else the number of the failed check), and its
// standard error must be exactly the messages the case expects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "memory_operations/trigger.h"

// The polling thread is never joined or detached on purpose: it ends once and stays a
// finished thread until the process ends, which the thread sanitizer would report.
extern "C" const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests' poll period, and the longest the polling thread may take to notice a change:
// one poll period, and some.
constexpr unsigned kTestPollMilliseconds = 200;
constexpr auto kNoticeWithin = std::chrono::milliseconds(kTestPollMilliseconds) + 3s;
// Long enough for the polling thread to have made its first test and gone to sleep, so
// that a change made afterwards is met by a later test.
constexpr auto kFirstTestDone = 500ms;

std::string regex_escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}
std::string exactly(const std::string& text) {
  return "^" + regex_escape(text) + "$";
}

std::string missing_message(const std::string& path) {
  return "QUORBEL ERROR: Specified trigger file: " + path +
         " doesn't exist File: src/trigger, Line 176\n";
}
std::string untestable_message(const std::string& path, int error) {
  return "QUORBEL ERROR: Error testing file " + path + ": " + std::to_string(error) + " - " +
         std::strerror(error) + " File: src/trigger, Line 71\n";
}
std::string polling_message(const std::string& path) {
  return "Polling file " + path + ". Trace will start when this file is deleted\n";
}
std::string disappeared_message(const std::string& path) {
  return "Trigger file " + path + " has disappeared - enabling trace\n";
}

bool gate_opens_in_time() {
  const auto deadline = std::chrono::steady_clock::now() + kNoticeWithin;
  while (is_trace_enabled() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

class Trigger : public testing::Test {
 protected:
  void SetUp() override {
    set_trigger_poll_period_for_testing(kTestPollMilliseconds);
    char pattern[] = "/tmp/quorbel-trigger-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms(0755), ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(Trigger, WithoutTheVariableTracingRunsFromTheStart) {
  EXPECT_EXIT(
      {
        unsetenv("PROFILER_TRIGGER_FILE");
        if (configure_triggering() != 0) _exit(1);
        if (is_trace_enabled() != 1) _exit(2);
        _exit(was_triggered_late() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^$");
}

// Absent files, and files that cannot be tested, both fail start-up with the gate open.
struct absent_case {
  const char* name;
  // Prepares the directory; gives the trigger path and the stat error that is reported
  // (0: none, as for a file that simply is not there).
  std::function<std::string(const fs::path& dir, int* reported)> prepare;
  bool drop_privileges = false;
};

void PrintTo(const absent_case& c, std::ostream* out) {
  *out << c.name;
}

class TriggerAbsent : public Trigger, public testing::WithParamInterface<absent_case> {};

TEST_P(TriggerAbsent, CountsAsAbsentAndFailsStartUp) {
  int reported = 0;
  const std::string path = GetParam().prepare(dir_, &reported);
  std::string messages;
  if (reported != 0) messages += untestable_message(path, reported);
  messages += missing_message(path);
  const bool drop = GetParam().drop_privileges;
  EXPECT_EXIT(
      {
        // As root, permissions deny nothing; an unprivileged user meets the locked folder.
        if (drop && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
        setenv("PROFILER_TRIGGER_FILE", path.c_str(), 1);
        if (configure_triggering() != 1) _exit(1);
        if (is_trace_enabled() != 1) _exit(2);
        _exit(was_triggered_late() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), exactly(messages));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TriggerAbsent,
    testing::Values(absent_case{"Empty", [](const fs::path&, int*) { return std::string(); }},
                    absent_case{"Missing", [](const fs::path& dir,
                                              int*) { return (dir / "missing").string(); }},
                    absent_case{"DanglingSymlink",
                                [](const fs::path& dir, int*) {
                                  fs::create_symlink(dir / "nowhere", dir / "link");
                                  return (dir / "link").string();
                                }},
                    absent_case{"ThroughARegularFile",
                                [](const fs::path& dir, int* reported) {
                                  touch(dir / "plain");
                                  *reported = ENOTDIR;
                                  return (dir / "plain" / "trigger").string();
                                }},
                    absent_case{"SymlinkLoop",
                                [](const fs::path& dir, int* reported) {
                                  fs::create_symlink(dir / "loop", dir / "loop");
                                  *reported = ELOOP;
                                  return (dir / "loop").string();
                                }},
                    absent_case{"PermissionDenied",
                                [](const fs::path& dir, int* reported) {
                                  fs::create_directory(dir / "locked");
                                  touch(dir / "locked" / "trigger");
                                  fs::permissions(dir / "locked", fs::perms::none);
                                  *reported = EACCES;
                                  return (dir / "locked" / "trigger").string();
                                },
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// The file exists: tracing waits, and starts within a poll period of the file's deletion;
// readers on other threads see the gate open too, and the late flag stays set.
TEST_F(Trigger, DeletingTheFileOpensTheGate) {
  const std::string path = (dir_ / "trigger").string();
  touch(path);
  EXPECT_EXIT(
      {
        setenv("PROFILER_TRIGGER_FILE", path.c_str(), 1);
        if (configure_triggering() != 0) _exit(1);
        if (is_trace_enabled() != 0) _exit(2);
        if (was_triggered_late() != 1) _exit(3);
        std::atomic<int> readers_seen_open{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
          readers.emplace_back([&] {
            while (is_trace_enabled() == 0) std::this_thread::sleep_for(1ms);
            ++readers_seen_open;
          });
        }
        std::this_thread::sleep_for(kFirstTestDone);
        if (is_trace_enabled() != 0 || readers_seen_open != 0) _exit(4);
        if (unlink(path.c_str()) != 0) _exit(5);
        if (!gate_opens_in_time()) _exit(6);
        for (std::thread& t : readers) t.join();
        if (readers_seen_open != 4) _exit(7);
        _exit(was_triggered_late() == 1 ? 0 : 8);
      },
      testing::ExitedWithCode(0), exactly(polling_message(path) + disappeared_message(path)));
}

// A trigger path that can no longer be tested while tracing waits counts as gone.
TEST_F(Trigger, UntestablePathWhilePollingOpensTheGate) {
  fs::create_directory(dir_ / "sub");
  const std::string path = (dir_ / "sub" / "trigger").string();
  touch(path);
  EXPECT_EXIT(
      {
        setenv("PROFILER_TRIGGER_FILE", path.c_str(), 1);
        if (configure_triggering() != 0) _exit(1);
        if (is_trace_enabled() != 0) _exit(2);
        std::this_thread::sleep_for(kFirstTestDone);
        fs::remove_all(dir_ / "sub");
        touch(dir_ / "sub");  // the folder becomes a regular file: ENOTDIR
        if (!gate_opens_in_time()) _exit(3);
        _exit(was_triggered_late() == 1 ? 0 : 4);
      },
      testing::ExitedWithCode(0),
      exactly(polling_message(path) + untestable_message(path, ENOTDIR) +
              disappeared_message(path)));
}

// Deleted while start-up looks at it: start-up fails or polls, but the gate never stays
// closed.
TEST_F(Trigger, DeletedDuringStartUpEndsWithTheGateOpen) {
  const std::string path = (dir_ / "trigger").string();
  touch(path);
  EXPECT_EXIT(
      {
        setenv("PROFILER_TRIGGER_FILE", path.c_str(), 1);
        std::atomic<bool> go{false};
        std::thread deleter([&] {
          while (!go) {
          }
          unlink(path.c_str());
        });
        go = true;
        const int result = configure_triggering();
        deleter.join();
        if (result != 0 && result != 1) _exit(1);
        if (!gate_opens_in_time()) _exit(2);
        _exit(was_triggered_late() == (result == 0 ? 1 : 0) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
