// What the tool knows about one run after reading: every distinct stack of the run with a
// few running figures, and one small record per snapshot. Memory grows with the distinct
// stacks and the snapshot count, never with the file size: a stack's figures over time are
// folded into sums as each snapshot completes (least squares needs only five of them).
//
// Identity: within a run a stack is its caller type and its sequence of return addresses,
// as the agent keys its records. A stack missing from a snapshot holds nothing in it.
// Groups of stacks (see Grouping) are followed the same way, on the sums of their members'
// counters, as each snapshot completes: their growth and fit are their own, not their
// members' added up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "frames.h"
#include "reader.h"

namespace quorbel::report {

inline constexpr uint32_t none = UINT32_MAX;

struct Frame {
  uint32_t object = 0;  // index into Model::object_name
  uint32_t symbol = 0;  // index into Model::symbol_name
  uint32_t name = 0;    // the best name, the report's or the tool's (Model::symbol_name);
                        // `none` when nobody can name the frame
  uint64_t base = 0;
  uint64_t offset = 0;
  uint64_t address = 0;
};

struct SnapshotInfo {
  uint64_t line = 0;
  std::string time_text;
  std::optional<int64_t> time;
  double minutes = 0;  // since the run's first snapshot
  uint32_t max_pending = 0;
  uint32_t discarded_events = 0;
  std::array<Counters, caller_type_count> totals{};  // summed over the snapshot's blocks
  uint32_t blocks = 0;
  bool before_tracing = false;  // written before anything was traced (a trigger held it)
};

struct RunInfo {
  uint32_t number = 0;  // 1-based, over all inputs in order
  RunHeader header;
  uint32_t snapshot_count = 0;          // complete snapshots
  std::vector<SnapshotInfo> snapshots;  // held for the selected run only
  std::vector<std::string> notes;
};

// A value followed over the snapshots of a run: a stack's, or a group's (the sum of its
// member stacks' counters). Growth is counted per period; periods whose snapshot reports
// dropped events are counted apart, since a dropped free looks like growth.
struct Series {
  uint32_t first_seen = none;  // first and last snapshot (0-based) that listed it
  uint32_t last_seen = none;
  uint32_t grew = 0;              // periods over which its value rose
  uint32_t grew_with_drops = 0;   // of those, periods in which events were dropped
  int64_t growth_with_drops = 0;  // what it gained in them
  int64_t last_value = 0;
  Counters first;  // at the first snapshot taken in (Model::origin), when listed there
  Counters last;   // at last_seen
  long double sum_value = 0, sum_minutes_value = 0, sum_value_squared = 0;
  // Its lowest value so far and the last snapshot that had it, where its growth begins;
  // its highest, and the largest fall from a high since.
  int64_t low = 0, high = 0, fall = 0;
  uint32_t low_at = none;
};

struct StackRecord : Series {
  CallerType type = CallerType::allocator;
  Category category = Category::application;
  uint32_t first_frame = 0;
  uint32_t frame_count = 0;
  uint32_t group = 0;  // its group under ModelOptions::grouping
  // Where it meets the application (see application_path), as frame positions; `none`.
  uint32_t application_frame = none, api_frame = none, library_frame = none, entry_frame = none,
           native_frame = none;
};

// How stacks are put together into groups, so that one leak reached through several call
// sites or callers reads as one. `function` compares frames by object and name (the
// report's symbol, else the one the tool finds), without offsets, and frames that nobody
// can name by object and offset; `frames` compares only the innermost `frame_limit`
// frames so. `application` puts together the stacks that reach the application through one
// path: the application's method (the innermost Java frame outside the JDK, or the method
// that called the library whose that frame is) and the native object entered below, whatever the
// tier, the depth, the frames above it and the functions further in; stacks that do not reach the
// application group by function. Stacks of different caller types never share a group.
struct Grouping {
  enum Kind : uint8_t { stack, function, frames, application } kind = stack;
  uint32_t frame_limit = 0;
  bool operator==(const Grouping&) const = default;
};
// "stack", "function", "application" or "frames:N" (N from 1).
std::optional<Grouping> parse_grouping(std::string_view text);
std::string grouping_name(const Grouping& grouping);

// Live bytes of an allocating stack, the unmatched count of the others.
int64_t stack_value(CallerType type, const Counters& counters);
inline int64_t live_count(const Counters& c) {
  return static_cast<int64_t>(c.allocations - c.frees);
}

class Model;

// Names the frames that a report left unnamed (`*Unknown*` with an object), so that the
// model groups them by function. Called while the input is read.
class FrameNamer {
 public:
  virtual ~FrameNamer() = default;
  // A run is taken in: the model numbers its objects anew.
  virtual void begin_run(std::optional<int64_t> run_start) = 0;
  // The (mangled) name of the function holding the frame's address, or empty.
  virtual std::string function_name(const Model& model, const Frame& frame) = 0;
};

struct ModelOptions {
  uint32_t run = 0;                    // 1-based; 0 selects the last run
  std::vector<uint32_t> captures;      // 0-based snapshots whose counters each stack keeps;
                                       // `none` stands for the last one
  std::vector<uint32_t> series;        // stacks whose value is kept for every snapshot
  uint32_t snapshot_limit = none;      // snapshots of the selected run to take in
  Grouping grouping;                   // groups whose figures are followed beside the stacks'
  FrameNamer* namer = nullptr;         // names frames that the report left unnamed
  std::vector<uint32_t> group_series;  // groups whose value is kept for every snapshot (with
                                       // Grouping::stack, give the stacks in `series`)
  bool every_group_series = false;     // keep every group's, whatever group_series says
  uint32_t first_snapshot = 0;         // of the selected run, the first in the figures; the
                                       // ones before it only count
};

struct StackStats {
  uint32_t id = 0;
  CallerType type = CallerType::allocator;
  Category category = Category::application;
  Counters now, first;
  int64_t value = 0, first_value = 0;  // live bytes (or unmatched count) now, at snapshot 1
  int64_t growth = 0;
  double growth_per_minute = 0;  // NaN when the snapshots span no time
  // Growth over the window in which it grows: from its last low to the last snapshot.
  uint32_t growth_from = none;  // the snapshot (0-based) of that low; none: no growth
  int64_t window_growth = 0;
  double window_rate = 0;        // bytes (or counts) per minute over it; NaN when it spans no time
  int64_t fall = 0;              // the largest fall from a high, over the run
  double slope_per_minute = 0;   // least squares over all snapshots
  double fit = 0;                // r squared of that line
  double grew_fraction = 0;      // periods with growth, of all periods
  double steady_growth = 0;      // slope * fit * grew_fraction, for ranking leaks
  uint32_t periods = 0;          // of the run so far
  uint32_t grew = 0;             // periods with growth
  uint32_t grew_with_drops = 0;  // of those, periods that dropped events
  int64_t growth_with_drops = 0;
  uint32_t stacks = 1;  // member stacks, for a group
};

class Model : public ReportSink {
 public:
  explicit Model(ModelOptions options = {});

