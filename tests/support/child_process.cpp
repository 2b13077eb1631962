// Test support: child processes and report files (see child_process.h).
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Runs programs for the tests and turns the reports they write into structures that can be
// searched. A run merges the test's environment with the requested changes, forks, sends the
// child's output to files in its working directory, and polls until the child ends or the deadline
// passes. Parsing goes line by line, gathering frames and counters into a block, blocks into a
// snapshot, and snapshots into the report. The scratch directory gives a test a place for these
// files and outlives it only on failure.
extern char** environ;

namespace quorbel_test {

scratch_directory::scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorbel-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

scratch_directory::~scratch_directory() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "files kept in %s\n", path_.c_str());
    return;
  }
  // With an error_code, remove_all reports a failed removal through it instead of throwing a
  // filesystem error out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int count_lines_starting(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

child_result run_child(const std::vector<std::string>& argv, const std::string& directory,
                       const environment& changes, int timeout_seconds) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables, so a change replaces or erases the test's own value.
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  // The pointers refer into the strings of entries, so that vector must be complete first: growing
  // it later could move the strings and leave the pointers dangling.
  for (std::string& entry : entries) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> arg_pointers;
  for (std::string& argument : arguments) arg_pointers.push_back(argument.data());
  arg_pointers.push_back(nullptr);

  std::string out_path = directory + "/.child-stdout";
  std::string err_path = directory + "/.child-stderr";
  // Everything the child needs is built before the fork, leaving it only system calls to make
  // before execve.
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // 126 marks a failed setup and 127 a failed execve. _exit skips the exit handlers and stream
    // flushing inherited from the test process.
    if (out < 0 || err < 0 || in < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Makes the child the leader of its own process group, so that kill(-pid) also reaches
    // processes it starts without hitting the test.
    setpgid(0, 0);
    // execve does not search PATH: argv[0] must be a path, and a relative one is resolved against
    // the new directory.
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  child_result result;
  result.pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid, when no group with its number exists.
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped and fills in status; death by SIGKILL (9) is then
      // reported as 128 + 9 = 137.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Descendants that outlive the child (a subprocess it started) go too.
  kill(-pid, SIGKILL);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// ---- Report ------------------------------------------------------------------------------

bool report_block::has_symbol(const std::string& symbol) const {
  for (const report_frame& frame : frames) {
    if (frame.symbol == symbol) return true;
  }
  return false;
}

// With 300 allocated and 100 freed this gives 200; a block lacking either counter gives 0.
uint64_t report_block::held() const {
  auto allocated = counters.find("TOTAL_ALLOCATED");
  auto freed = counters.find("TOTAL_FREED");
  if (allocated == counters.end() || freed == counters.end()) return 0;
  return allocated->second - freed->second;
}

// A stack too short to have the wanted index simply does not match. The returned pointers refer
// into this snapshot's blocks, so they are valid only while it lives and its blocks stay
// unchanged.
std::vector<const report_block*> report_snapshot::find(const std::string& type,
                                                       const std::string& symbol, int index) const {
  std::vector<const report_block*> found;
  for (const report_block& block : blocks) {
    if (block.type != type) continue;
    bool match = index < 0 ? block.has_symbol(symbol)
                           : static_cast<size_t>(index) < block.frames.size() &&
                                 block.frames[index].symbol == symbol;
    if (match) found.push_back(&block);
  }
  return found;
}

// A block has no end marker: it is stored when the next frame or TYPE line, or END, arrives after
// its own TYPE line. in_counters records that this line has been seen.
report parse_report(const std::string& text) {
  // For example, "STACK_0:/lib/libz.so(0x1000):inflate+0x1c (0x101c)" yields library
  // "/lib/libz.so" and symbol "inflate".
  static const std::regex frame_line(
      R"(^STACK_\d+:(.*)\((0x[0-9a-f]+|\(nil\))\):(.*)\+(0x[0-9a-f]+|\(nil\)) \(0x[0-9a-f]+\)$)");
  report result;
  report_snapshot current;
  report_block block;
  bool in_snapshot = false;
  bool in_counters = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Started log at ", 0) == 0) {
      result.headers.push_back(line);
      // Only END stores a snapshot, so one cut off by a new log header is dropped.
      in_snapshot = false;
      continue;
    }
    if (line.rfind("TIMESTAMP:", 0) == 0) {
      current = report_snapshot{};
      block = report_block{};
      in_snapshot = true;
      in_counters = false;
      continue;
    }
    if (!in_snapshot) continue;
    if (line == "END") {
      if (in_counters) current.blocks.push_back(block);
      result.snapshots.push_back(current);
      in_snapshot = false;
      continue;
    }
    std::smatch match;
    if (line.rfind("MAX_PENDING:", 0) == 0) {
      current.max_pending = static_cast<uint32_t>(std::stoul(line.substr(12)));
    } else if (line.rfind("DISCARDED_EVENTS:", 0) == 0) {
      current.discarded = static_cast<uint32_t>(std::stoul(line.substr(17)));
    } else if (std::regex_match(line, match, frame_line)) {
      // A frame after counters belongs to the next stack, so the finished block is stored first.
      if (in_counters) {
        current.blocks.push_back(block);
        block = report_block{};
        in_counters = false;
      }
      block.frames.push_back({match[1].str(), match[3].str()});
    } else if (line.rfind("TYPE:", 0) == 0) {
      // Two TYPE sections with no frames between them become two blocks, the second with an empty
      // stack.
      if (in_counters) {
        current.blocks.push_back(block);
        block = report_block{};
      }
      block.type = line.substr(5);
      in_counters = true;
    } else if (size_t colon = line.find(':'); colon != std::string::npos && in_counters) {
      // The text after the colon must begin with a number, since stoull throws otherwise.
      block.counters[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
    }
  }
  return result;
}

}  // namespace quorbel_test
