// The launcher and the JVMs of a process tree: a JVM is traced whatever starts it (exec in
// a script, env, a child of a script, a child of a JVM), each into its own report; scripts
// get their arguments untouched; JVMs get -XX:+PreserveFramePointer unless set; and where
// the tree is not traced, a JVM that loads the agent itself starts normally.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/jvm.h"

using quorbel_test::child_result;
using quorbel_test::count_lines_starting;
using quorbel_test::environment;
using quorbel_test::java;
using quorbel_test::jvm_environment;
using quorbel_test::parse_report;
using quorbel_test::read_file;
using quorbel_test::report;
using quorbel_test::run_child;
using quorbel_test::scratch_directory;
using quorbel_test::zip_bytes_held;

namespace {

constexpr char kBanner[] = "Linux Quorbel Version 1.0 Configured.";
constexpr char kRefused[] = "The agent has already been started";

void write_script(const scratch_directory& directory, const std::string& name,
                  const std::string& body) {
  std::string path = directory.file(name);
  std::ofstream(path) << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Report files of the directory other than the command's report.log, by name.
std::vector<std::string> per_process_reports(const scratch_directory& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    std::string name = entry.path().filename().string();
    if (name != "report.log" && name.rfind("report.", 0) == 0) names.push_back(name);
  }
  return names;
}

// A report of one run whose last snapshot holds the Deflater churn's zlib state.
void expect_churn_report(const std::string& path) {
  SCOPED_TRACE(path);
  report parsed = parse_report(read_file(path));
  EXPECT_EQ(parsed.headers.size(), 1u);
  ASSERT_FALSE(parsed.snapshots.empty());
  EXPECT_GT(zip_bytes_held(parsed.snapshots.back()), 0u);
}

// Standard output without the churn's closing line ("deflated N bytes, kept K deflaters"),
// which must be there exactly once.
std::string without_churn_line(const std::string& out) {
  size_t start = out.find("deflated ");
  EXPECT_NE(start, std::string::npos) << out;
  if (start == std::string::npos) return out;
  EXPECT_EQ(out.find("deflated ", start + 1), std::string::npos) << out;
  size_t end = out.find('\n', start);
  return out.substr(0, start) + (end == std::string::npos ? "" : out.substr(end + 1));
}

child_result launch(const scratch_directory& directory, const std::vector<std::string>& launcher,
                    const std::vector<std::string>& command, environment extra = {}) {
  std::vector<std::string> argv = {QUORBEL_LAUNCHER, "output=report.log"};
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  environment env = jvm_environment();
  env["JAVA"] = java();
  for (auto& [name, value] : extra) env[name] = value;
  return run_child(argv, directory.path(), env, 240);
}

const std::vector<std::string> kChurn = {"-cp", QUORBEL_JAVA_CLASSES, "DeflaterChurn", "3", "20",
                                         "1"};

}  // namespace

