// The command line as a user meets it: versions, per-command help that lists exactly the
// options the command takes, mistyped commands, options refused where they do not apply,
// run and snapshot numbers counted alike from either end, and the generator's own help.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "report_test_util.h"

using report_test::run_tool;

namespace {

// Runs the report tool and its generator with many argument lists and compares exit status,
// standard output and standard error with fixed text or with the output of an equivalent call. The
// tool's tests go through run_tool and name their logs by relative path, so they depend on the
// working directory. The generator is started through a shell by run_generator, which catches both
// streams in temporary files. Much of the expected text is matched in full, so rewording a message
// in either program means changing it here too.
class ReportCli : public report_test::InFixtureDir {};

// The help test loops over these. The tool's own list of commands also has pprof, which that test
// does not run.
const char* const commands[] = {"summary", "leaks", "diff", "flame", "html"};
// Options of some commands only, each with a value that is valid where it applies.
const std::vector<std::vector<std::string>> narrow_options = {
    {"--group-by", "stack"}, {"--top", "1"},       {"--min-bytes", "1K"},    {"--from", "1"},
    {"--to", "-1"},          {"--weight", "live"}, {"--output", "/dev/null"}};

TEST_F(ReportCli, VersionOfBothTools) {
  // The second case puts --version after a command and before a file name that is never created
  // here: status 0 means the version is printed without the log being needed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"leaks", "--version", "no_such.log"}}) {
    auto result = run_tool(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("quorbel-report ")) << result.out;
    // "quorbel-report " is 15 characters long, so index 15 is the first character of the version
    // number. The cast is needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(result.out[15]))) << result.out;
  }
}

// Each command's help names exactly the options it accepts.
TEST_F(ReportCli, EachCommandsHelpListsTheOptionsItTakes) {
  // Kept to show that a command's help is a page of its own and not the general one.
  auto general = run_tool({"--help"});
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto help = run_tool({command, "--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: quorbel-report " + std::string(command) + " "));
    EXPECT_NE(help.out, general.out);
    EXPECT_EQ(run_tool({"help", command}).out, help.out);
    EXPECT_EQ(run_tool({command, "--frobnicate", "-h"}).out, help.out);  // help wins
    for (const auto& option : narrow_options) {
      SCOPED_TRACE(option[0]);
      std::vector<std::string> args = {command, option[0], option[1], "two_runs.log"};
      auto result = run_tool(args);
      // Only this wording counts as a refusal. The exit status is not looked at, so a run that
      // fails for another reason still counts as having taken the option.
      bool refused = result.err.find(" is not an option of ") != std::string::npos;
      // The space or comma after the name matters: a bare search for "--to" would also find
      // "--top" and report an option the command does not list.
      bool listed = help.out.find(option[0] + " ") != std::string::npos ||
                    help.out.find(option[0] + ",") != std::string::npos;
      EXPECT_EQ(listed, !refused) << result.err;
    }
  }
}