  void run_begins(const RunHeader& header) override;
  void snapshot_begins(const SnapshotHeader& header) override;
  void block(const Block& block) override;
  void snapshot_ends(uint64_t end_line) override;
  void snapshot_incomplete(const std::string& note) override;
  void note(const std::string& text) override;

  const std::vector<RunInfo>& runs() const { return runs_; }
  // The chosen run, or null when the inputs hold no such run.
  const RunInfo* selected() const;
  const std::vector<std::string>& notes() const { return notes_; }
  size_t stack_count() const { return stacks_.size(); }
  const StackRecord& stack(uint32_t id) const { return stacks_[id]; }
  std::span<const Frame> frames(uint32_t id) const;
  const std::string& object_name(uint32_t index) const { return objects_.names[index]; }
  const std::string& symbol_name(uint32_t index) const { return symbols_.names[index]; }
  // Counters of a stack at options.captures[k]; nullopt when that snapshot did not list it.
  std::optional<Counters> captured(uint32_t id, size_t k) const;
  // Values of a series stack per snapshot (empty for others), and its live blocks.
  std::span<const int64_t> series(uint32_t id) const;
  std::span<const int64_t> series_blocks(uint32_t id) const;
  // The first snapshot (0-based) of the figures: ModelOptions::first_snapshot, or the last
  // snapshot written before anything was traced, whose values are all zero.
  uint32_t origin() const { return origin_; }
  // Figures of every stack that some complete snapshot listed.
  std::vector<StackStats> stack_stats() const;
  StackStats stats(uint32_t id) const;