// The command's process (exec keeps it) writes report.log; a JVM that is a child of the
// script writes report.<pid>.log. The script and env are not traced themselves.
TEST(LauncherTree, JvmsStartedThroughScriptsAndWrappersAreTraced) {
  const struct {
    const char* name;
    std::string script;  // run as ./start.sh when not empty
    std::vector<std::string> command;
    bool own_report;  // report.log (else one report.<pid>.log)
    std::string out;
  } cases[] = {
      {"exec in a script", "#!/usr/bin/env bash\nexec \"$JAVA\" \"$@\"\n", {}, true, ""},
      {"a shim that execs another shim",
       "#!/bin/sh\nexec /usr/bin/env JAVA_SHIM=1 \"$JAVA\" \"$@\"\n",
       {},
       true,
       ""},
      {"env", "", {"env", "CHURN=1", java()}, true, ""},
      {"a child of a script", "#!/bin/sh\n\"$JAVA\" \"$@\" && echo after\n", {}, false, "after\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    scratch_directory directory;
    std::vector<std::string> command = test.command;
    if (!test.script.empty()) {
      write_script(directory, "start.sh", test.script);
      command = {"./start.sh"};
    }
    command.insert(command.end(), kChurn.begin(), kChurn.end());
    child_result result = launch(directory, {}, command);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(without_churn_line(result.out), test.out);
    EXPECT_EQ(count_lines_starting(result.err, kBanner), 1) << result.err;
    std::vector<std::string> others = per_process_reports(directory);
    if (test.own_report) {
      EXPECT_TRUE(others.empty()) << others.front();
      expect_churn_report(directory.file("report.log"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(directory.file("report.log")));
      ASSERT_EQ(others.size(), 1u);
      EXPECT_NE(result.err.find("Output file = " + others[0]), std::string::npos) << result.err;
      expect_churn_report(directory.file(others[0]));
    }
  }
}

// --jvm and the default alike hand a script its own arguments only; the JVM it starts
// gets the agent.
TEST(LauncherTree, AScriptGetsItsArgumentsUntouched) {
  for (std::vector<std::string> mode : {std::vector<std::string>{}, {"--jvm"}}) {
    scratch_directory directory;
    write_script(directory, "start.sh", "#!/bin/sh\necho \"args=[$*]\"\nexec \"$JAVA\" \"$@\"\n");
    std::vector<std::string> command = {"./start.sh"};
    command.insert(command.end(), kChurn.begin(), kChurn.end());
    child_result result = launch(directory, mode, command);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(without_churn_line(result.out),
              "args=[-cp " + std::string(QUORBEL_JAVA_CLASSES) + " DeflaterChurn 3 20 1]\n");
    expect_churn_report(directory.file("report.log"));
  }
}

// A traced JVM's child JVM is traced into its own report; its shell children are not
// traced and print nothing of the agent.
TEST(LauncherTree, AJvmsChildJvmGetsItsOwnReport) {
  scratch_directory directory;
  child_result result =
      launch(directory, {}, {java(), "-cp", QUORBEL_JAVA_CLASSES, "Subprocesses", "1500"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(count_lines_starting(result.out, "child "), 5) << result.out;
  EXPECT_NE(result.out.find("second JVM ran\n"), std::string::npos) << result.out;
  EXPECT_EQ(count_lines_starting(result.err, kBanner), 1) << result.err;
  std::string text = read_file(directory.file("report.log"));
  EXPECT_EQ(count_lines_starting(text, "Started log at "), 1);
  std::vector<std::string> others = per_process_reports(directory);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(count_lines_starting(read_file(directory.file(others[0])), "Started log at "), 1);
}

// Under the launcher, PreserveFramePointer is on unless the user chose either sign (on
// the command line or in JAVA_TOOL_OPTIONS).
TEST(LauncherTree, JvmsKeepFramePointersUnlessTheUserChose) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    environment extra;
    bool expected;
  } cases[] = {
      {"default", {}, {}, true},
      {"turned off", {"-XX:-PreserveFramePointer"}, {}, false},
      {"turned off in JAVA_TOOL_OPTIONS",
       {},
       {{"JAVA_TOOL_OPTIONS", "-XX:-PreserveFramePointer"}},
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    scratch_directory directory;
    std::vector<std::string> command = {java()};
    command.insert(command.end(), test.flags.begin(), test.flags.end());
    command.insert(command.end(), {"-XX:+PrintFlagsFinal", "-version"});
    child_result result = launch(directory, {}, command, test.extra);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    size_t flag = result.out.find(" PreserveFramePointer ");
    ASSERT_NE(flag, std::string::npos);
    std::string line = result.out.substr(flag, result.out.find('\n', flag) - flag);
    EXPECT_NE(line.find(test.expected ? "= true" : "= false"), std::string::npos) << line;
    // The launcher's own injection prints nothing ("Picked up ..." only for the user's).
    EXPECT_EQ(result.err.find("Picked up") != std::string::npos, !test.extra.empty());
  }
}

// A traced bash passes nothing to its children (--no-jvm: bash itself only), and in the
// default mode bash is not traced: either way a native child runs as usual and a JVM
// child that names the agent with -agentpath starts it once, into its own report.
TEST(LauncherTree, ChildrenOfATracedShellStartNormally) {
  for (std::vector<std::string> mode : {std::vector<std::string>{"--no-jvm"}, {}}) {
    SCOPED_TRACE(mode.empty() ? "default" : mode[0]);
    scratch_directory directory;
    std::string script =
        "ls /nonexistent 2>&1 | wc -l; "
        "\"$JAVA\" -agentpath:" QUORBEL_LIBRARY "=output=own.log -cp " QUORBEL_JAVA_CLASSES
        " DeflaterChurn 3 20 1; echo java=$?";
    child_result result = launch(directory, mode, {"/bin/bash", "-c", script});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(without_churn_line(result.out), "1\njava=0\n");
    EXPECT_EQ(result.err.find(kRefused), std::string::npos) << result.err;
    EXPECT_EQ(count_lines_starting(result.err, kBanner), mode.empty() ? 1 : 2) << result.err;
    expect_churn_report(directory.file("own.log"));
    EXPECT_EQ(std::filesystem::exists(directory.file("report.log")), !mode.empty());
    EXPECT_TRUE(per_process_reports(directory).empty());
  }
}

// The JDK's other tools share the java launcher: they are JVMs too, traced once, through
// their virtual machine's start.
TEST(LauncherTree, JdkToolsAreTracedAsJvms) {
  std::string jar = std::filesystem::path(java()).parent_path() / "jar";
  if (!std::filesystem::exists(jar)) GTEST_SKIP() << "no jar beside " << java();
  scratch_directory directory;
  child_result result = launch(directory, {}, {jar, "-J-XX:+PrintFlagsFinal", "--version"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(count_lines_starting(result.err, kBanner), 1) << result.err;
  EXPECT_EQ(result.err.find(kRefused), std::string::npos) << result.err;
  size_t flag = result.out.find(" PreserveFramePointer ");
  ASSERT_NE(flag, std::string::npos);
  EXPECT_NE(result.out.substr(flag, result.out.find('\n', flag) - flag).find("= true"),
            std::string::npos);
  EXPECT_EQ(count_lines_starting(read_file(directory.file("report.log")), "Started log at "), 1);
}
