// Test support: runs a program as a child of the test, in a directory of its own, with its
// own environment additions and a deadline; and reads the agent's report files. Used by
// the tests that start programs which install the allocator (label `child`) or a JVM.
#ifndef QUORBEL_TESTS_CHILD_PROCESS_H
#define QUORBEL_TESTS_CHILD_PROCESS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorbel_test {

struct child_result {
  bool timed_out = false;
  int pid = 0;
  int exit_status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A fresh directory under the system's temporary directory; removed by the destructor
// unless the test failed (so that its files can be looked at).
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Variables for a child: a value of nullopt removes the variable.
using environment = std::map<std::string, std::optional<std::string>>;

// Runs argv in directory with the test's environment plus `changes`. Kills the child at
// the deadline.
child_result run_child(const std::vector<std::string>& argv, const std::string& directory,
                       const environment& changes, int timeout_seconds);

std::string read_file(const std::string& path);
int count_lines_starting(const std::string& text, const std::string& prefix);

// ---- The report file ------------------------------------------------------------------

struct report_frame {
  std::string library;
  std::string symbol;
};

struct report_block {
  std::vector<report_frame> frames;          // index 0 first
  std::string type;                          // ALLOCATOR, JNI_ALLOCATOR, ...
  std::map<std::string, uint64_t> counters;  // TOTAL_ALLOCATED -> value, ...
  bool has_symbol(const std::string& symbol) const;
  uint64_t held() const;  // TOTAL_ALLOCATED - TOTAL_FREED
};

struct report_snapshot {
  uint32_t max_pending = 0;
  uint32_t discarded = 0;
  std::vector<report_block> blocks;
  // Blocks of a type whose frame `index` is the symbol (any frame when index is -1).
  std::vector<const report_block*> find(const std::string& type, const std::string& symbol,
                                        int index = 0) const;
};

struct report {
  std::vector<std::string> headers;        // "Started log at ..." lines
  std::vector<report_snapshot> snapshots;  // complete snapshots (with END), in file order
};

report parse_report(const std::string& text);

}  // namespace quorbel_test

#endif  // QUORBEL_TESTS_CHILD_PROCESS_H
