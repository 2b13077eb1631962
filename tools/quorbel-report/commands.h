// The tool's commands over a read model, and the helpers they share: option values,
// filters, text formatting of sizes and frames, and the JSON form of a stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "model.h"
#include "symbols.h"

namespace quorbel::report {

struct Options {
  std::string command = "summary";
  std::vector<std::string> files;
  uint32_t run = 0;               // 1-based; 0 for the last (resolved before reading)
  std::optional<size_t> top;      // stacks to show
  std::vector<CallerType> types;  // empty: the command's own choice
  std::optional<int64_t> min_bytes;
  bool json = false;
  std::optional<int64_t> from, to;  // diff, pprof: snapshot numbers, negative from the end
  std::optional<int64_t> snapshot;  // pprof: the one snapshot, negative from the end
  bool weight_allocated = false;    // flame: allocated bytes instead of live bytes
  std::string output;  // html: output file, empty for standard output; pprof: empty for the default
  bool debug_info = true;
  std::optional<Grouping> group_by;  // unset: the command's own default
};

// --group-by, or the command's default: summary, leaks and html put one leak on one line
// (by function); diff and flame keep the exact stacks.
Grouping command_grouping(const Options& options);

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
// Folded lines on `out`; a warning about dropped events on `err`.
void flame_command(const RunView& view, const Options& options, std::ostream& out,
                   std::ostream& err);
// The snapshots a pprof export shows (0-based): one, or the change from one to another. The
// model captured them in that order (options.captures).
struct PprofSnapshots {
  std::optional<uint32_t> from;
  uint32_t to = 0;
};
// Writes the gzip-compressed profile to options.output ("-": `out`) and says on `out`
// where; a warning about dropped events on `err`.
void pprof_command(const RunView& view, const PprofSnapshots& snapshots, const Options& options,
                   std::ostream& out, std::ostream& err);
// Where the profile goes without -o: "dir/app.pb.gz" for "dir/app.log".
std::string pprof_default_output(const std::string& report);
// Groups for the chart: the HTML report reads the input twice, the second time keeping
// these groups' values per snapshot (ModelOptions::group_series, or ::series when each
// stack is its own group).
std::vector<uint32_t> html_chart_groups(const Model& model, const Options& options);
void html_command(const RunView& view, const Options& options, std::ostream& out);

// Events dropped (DISCARDED_EVENTS) in some snapshots of a run.
struct Drops {
  uint64_t events = 0;
  std::vector<uint32_t> snapshots;  // 0-based, those that dropped any
};
// Over snapshots first..last (0-based, inclusive); nothing when first > last.
Drops dropped_events(const RunInfo& run, uint32_t first, uint32_t last);
// "none", or "7 DISCARDED_EVENTS in 1 of 3 snapshots (snapshot 2)".
std::string drops_text(const Drops& drops, size_t snapshots);
// A run the agent began in a process that was running already (`quorbel attach`): its
// reports carry one UNMATCHED_FREER record whose only frame is this marker, counting the
// frees of blocks allocated before the attach. Their count at the run's last snapshot, or
// nullopt for a run that began with its process.
inline constexpr std::string_view attach_marker = "frees_of_blocks_allocated_before_the_attach";
std::optional<int64_t> frees_before_attach(const RunView& view);
// What a late start means for the reader, in one line (without the leading label).
std::string late_start_text(int64_t frees);

// "dropped_events" and "snapshots_with_dropped_events" (1-based) fields.
void write_drops_json(const Drops& drops, Json& json);

// Groups as the commands print them: a group of one stack shows that stack's frames; a
// larger group shows the frames its members share (by name, without offsets), then its
// members. A group by application path is headed by that path,
// "App.archive (App.java:21) -> java.util.zip.Deflater.<init> -> deflateInit2_ (libz.so.1)":
// the application's frame, the JDK method it calls (its class where members call several)
// and the function that allocates (the object where the path enters native code, where
// members allocate from several). `members` are the group's listed member stacks.
inline constexpr size_t members_shown = 5;
bool is_group_view(const RunView& view);
std::string application_heading(const RunView& view, std::span<const uint32_t> members);
std::vector<std::string> group_heading(const RunView& view, uint32_t group,
                                       std::span<const uint32_t> members);
void print_group_frames(const RunView& view, uint32_t group, std::span<const uint32_t> members,
                        std::ostream& out);
// The JSON of a group: its heading and shared frames ("heading", "group_frames") in a
// grouped view, its frames otherwise.
void write_group_frames_json(const RunView& view, uint32_t group, std::span<const uint32_t> members,
                             Json& json);
// The frames a group's members share, from the stack that stands for it (all of them, or
// the innermost N under frames:N); a shared frame as text, "name (object)". frames_cut:
// frames:N compared all N, so more frames may follow ("...").
std::span<const Frame> shared_frames(const RunView& view, uint32_t stack);
std::string shared_frame_text(const FrameView& frame);
bool frames_cut(const RunView& view, uint32_t stack);

// Shared helpers.
bool type_wanted(const Options& options, CallerType type, bool allocating_only);
std::string format_bytes(int64_t bytes);         // "512 B", "1.5 KiB", "-3.0 MiB"
std::string format_signed_bytes(int64_t bytes);  // with a '+' for growth
std::string format_count(int64_t count, std::string_view one, std::string_view many);
std::string format_minutes(double minutes);
std::string snapshot_label(const RunInfo& run, uint32_t index);  // "snapshot 3 (time)"
// "09:01:00 UTC (snapshot 2)": where growth began, by the clock.
std::string since_text(const RunInfo& run, uint32_t index);
// Snapshots written before anything was traced (a trigger file held tracing back): a line
// that says so, or nothing; and "snapshots_before_tracing" in JSON.
uint32_t snapshots_before_tracing(const RunInfo& run);
// "after snapshot 4 (time): snapshots 1 to 4 hold nothing traced (...)"; empty for none.
std::string tracing_text(const RunInfo& run);
void print_tracing_line(const RunView& view, std::ostream& out);
void write_tracing_json(const RunView& view, Json& json);
// Minutes from the first snapshot in the figures (Model::origin) to the last; 0 for none.
double figures_span(const RunView& view);
// Live bytes and growth of the allocating groups per category, growth from the first
// snapshot in the figures: what summary opens with, and the page shows.
struct CategoryTotals {
  int64_t live = 0, growth = 0;
  double per_minute = 0;  // NaN when the figures span no time
  bool seen = false;      // some group of it holds or gained bytes
};
std::array<CategoryTotals, category_count> category_totals(const RunView& view);

// The leaks verdict on one allocating group: "steady", "weak", "uncertain" or "weak,
// uncertain", judged beside the run's live bytes (run_live_bytes); empty for a group that
// is no candidate (it did not grow, it is the agent's own, or the run has too few
// snapshots for a verdict).
std::string leak_label(const StackStats& group, int64_t run_live);
int64_t run_live_bytes(const RunInfo& run);  // at the last snapshot, every allocating type
// The one growth figure of a group that grows, as leaks gives it: "+428.9 KiB/min since
// 09:01:00 UTC (snapshot 1)", the bytes where the window spans no time; empty when the
// group does not grow.
std::string growth_figure_text(const RunInfo& run, const StackStats& group);

// "series": a group's live bytes and blocks at each snapshot, with its time, where the
// model kept them (ModelOptions::every_group_series).
void write_group_series_json(const RunView& view, uint32_t group, Json& json);
void print_frames(const RunView& view, uint32_t stack, std::ostream& out, int indent = 8);
void write_frames_json(const RunView& view, uint32_t stack, Json& json);
// The run's file, number, header and notes, and "started_late": the frees of blocks from
// before the attach and what a late start means, or null.
void write_run_json(const RunView& view, Json& json);
// Folded frame names, outermost first, for flame graphs, under `grouping`: by function a
// frame without a symbol is named by its object alone; frames:N keeps the innermost N.
std::vector<std::string> flame_names(const RunView& view, uint32_t stack,
                                     const Grouping& grouping = {});

}  // namespace quorbel::report

namespace quorbel::report {
// The flame graph as a tree {"name","value","children"}; nodes lighter than
// `min_fraction` of the whole are left out (their weight stays in their parent).
void write_flame_json(const RunView& view, const Options& options, double min_fraction, Json& json);
}  // namespace quorbel::report