  // Groups under options.grouping; with Grouping::stack each stack is its own group, of
  // the same number. A group's first member stands for it (its type, its frames).
  const Grouping& grouping() const { return options_.grouping; }
  size_t group_count() const;
  uint32_t group_of(uint32_t stack) const { return stacks_[stack].group; }
  uint32_t group_representative(uint32_t group) const;
  // The group puts its stacks together by their path into the application.
  bool by_application(uint32_t group) const;
  // What a stack's group shares, as text that another process's report gives alike.
  std::string portable_group_key(uint32_t stack) const;
  // Figures of every group that some complete snapshot listed, and of one group.
  std::vector<StackStats> group_stats() const;
  StackStats group_stats(uint32_t group) const;
  // Member stacks of every group, listed ones only: members[group] (empty for unlisted).
  std::vector<std::vector<uint32_t>> group_members() const;
  // Values of a series group per snapshot (empty for others), and its live blocks.
  std::span<const int64_t> group_series(uint32_t group) const;
  std::span<const int64_t> group_series_blocks(uint32_t group) const;

 private:
  struct Interned {
    std::unordered_map<std::string, uint32_t> index;
    std::vector<std::string> names;
    uint32_t add(std::string_view name);
  };
  bool active() const { return active_ && taking_; }
  struct GroupRecord : Series {
    CallerType type = CallerType::allocator;
    uint32_t representative = 0;
    bool by_application = false;
  };
  // What finding a block's stack and holding its counters touch, apart from the figures:
  // a report of many stacks reads one small record per block, not a large one.
  struct StackKey {
    uint32_t first_frame = 0, frame_count = 0, group = 0;
    uint32_t pending_epoch = none;  // merges a stack listed twice in one snapshot
    uint32_t pending_slot = 0;
    CallerType type = CallerType::allocator;
  };
  bool is_stack(uint32_t id, const Block& block) const;
  uint32_t find(const Block& block);
  uint32_t find_or_add(const Block& block);
  void name_frames(StackRecord& record);
  std::string group_key(uint32_t stack, bool portable, bool& by_application) const;
  uint32_t find_or_add_group(uint32_t stack);
  void grow_stack_table();
  void commit(uint32_t id, const Counters& counters, uint32_t snapshot, double minutes);
  void commit_series(Series& s, CallerType type, const Counters& counters, uint32_t snapshot,
                     double minutes) const;
  StackStats series_stats(const Series& s, CallerType type, uint32_t id) const;
  void keep_value(int32_t slot, CallerType type, const Counters& counters, uint32_t snapshot);
  void reset_stacks();

  ModelOptions options_;
  std::vector<RunInfo> runs_;
  std::vector<std::string> notes_;
  bool active_ = false;  // the current run is the selected one (so far)
  bool taking_ = true;   // below the snapshot limit
  bool in_snapshot_ = false;
  SnapshotInfo current_;
  std::vector<std::pair<uint32_t, Counters>> pending_;
  uint32_t epoch_ = 0;

  Interned objects_, symbols_;
  std::vector<StackRecord> stacks_;
  std::vector<Frame> frames_;
  std::vector<uint64_t> addresses_;  // frames_' addresses again, densely, for lookups
  std::vector<uint32_t> successor_;  // per stack, the stack of the block read after it
  uint32_t previous_ = none;         // the stack of the block read last
  std::vector<StackKey> keys_;
  // Open addressing: the hash's upper half, then stack id + 1; 0 for empty. The hash in the
  // slot spares reading the stack of every other slot probed.
  std::vector<uint64_t> table_;
  std::vector<uint64_t> hashes_;
  std::vector<std::string> demangled_;  // per symbol, filled as frames are classified
  std::vector<uint8_t> demangled_done_;
  std::vector<GroupRecord> groups_;  // empty with Grouping::stack
  std::unordered_map<std::string, uint32_t> group_index_;
  std::vector<Counters> group_pending_;  // a group's counters in the snapshot being read
  std::vector<uint32_t> group_epoch_;    // the snapshot they belong to
  std::vector<uint32_t> pending_groups_;
  std::vector<int32_t> group_series_slot_;
  long double sum_minutes_ = 0, sum_minutes_squared_ = 0;
  std::vector<Counters> captured_;
  std::vector<uint8_t> captured_present_;
  std::vector<int32_t> series_slot_;
  std::vector<std::vector<int64_t>> series_;
  std::vector<std::vector<int64_t>> series_blocks_;
  uint32_t origin_ = 0;
  bool traced_ = false;      // a snapshot at or after first_snapshot listed a block
  bool listed_any_ = false;  // a snapshot of the run listed a block
};

}  // namespace quorbel::report