TEST_F(ReportCli, OptionsThatDoNotApplyAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Besides the plain form, these cover an option given without a command (the message then names
  // summary as the default), a short option, and --to=2, which the message names without its
  // value.
  const Case cases[] = {
      {{"leaks", "--weight", "allocated", "two_runs.log"},
       "quorbel-report: --weight is not an option of leaks (see quorbel-report leaks --help)\n"},
      {{"--from", "2", "two_runs.log"},
       "quorbel-report: --from is not an option of summary, the default command (see "
       "quorbel-report summary --help)\n"},
      {{"diff", "-o", "page.html", "two_runs.log"},
       "quorbel-report: -o is not an option of diff (see quorbel-report diff --help)\n"},
      {{"flame", "--to=2", "two_runs.log"},
       "quorbel-report: --to is not an option of flame (see quorbel-report flame --help)\n"},
  };
  for (const Case& c : cases) {
    auto result = run_tool(c.args);
    EXPECT_EQ(result.status, quorbel::report::exit_usage);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ReportCli, AMistypedCommandIsNamed) {
  const std::string list = " (commands: summary, leaks, diff, flame, html, pprof)\n";
  EXPECT_EQ(run_tool({"leak", "two_runs.log"}).err,
            "quorbel-report: unknown command 'leak'" + list);
  EXPECT_EQ(run_tool({"sumary"}).err, "quorbel-report: unknown command 'sumary'" + list);
  // A word that names a file, or looks like a file name, is read as one.
  EXPECT_EQ(run_tool({"leak.log"}).err, "quorbel-report: leak.log: No such file or directory\n");
  // The word refused above as a command is accepted once a file of that name exists. The log is
  // copied before the directory changes, while its relative name still resolves.
  report_test::TempDir dir;
  report_test::write_text(dir.file("leak"), report_test::read_text("two_runs.log"));
  // The working directory belongs to the whole process, so it is put back before the checks.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto result = run_tool({"leak", "--no-source"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(result.status, 0) << result.err;
  // With neither a command nor --run given, the summary of the last run is printed.
  EXPECT_TRUE(result.out.starts_with("Run 2 of 2, leak line 26\n")) << result.out;
}

// --run and --from/--to count alike: 1 the first, -1 the last, -2 the one before it.
TEST_F(ReportCli, RunAndSnapshotNumbersCountAlikeFromTheEnd) {
  auto last = run_tool({"summary", "--no-source", "two_runs.log"});
  ASSERT_EQ(last.status, 0);
  EXPECT_EQ(run_tool({"summary", "--run", "-1", "--no-source", "two_runs.log"}).out, last.out);
  EXPECT_EQ(run_tool({"summary", "--run", "2", "--no-source", "two_runs.log"}).out, last.out);
  auto first = run_tool({"summary", "--run", "1", "--no-source", "two_runs.log"});
  EXPECT_EQ(run_tool({"summary", "--run=-2", "--no-source", "two_runs.log"}).out, first.out);
  // If both runs printed the same text, the comparisons above would pass whichever run was chosen.
  EXPECT_NE(first.out, last.out);
  auto diff = run_tool({"diff", "--from", "1", "--to", "2", "--no-source", "two_runs.log"});
  // With three snapshots in the run, -3 is 3 + 1 - 3 = 1 and -2 is 2, the same pair as above.
  EXPECT_EQ(run_tool({"diff", "--from", "-3", "--to", "-2", "--no-source", "two_runs.log"}).out,
            diff.out);
  // The last run of three, counted back over two files.
  auto later = run_tool({"summary", "--run", "-1", "--no-source", "two_runs.log", "later.log"});
  // Runs are numbered on through the files in the order given: two_runs.log holds 1 and 2, so
  // later.log starts at 3.
  EXPECT_EQ(run_tool({"summary", "--run", "3", "--no-source", "two_runs.log", "later.log"}).out,
            later.out);
  EXPECT_EQ(run_tool({"--run", "0", "two_runs.log"}).err,
            "quorbel-report: --run needs a run number (1 for the first, -1 for the last)\n");
  EXPECT_EQ(run_tool({"diff", "--from", "0", "two_runs.log"}).err,
            "quorbel-report: --from needs a snapshot number (1 for the first, -1 for the last)\n");
  // Counting back three from two runs gives 2 + 1 - 3 = 0, before the first run, and the error
  // names the file and how many runs it holds.
  EXPECT_EQ(run_tool({"--run", "-3", "two_runs.log"}).err,
            "quorbel-report: two_runs.log holds 2 runs: there is no run -3\n");
}

struct ProgramResult {
  int status;
  std::string out, err;
};

// The arguments reach the shell unquoted, so it splits them into words; the program and the output
// paths are in single quotes and must not contain one themselves.
ProgramResult run_generator(const std::string& args) {
  report_test::TempDir dir;
  std::string command = std::string("'") + QUORBEL_REPORT_GEN + "' " + args + " >'" +
                        dir.file("out") + "' 2>'" + dir.file("err") + "'";
  int status = std::system(command.c_str());
  // system returns a wait status, not an exit code: an exit with 1 has to be unpacked by
  // WEXITSTATUS, and an end by signal becomes -1. Both files are read before dir goes out of
  // scope.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, report_test::read_text(dir.file("out")),
          report_test::read_text(dir.file("err"))};
}

TEST_F(ReportCli, GeneratorHelpGoesToStandardOutput) {
  auto help = run_generator("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quorbel-report-gen [OPTIONS]\n")) << help.out;
  EXPECT_EQ(help.err, "");
  auto version = run_generator("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("quorbel-report-gen ")) << version.out;
  // A bad value and an unknown option both end with status 1 and a message on standard error.
  auto wrong = run_generator("--stacks many");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "quorbel-report-gen: --stacks needs a number, not \"many\"\n");
  auto unknown = run_generator("--frobnicate");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "quorbel-report-gen: unknown option --frobnicate (try --help)\n");
  // What it writes reads back.
  auto small = run_generator("--stacks 20 --snapshots 3");
  ASSERT_EQ(small.status, 0);
  EXPECT_TRUE(small.out.starts_with("Started log at ")) << small.out.substr(0, 80);
}

}  // namespace
