// Set-up of the pipeline, case by case. Set-up is one-shot global state, so each case runs
// in a forked child of its own, in a fresh working directory, with its environment
// variables set there; the parent compares the child's standard error, return code,
// settings and report file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline_fixture.h"
#include "stack_walk/stack_walk.h"

using namespace pipeline_test;

namespace {

// A file that can't be opened reads as an empty string, so a child that never got as far as
// writing one shows up in the comparisons as empty text. The path may be relative: children call
// this from inside their own directory.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Report files are read from dir after the child has ended, so an outcome (or a copy) has to stay
// alive until the test has finished with them.
struct outcome {
  int status = -1;       // the child's exit status
  std::string err;       // its standard error
  std::string settings;  // what it reports of the pipeline's state
  std::string dir;       // its working directory, removed with the last copy
  std::shared_ptr<void> cleanup;
};

using env_list = std::vector<std::pair<const char*, const char*>>;

// Runs body in a child whose working directory is a new directory and whose standard error
// goes to a file; the body writes what it wants checked to the settings file.
template <typename Body>
outcome in_child(const env_list& env, const char* existing_log, Body body) {
  outcome result;
  // mkdtemp writes the generated name over the trailing X characters, hence a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/quorbel-setup-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  result.dir = dir;
  // A shared_ptr given a deleter runs it even for a null pointer, so this one acts purely as a
  // reference count: copies of the outcome share it and the last to go removes the directory. The
  // lambda keeps its own copy of the path, so it doesn't depend on any outcome still existing.
  result.cleanup.reset(static_cast<void*>(nullptr),
                       [path = result.dir](void*) { std::filesystem::remove_all(path); });
  // Null and "" differ here: null leaves the report absent, while "" creates an empty one, which
  // is how a test asks for a file that already exists.
  if (existing_log != nullptr) {
    std::ofstream(result.dir + "/native_memory.log") << existing_log;
  }
  // Output still buffered at the fork would be held by both processes, and a body that ends in
  // exit() would flush the child's copy a second time.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // A body that hangs is ended by SIGALRM after 30 seconds, and the parent sees 128 + 14 = 142
    // as the status. The polling loops in the tests below have no limit of their own and depend on
    // this.
    alarm(30);
    if (chdir(dir) != 0) _exit(90);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // The child inherits the environment of the test run, so the three variables are cleared
    // before the case sets its own. In the other order the case's values would be wiped out.
    for (const char* name :
         {"PROFILER_WRITE_PERIOD_SECONDS", "PROFILER_STACK_DEPTH", "PROFILER_TRIGGER_FILE"}) {
      unsetenv(name);
    }
    for (auto& [name, value] : env) setenv(name, value, 1);
    FILE* settings = fopen("settings.txt", "w");
    body(settings);
    // _exit doesn't flush stdio, so without this fclose the settings text would be lost. It also
    // skips exit handlers; a test that wants the work done at exit calls exit() in its body and
    // never comes back here.
    fclose(settings);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Death by a signal is mapped to 128 plus the signal number, so a crash can't be mistaken for a
  // clean return of 0.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = slurp(result.dir + "/stderr.txt");
  result.settings = slurp(result.dir + "/settings.txt");
  return result;
}

// Set-up with the options, then the settings as "rc buffer period depth file configured
// remaining-option-names".
outcome run_setup(const char* options, const env_list& env, const char* existing_log = nullptr) {
  // All values are read after set-up returns, also when it fails, so the line shows how far it
  // got. For a bad period, "2 16000 0 0 (null) 0" means the buffer size was already set, but
  // depth, file name and the configured flag were not. Options still in the list afterwards are
  // printed last, as foo and bar are in the mixed-case example.
  return in_child(env, existing_log, [options](FILE* settings) {
    config_option* list = nullptr;
    if (options != nullptr) parse_config_string(options, &list);
    int32_t rc = configure_event_processing(&list, nullptr);
    const char* name = get_output_file_name();
    fprintf(settings, "%d %d %d %d %s %d", rc, _buffer_size, get_write_thread_sleep_time(),
            get_stack_depth(), name != nullptr ? name : "(null)",
            event_processing_configured.load());
    for (config_option* o = list; o != nullptr; o = o->next) fprintf(settings, " %s", o->name);
  });
}

const std::string kPrefix = "QUORBEL ERROR: ";
const std::string kSite = " File: src/event_processing, Line ";
// err is the code of the failing step, which is not the code set-up returns. An unknown unwinder,
// for example, gives "Err = 3" here while the settings line starts with 4. The line numbers are
// compared literally, so the expected text has to follow when a message reports a different line.
std::string summary(const char* what, int err, int line) {
  return kPrefix + "Couldn't " + what + ". Err = " + std::to_string(err) + kSite +
         std::to_string(line) + "\n";
}
std::string depth_line(int depth) {
  return "Profiler stack depth=" + std::to_string(depth) + "\n";
}
// Expected ahead of any complaint about the value, so it appears for good and bad values alike.
// The cases expect no such notice for the stack depth variable.
const std::string kEnvNotice =
    "Read profiler write thread period from PROFILER_WRITE_PERIOD_SECONDS environment variable\n";
// The line that names the option (and the variable that set it) beside each message.
std::string naming(const char* option, const char* text, const char* variable, const char* wanted,
                   const char* line) {
  // A null variable means the value came from the option string and drops the "(from ...)" part.
  // The text is quoted as supplied, so an empty variable leaves two spaces in a row after "value".
  return kPrefix + "Unusable value " + text + " for option " + option +
         (variable != nullptr ? std::string(" (from ") + variable + ")" : std::string()) +
         ": it must be " + wanted + kSite + line + "\n";
}
const char kPositive[] = "a whole number of at least 1";
// The upper bound is spelled out here, whereas the cases derive their depths from kMaxStackDepth;
// changing that constant does not change this text.
const char kDepthRange[] = "a whole number from 1 to 256";
const char kPeriodVariable[] = "PROFILER_WRITE_PERIOD_SECONDS";
const char kDepthVariable[] = "PROFILER_STACK_DEPTH";

// For values that parse as whole numbers but are out of range, such as 0 or -5. Three messages are
// expected in this order: the complaint with the parsed number, the line naming the option, and
// the summary of the failed step.
std::string bad_buffer(const char* text, int parsed) {
  return kPrefix + "Unusable event buffer size supplied. Must be > 0. You supplied " + text +
         " which was parsed as " + std::to_string(parsed) + kSite + "1265\n" +
         naming("buffers", text, nullptr, kPositive, "1265") +
         summary("configure event buffer", 1, 1500);
}
std::string bad_period(const char* text, int parsed) {
  return kPrefix + "Unusable write thread sleep time supplied. Must be > 0. You supplied " + text +
         " which was parsed as " + std::to_string(parsed) + kSite + "1478\n" +
         naming("write_period_seconds", text, nullptr, kPositive, "1478") +
         summary("parse write period", 1, 1508);
}
// Unlike the buffer and period messages, the first line gives just the parsed number; the supplied
// text appears in the naming line.
std::string bad_depth(int parsed, const char* text, const char* variable = nullptr) {
  return kPrefix + "Supplied stack depth option parsed as " + std::to_string(parsed) +
         ". Stack depth must be at least 1" + kSite + "1375\n" +
         naming("stack_depth", text, variable, kDepthRange, "1375") +
         summary("configure stack depth", 1, 1516);
}

// For text that yields no usable number at all: letters, trailing characters, or digits beyond 32
// bits. No parsed value is quoted, and the matching settings show 0 for the buffer size.
std::string not_a_number_buffer(const char* text) {
  return kPrefix + "Unusable event buffer size supplied. Must be > 0. You supplied " + text +
         " which is not a whole number" + kSite + "1265\n" +
         naming("buffers", text, nullptr, kPositive, "1265") +
         summary("configure event buffer", 1, 1500);
}
// The variable name is passed when the text came from the environment; the caller then puts
// kEnvNotice in front, as this text doesn't include it.
std::string not_a_number_period(const char* text, const char* variable = nullptr) {
  return kPrefix + "Unusable write thread sleep time supplied. Must be > 0. You supplied " + text +
         " which is not a whole number" + kSite + "1478\n" +
         naming("write_period_seconds", text, variable, kPositive, "1478") +
         summary("parse write period", 1, 1508);
}
std::string not_a_number_depth(const char* text, const char* variable = nullptr) {
  return kPrefix + "Supplied stack depth option " + text +
         " is not a whole number. Stack depth must be at least 1" + kSite + "1375\n" +
         naming("stack_depth", text, variable, kDepthRange, "1375") +
         summary("configure stack depth", 1, 1516);
}

// One row of the table: the inputs, and the settings line and standard error they must produce.
// The char pointers are not owned, so whatever they point to must outlive the row.
struct setup_case {
  const char* label;
  const char* options;  // null: no option list at all
  env_list env;
  std::string settings;  // rc buffer period depth file configured [remaining options]
  std::string err;       // exactly, or only its end when err_is_suffix
  // Set when text printed before the expected end is not to be compared, as for the unknown
  // unwinder.
  bool err_is_suffix = false;
};

TEST(ConfigureEventProcessing, SettingsMessagesAndCodes) {
  const int too_deep = kMaxStackDepth + 1;
  // These strings are named locals because table rows keep their c_str() pointers; temporaries
  // would be gone before the loop runs.
  const std::string too_deep_text = std::to_string(too_deep);
  const std::string deepest_text = std::to_string(kMaxStackDepth);
  // The oversized numbers are chosen so that wrapping to 32 bits would give an acceptable value:
  // 4294967297 would become 1, 4294967326 would become 30 and 4294967301 would become 5. A parser
  // that wrapped would therefore succeed and fail the case. 2147483647 does fit, so it passes
  // parsing and fails later, at the allocation. The first number of each settings string tells the
  // failing step: 1 buffer, 2 period, 4 stack depth, 8 output file.
  const setup_case cases[] = {
      {"defaults", nullptr, {}, "0 16000 60 5 native_memory.log 1", depth_line(5)},
      {"options in any case",
       "OUTPUT=x.log,buffers=12,Write_Period_Seconds=7,Stack_Depth=9,foo=1,bar",
       {},
       "0 12 7 9 x.log 1 foo bar",
       depth_line(9)},
      // A number that does not fit, or has text after its digits, is never used wrapped
      // or cut short.
      {"buffers beyond 32 bits",
       "buffers=4294967297",
       {},
       "1 0 0 0 (null) 0",
       not_a_number_buffer("4294967297")},
      {"buffers=99999999999",
       "buffers=99999999999",
       {},
       "1 0 0 0 (null) 0",
       not_a_number_buffer("99999999999")},
      {"buffers=12abc", "buffers=12abc", {}, "1 0 0 0 (null) 0", not_a_number_buffer("12abc")},
      {"period 5s",
       "write_period_seconds=5s",
       {},
       "2 16000 0 0 (null) 0",
       not_a_number_period("5s")},
      {"period beyond 32 bits",
       "write_period_seconds=4294967326",
       {},
       "2 16000 0 0 (null) 0",
       not_a_number_period("4294967326")},
      {"period variable with trailing text",
       nullptr,
       {{"PROFILER_WRITE_PERIOD_SECONDS", "10x"}},
       "2 16000 0 0 (null) 0",
       kEnvNotice + not_a_number_period("10x", kPeriodVariable)},
      {"depth beyond 32 bits",
       "stack_depth=4294967301",
       {},
       "4 16000 60 0 (null) 0",
       not_a_number_depth("4294967301")},
      {"depth variable with trailing text",
       "stack_depth=3",
       {{"PROFILER_STACK_DEPTH", "3 "}},
       "4 16000 60 0 (null) 0",
       not_a_number_depth("3 ", kDepthVariable)},
      {"a good depth variable wins over a bad option",
       "stack_depth=4294967301",
       {{"PROFILER_STACK_DEPTH", "6"}},
       "0 16000 60 6 native_memory.log 1",
       depth_line(6)},
      {"white space and sign",
       nullptr,
       {{"PROFILER_STACK_DEPTH", "  +9"}},
       "0 16000 60 9 native_memory.log 1",
       depth_line(9)},
      {"buffers=-5", "buffers=-5", {}, "1 -5 0 0 (null) 0", bad_buffer("-5", -5)},
      {"buffers=0", "buffers=0", {}, "1 0 0 0 (null) 0", bad_buffer("0", 0)},
      {"buffers=abc", "buffers=abc", {}, "1 0 0 0 (null) 0", not_a_number_buffer("abc")},
      {"buffer beyond the heap",
       "buffers=2147483647",
       {},
       "1 2147483647 0 0 (null) 0",
       kPrefix + "Could not allocate buffer of 2147483647 elements" + kSite + "1276\n" +
           summary("configure event buffer", 2, 1500)},
      {"period -3", "write_period_seconds=-3", {}, "2 16000 -3 0 (null) 0", bad_period("-3", -3)},
      {"period abc",
       "write_period_seconds=abc",
       {},
       "2 16000 0 0 (null) 0",
       not_a_number_period("abc")},
      {"period variable wins over a bad option",
       "write_period_seconds=abc",
       {{"PROFILER_WRITE_PERIOD_SECONDS", "30"}},
       "0 16000 30 5 native_memory.log 1",
       kEnvNotice + depth_line(5)},
      {"empty period variable is set",
       "write_period_seconds=15",
       {{"PROFILER_WRITE_PERIOD_SECONDS", ""}},
       "2 16000 0 0 (null) 0",
       kEnvNotice + not_a_number_period("", kPeriodVariable)},
      {"depth 0", "stack_depth=0", {}, "4 16000 60 0 (null) 0", bad_depth(0, "0")},
      {"depth variable wins",
       "stack_depth=0",
       {{"PROFILER_STACK_DEPTH", "7"}},
       "0 16000 60 7 native_memory.log 1",
       depth_line(7)},
      {"depth variable 0 beats the option",
       "stack_depth=3",
       {{"PROFILER_STACK_DEPTH", "0"}},
       "4 16000 60 0 (null) 0",
       bad_depth(0, "0", kDepthVariable)},
      {"deepest allowed",
       nullptr,
       {{"PROFILER_STACK_DEPTH", deepest_text.c_str()}},
       "0 16000 60 " + std::to_string(kMaxStackDepth) + " native_memory.log 1",
       depth_line(kMaxStackDepth)},
      {"too deep",
       nullptr,
       {{"PROFILER_STACK_DEPTH", too_deep_text.c_str()}},
       "4 16000 60 " + too_deep_text + " (null) 0",
       kPrefix + "Supplied stack depth option parsed as " + too_deep_text +
           ". Stack depth must be at most " + std::to_string(kMaxStackDepth) + kSite + "1377\n" +
           naming("stack_depth", too_deep_text.c_str(), kDepthVariable, kDepthRange, "1377") +
           summary("configure stack depth", 2, 1516)},
      {"unknown unwinder",
       "unwinder=bogus",
       {},
       "4 16000 60 5 (null) 0",
       summary("configure stack depth", 3, 1516),
       true},
      {"output=",
       "output=",
       {},
       "8 16000 60 5 (null) 0",
       depth_line(5) + kPrefix + "Invalid file name: . File name must have at least one character" +
           kSite + "1400\n" + summary("configure output file", 1, 1524)},
      {"output without a value",
       "output",
       {},
       "8 16000 60 5 (null) 0",
       depth_line(5) + kPrefix + "Invalid file name: . File name must have at least one character" +
           kSite + "1400\n" + summary("configure output file", 1, 1524)},
      {"missing directory",
       "output=missing/x.log",
       {},
       "8 16000 60 5 missing/x.log 0",
       depth_line(5) + kPrefix +
           "Couldn't open file missing/x.log. Errno=2:No such file or directory" + kSite +
           "1414\n" + summary("configure output file", 2, 1524)},
      {"braces stay in the name",
       "output={a,b}.log",
       {},
       "0 16000 60 5 {a,b}.log 1",
       depth_line(5)},
  };
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.label);
    outcome result = run_setup(c.options, c.env);
    // Stays 0 even where set-up is meant to fail, since its return code travels in the settings
    // line. Another status means the child itself crashed, timed out or could not enter its
    // directory.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.settings, c.settings);
    if (c.err_is_suffix) {
      // The size test has to come first: with a shorter text the subtraction would wrap around and
      // compare would throw for a position past the end.
      EXPECT_TRUE(result.err.size() >= c.err.size() &&
                  result.err.compare(result.err.size() - c.err.size(), c.err.size(), c.err) == 0)
          << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
  }
}

