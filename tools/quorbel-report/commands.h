// The tool's commands over a read model, and the helpers they share: option values,
// filters, text formatting of sizes and frames, and the JSON form of a stack.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json.h"
#include "model.h"
#include "symbols.h"

namespace quorbel::report {

struct Options {
  std::string command = "summary";
  std::vector<std::string> files;
  uint32_t run = 0;               // 1-based; 0 for the last
  std::optional<size_t> top;      // stacks to show
  std::vector<CallerType> types;  // empty: the command's own choice
  std::optional<int64_t> min_bytes;
  bool json = false;
  std::optional<int64_t> from, to;  // diff: snapshot numbers, negative from the end
  bool weight_allocated = false;    // flame: allocated bytes instead of live bytes
  std::string output;               // html: output file, empty for standard output
  bool debug_info = true;
};

// A read run with what the commands need to print it.
struct RunView {
  const Model& model;
  const RunInfo& run;
  size_t run_count;
  Symbolizer& symbols;
};

// Usage problems found while running a command (no such snapshot, say).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void summary_command(const RunView& view, const Options& options, std::ostream& out);
void leaks_command(const RunView& view, const Options& options, std::ostream& out);
// Between two snapshots of one run; the model captured them (snapshot indices a and b).
void diff_command(const RunView& view, uint32_t a, uint32_t b, const Options& options,
                  std::ostream& out);
// Between the last snapshots of two inputs.
void diff_files_command(const RunView& a, const RunView& b, const Options& options,
                        std::ostream& out);
void flame_command(const RunView& view, const Options& options, std::ostream& out);
// Stacks for the chart: the HTML report reads the input twice, the second time keeping
// these stacks' values per snapshot.
std::vector<uint32_t> html_chart_stacks(const Model& model, const Options& options);
void html_command(const RunView& view, const Options& options, std::ostream& out);

// Shared helpers.
bool type_wanted(const Options& options, CallerType type, bool allocating_only);
std::string format_bytes(int64_t bytes);         // "512 B", "1.5 KiB", "-3.0 MiB"
std::string format_signed_bytes(int64_t bytes);  // with a '+' for growth
std::string format_count(int64_t count, std::string_view one, std::string_view many);
std::string format_minutes(double minutes);
std::string snapshot_label(const RunInfo& run, uint32_t index);  // "snapshot 3 (time)"
void print_frames(const RunView& view, uint32_t stack, std::ostream& out);
void write_frames_json(const RunView& view, uint32_t stack, Json& json);
void write_run_json(const RunView& view, Json& json);
// Folded frame names, outermost first, for flame graphs.
std::vector<std::string> flame_names(const RunView& view, uint32_t stack);

}  // namespace quorbel::report

namespace quorbel::report {
// The flame graph as a tree {"name","value","children"}; nodes lighter than
// `min_fraction` of the whole are left out (their weight stays in their parent).
void write_flame_json(const RunView& view, const Options& options, double min_fraction, Json& json);
}  // namespace quorbel::report