// "Started log at <time>, write period = P seconds, stack depth = D\n", time as "%c" in UTC.
void expect_header(const std::string& line, int period, int depth) {
  std::string tail = ", write period = " + std::to_string(period) +
                     " seconds, stack depth = " + std::to_string(depth) + "\n";
  ASSERT_EQ(line.rfind("Started log at ", 0), 0u) << line;
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  struct tm parsed = {};
  // "Started log at " is 15 characters long, so the time is what lies between that prefix and the
  // tail.
  std::string time_text = line.substr(15, line.size() - tail.size() - 15);
  // strptime returns where it stopped, so requiring the terminator there rejects extra text after
  // the time. As the tail must also end the string, a second header or any following line fails
  // the check.
  const char* end = strptime(time_text.c_str(), "%c", &parsed);
  ASSERT_NE(end, nullptr) << time_text;
  EXPECT_EQ(*end, '\0');
  // timegm reads the fields as UTC, whatever the local zone. The 30 seconds leave room for a slow
  // run between writing the header and checking it.
  EXPECT_LE(std::abs(difftime(timegm(&parsed), time(nullptr))), 30);
}

TEST(ConfigureEventProcessing, ReportFileGetsOneHeaderLinePerRun) {
  outcome fresh = run_setup("output={a,b}.log", {});
  expect_header(slurp(fresh.dir + "/{a,b}.log"), 60, 5);
  struct stat info;
  ASSERT_EQ(stat((fresh.dir + "/{a,b}.log").c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put straight back. The child
  // inherited the same mask, which makes it the right one for the expected mode.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);

  // An existing report keeps its content; the new run follows it.
  const char* old_run =
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, "
      "stack depth = 3\nEND\n";
  outcome again = run_setup(nullptr, {{"PROFILER_WRITE_PERIOD_SECONDS", "9"}}, old_run);
  std::string text = slurp(again.dir + "/native_memory.log");
  // The old text must be an unchanged prefix; what follows it is then checked as exactly one
  // header, with the period of 9 that tells the new run from the old one's 60.
  ASSERT_EQ(text.rfind(old_run, 0), 0u);
  expect_header(text.substr(strlen(old_run)), 9, 5);
}

// Reports hold every library's address and the program's paths: a new one is its owner's
// alone whatever the umask, and an existing one keeps the mode it was given.
TEST(ConfigureEventProcessing, NewReportIsTheOwnersAloneAndOldOnesKeepTheirMode) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "new");
    outcome result = in_child({}, existing ? "" : nullptr, [existing](FILE* settings) {
      // With this mask a file created with mode 0666 would end up as 0644, so finding 0600 shows
      // that the mode was asked for explicitly. The existing file gets its 0644 by chmod,
      // independent of the mask the parent created it under.
      umask(022);
      if (existing) chmod("native_memory.log", 0644);
      config_option* list = nullptr;
      fprintf(settings, "%d", configure_event_processing(&list, nullptr));
    });
    EXPECT_EQ(result.settings, "0");
    struct stat info;
    ASSERT_EQ(stat((result.dir + "/native_memory.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, existing ? 0644u : 0600u);
  }
}

TEST(ConfigureEventProcessing, ThreadsRunAndAreTheOnlyProfilerThreads) {
  outcome result = in_child({{"PROFILER_WRITE_PERIOD_SECONDS", "1"}}, nullptr, [](FILE* settings) {
    fprintf(settings, "before=%d ", current_thread_is_profiler());
    config_option* list = nullptr;
    // Returning early leaves the settings line incomplete, so a failed set-up still fails the
    // comparison in the parent.
    if (configure_event_processing(&list, nullptr) != 0) return;
    pthread_t processing = _event_processing_thread.load();
    pthread_t writing = _output_writing_thread.load();
    bool distinct = processing != 0 && writing != 0 && !pthread_equal(processing, writing) &&
                    !pthread_equal(processing, pthread_self());
    // Signal 0 delivers nothing; pthread_kill just reports whether the thread can be signalled.
    fprintf(settings, "distinct=%d alive=%d main=%d ", distinct,
            pthread_kill(processing, 0) == 0 && pthread_kill(writing, 0) == 0,
            current_thread_is_profiler());
    // A thread started by the program after set-up must not count as one of the profiler's own.
    pthread_t other;
    int on_other = -1;
    pthread_create(
        &other, nullptr,
        [](void* out) -> void* {
          *static_cast<int*>(out) = current_thread_is_profiler();
          return nullptr;
        },
        &on_other);
    pthread_join(other, nullptr);
    fprintf(settings, "other=%d ", on_other);
    // One odd-sized block through the ring; the writer's snapshot a period later shows it.
    malloc_occurred(&on_other, 1999993, make_stack({0x1a00}));
    sleep(3);
    fprintf(settings, "file=%d",
            _report.descriptor >= 0 && (fcntl(_report.descriptor, F_GETFD) & FD_CLOEXEC) != 0);
  });
  EXPECT_EQ(result.settings, "before=0 distinct=1 alive=1 main=0 other=0 file=1");
  std::string report = slurp(result.dir + "/native_memory.log");
  EXPECT_NE(report.find("\nMAX_PENDING:1\nDISCARDED_EVENTS:0\n"
                        "STACK_0:*Unknown*((nil)):*Unknown*+(nil) (0x1a00)\nTYPE:ALLOCATOR\n"
                        "TOTAL_ALLOCATED:1999993\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\n"
                        "NUMBER_OF_FREES:0\nEND\n"),
            std::string::npos)
      << report;
  // About one snapshot per second, each complete.
  size_t snapshots = 0;
  for (size_t at = report.find("TIMESTAMP:"); at != std::string::npos;
       at = report.find("TIMESTAMP:", at + 1)) {
    snapshots++;
  }
  // Three seconds of sleep at a period of one second give about three snapshots; one more or less
  // is allowed for timing.
  EXPECT_GE(snapshots, 2u);
  EXPECT_LE(snapshots, 4u);
  EXPECT_EQ(report.substr(report.size() - 4), "END\n");
}

// A signal that cuts the writer's sleep short does not bring the snapshot forward.
TEST(ConfigureEventProcessing, InterruptedSleepIsMadeUp) {
  outcome result = in_child({{"PROFILER_WRITE_PERIOD_SECONDS", "3"}}, nullptr, [](FILE* settings) {
    struct sigaction action = {};
    // The handler does nothing but has to exist: the default action of SIGUSR1 would end the
    // process, and an ignored signal would not interrupt a sleep.
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);
    config_option* list = nullptr;
    if (configure_event_processing(&list, nullptr) != 0) return;
    usleep(300 * 1000);
    // Sent about 0.3 s into a period of 3 s. A writer that took the interruption for the end of
    // its sleep would have written a snapshot by the first check at 1.5 s; the second check, at
    // about 4.5 s, comes after the full period.
    pthread_kill(_output_writing_thread.load(), SIGUSR1);
    usleep(1200 * 1000);  // 1.5 s in: the period's earliest end is 2 s away from start-up
    fprintf(settings, "early=%d ",
            slurp("native_memory.log").find("TIMESTAMP:") != std::string::npos);
    sleep(3);
    fprintf(settings, "later=%d",
            slurp("native_memory.log").find("TIMESTAMP:") != std::string::npos);
  });
  EXPECT_EQ(result.settings, "early=0 later=1");
}

// exit() while the writer is in the middle of a snapshot waits for that snapshot: the
// report never ends inside one.
TEST(ConfigureEventProcessing, ExitWaitsForTheSnapshotBeingWritten) {
  outcome result = in_child({{"PROFILER_WRITE_PERIOD_SECONDS", "2"}}, nullptr, [](FILE*) {
    config_option* list = nullptr;
    parse_config_string("buffers=50000", &list);
    if (configure_event_processing(&list, nullptr) != 0) return;
    // Set-up has already written the header, so any growth beyond this size means that the writer
    // has begun a snapshot.
    long header = static_cast<long>(std::filesystem::file_size("native_memory.log"));
    // Enough distinct stacks that one snapshot takes a while to write.
    for (uintptr_t i = 1; i <= 20000; ++i) {
      malloc_occurred(reinterpret_cast<void*>(i * 16), 16,
                      make_stack({0x10000 + i, 0x2000, 0x3000}));
    }
    // Polls in short steps so that exit() is called soon after the first bytes appear, while most
    // of the 20000 records should still be unwritten.
    while (static_cast<long>(std::filesystem::file_size("native_memory.log")) <= header) {
      usleep(200);
    }
    exit(0);
  });
  EXPECT_EQ(result.status, 0);
  std::string report = slurp(result.dir + "/native_memory.log");
  size_t snapshots = 0, ends = 0;
  for (size_t at = report.find("TIMESTAMP:"); at != std::string::npos;
       at = report.find("TIMESTAMP:", at + 1)) {
    snapshots++;
  }
  for (size_t at = report.find("\nEND\n"); at != std::string::npos;
       at = report.find("\nEND\n", at + 1)) {
    ends++;
  }
  EXPECT_GE(snapshots, 1u);
  // Equal counts mean that no TIMESTAMP was left without its END, including the snapshot under way
  // when exit() was called.
  EXPECT_EQ(snapshots, ends);
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(report.substr(report.size() - 4), "END\n");
}

// The final snapshot comes after the processing thread has handled every event posted
// before exit(): a burst posted just before it is counted in full.
TEST(ConfigureEventProcessing, FinalSnapshotCountsEveryEventPostedBeforeExit) {
  constexpr uintptr_t kEvents = 30000;
  outcome result = in_child({}, nullptr, [](FILE*) {
    config_option* list = nullptr;
    // The buffer exceeds the 30000 events, so the burst need not be discarded, and a period of 600
    // s outlasts the child's 30 s alarm. The one snapshot in the report is therefore the one made
    // at exit.
    parse_config_string("buffers=50000,write_period_seconds=600", &list);
    if (configure_event_processing(&list, nullptr) != 0) return;
    for (uintptr_t i = 1; i <= kEvents; ++i) {
      malloc_occurred(reinterpret_cast<void*>(i * 16), 16, make_stack({0x10000 + i, 0x2000}));
    }
    exit(0);
  });
  EXPECT_EQ(result.status, 0);
  std::string report = slurp(result.dir + "/native_memory.log");
  EXPECT_EQ(report.find("TIMESTAMP:"), report.rfind("TIMESTAMP:"));  // one snapshot
  size_t records = 0;
  // The first frame differs for each event, so each allocation forms a record of its own with a
  // total of 16, and counting those records counts the events. It also catches a report with no
  // snapshot, which the find and rfind comparison above would let through.
  for (size_t at = report.find("TYPE:ALLOCATOR\nTOTAL_ALLOCATED:16\n"); at != std::string::npos;
       at = report.find("TYPE:ALLOCATOR\nTOTAL_ALLOCATED:16\n", at + 1)) {
    records++;
  }
  EXPECT_EQ(records, kEvents);
  EXPECT_NE(report.find("\nMAX_PENDING:"), std::string::npos);
  EXPECT_NE(report.find("\nDISCARDED_EVENTS:0\n"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 4), "END\n");
}

// The first processing thread serves every shard while it keeps up (sparse traffic), and
// hands the others to their own threads once eight busy producers outrun it; either way
// posted = recorded + discarded.
TEST(ConfigureEventProcessing, ShardsGoToTheirOwnThreadsOnlyWhenTheFirstFallsBehind) {
  outcome result = in_child({}, nullptr, [](FILE* settings) {
    config_option* list = nullptr;
    parse_config_string("write_period_seconds=600", &list);
    if (configure_event_processing(&list, nullptr) != 0) return;
    // Lists the server index of each shard. With four shards, "0000" means the first thread serves
    // them all and "0123" means each has its own.
    auto servers = [] {
      std::string text;
      for (uint32_t i = 0; i < _shard_count; ++i) text += std::to_string(_shards[i].server.load());
      return text;
    };
    // Handling lags behind posting, so records and servers are looked at after the handled total
    // has caught up with the posted one.
    auto drain = [] {
      while (_handled_event_total() < _posted_event_total()) usleep(1000);
    };
    const std::string first(_shard_count, '0');
    std::string numbers;
    for (uint32_t i = 0; i < _shard_count; ++i) numbers += std::to_string(i);
    // Sparse: a few events a millisecond.
    static char blocks[8][4096];
    for (int i = 0; i < 400; ++i) {
      malloc_occurred(&blocks[0][i], 1, make_stack({0x5a00}));
      free_occurred(&blocks[0][i], make_stack({0x5b00}));
      if (i % 4 == 0) usleep(1000);
    }
    drain();
    fprintf(settings, "sparse=%d ", servers() == first);
    // Dense: eight producers as fast as they can post.
    constexpr int kRounds = 200000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t) {
      producers.emplace_back([t] {
        for (int i = 0; i < kRounds; ++i) {
          char* block = &blocks[t][i % 4096];
          malloc_occurred(block, 1, make_stack({0x5a00}));
          free_occurred(block, make_stack({0x5b00}));
        }
      });
    }
    // Joining first makes the posted total final; draining while producers still run could return
    // between two of their events.
    for (std::thread& producer : producers) producer.join();
    drain();
    // A ring that stands still for 200 ms (its thread kept off the processors of a loaded
    // machine) drops events; dropped or recorded, each is counted once.
    caller_record* record = find_caller(ALLOCATOR, {0x5a00});
    caller_record* unmatched = find_caller(UNMATCHED_FREER, {0x5b00});
    uint64_t dropped = 0;
    for (uint32_t i = 0; i < _ring_count; ++i) dropped += _rings[i].discarded.load();
    const uint64_t recorded = record == nullptr
                                  ? 0
                                  : record->number_of_allocations + record->number_of_frees +
                                        (unmatched != nullptr ? unmatched->total_allocated : 0);
    // Each round posts two events, so the sum must be 2 * (400 + 8 * 200000) = 3200800. With a
    // single shard there is nothing to hand over, so the dense check passes by definition.
    fprintf(settings, "dense=%d exact=%d", _shard_count == 1 || servers() == numbers,
            recorded + dropped == 2 * (400 + 8 * uint64_t{kRounds}));
  });
  EXPECT_EQ(result.settings, "sparse=1 dense=1 exact=1") << result.err;
}

}  // namespace
