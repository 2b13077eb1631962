// The html command: one self-contained page (inline style, script and data; nothing
// fetched) with the live bytes per category, a chart of live bytes over the clock for the
// totals and the top groups of stacks (marking where tracing began when a trigger held it
// back), a sortable table of groups, each with its growth figure and verdict as leaks
// gives them and its largest member stacks, and a flame graph. Groups are those of
// --group-by (by application path unless asked otherwise), so that one leak reached
// through several call sites or callers is one line. The data sits in a JSON script
// element; the page's script (html_page.h) draws from it. Legend labels are worked out
// beside it (html_legend.h), where the frames are at hand.
#include <algorithm>
#include <cmath>

#include "commands.h"
#include "html_legend.h"
#include "html_page.h"

namespace quorbel::report {

namespace {

constexpr size_t chart_groups = 10;
constexpr size_t default_table_rows = 100;
constexpr double flame_min_fraction = 0.001;

// The page's heading lines as [name, text] pairs, and the warning about dropped events:
// both say how many events the snapshots used dropped, before anything else.
void write_page_summary(const RunView& view, const Drops& drops, Json& json) {
  const RunInfo& run = view.run;
  uint32_t max_pending = 0;
  for (const SnapshotInfo& s : run.snapshots) max_pending = std::max(max_pending, s.max_pending);
  json.field("title", "quorbel-report: run " + std::to_string(run.number) + " of " +
                          std::to_string(view.run_count) + ", " + run.header.file);
  json.key("summary").begin_array();
  auto pair = [&](std::string_view name, const std::string& text) {
    json.begin_array().value(name).value(text).end_array();
  };
  pair("started", run.header.start_text + " (UTC), write period " +
                      std::to_string(run.header.write_period) + " s, stack depth " +
                      std::to_string(run.header.stack_depth));
  if (auto frees = frees_before_attach(view)) pair("started late", late_start_text(*frees));
  if (run.snapshots.empty())
    pair("snapshots", "none yet");
  else if (run.snapshots.size() == 1)
    pair("snapshots", "1, " + run.snapshots.front().time_text);
  else
    pair("snapshots", std::to_string(run.snapshots.size()) + ", " +
                          run.snapshots.front().time_text + " to " +
                          run.snapshots.back().time_text + " (" +
                          format_minutes(run.snapshots.back().minutes) + ")");
  if (!run.snapshots.empty()) {
    pair("dropped events", drops_text(drops, run.snapshots.size()));
    pair("ring buffer", "highest MAX_PENDING " + std::to_string(max_pending));
    const auto& last = run.snapshots.back().totals;
    pair("live", format_bytes(stack_value(CallerType::allocator, last[0])) + " (ALLOCATOR), " +
                     format_bytes(stack_value(CallerType::jni_allocator, last[1])) +
                     " (JNI_ALLOCATOR)");
  }
  pair("grouped by", grouping_name(view.model.grouping()) +
                         (is_group_view(view) ? " (--group-by stack shows each stack apart)"
                                              : " (each stack apart)"));
  std::string tracing = tracing_text(run);
  if (!tracing.empty()) pair("tracing began", tracing);
  for (const std::string& note : run.notes) pair("note", note);
  json.end_array();
  json.key("warning");
  if (drops.events > 0)
    json.value(std::to_string(drops.events) +
               " events were dropped while the ring buffer was full: the totals are incomplete, "
               "and a dropped free leaves its block live");
  else
    json.null();
}

std::vector<std::string> stack_texts(const RunView& view, uint32_t stack) {
  std::vector<std::string> texts;
  for (const Frame& f : view.model.frames(stack))
    texts.push_back(frame_text(view.symbols.view(view.model, f)));
  return texts;
}

void write_frame_texts(const std::vector<std::string>& texts, Json& json) {
  json.key("frames").begin_array();
  for (const std::string& text : texts) json.value(text);
  json.end_array();
}

// A group's member stacks, largest first: the first few with their figures and frames,
// then how many more there are and what they hold. A group of one lists none.
void write_members(const RunView& view, const std::vector<uint32_t>& members, Json& json) {
  std::vector<StackStats> stats;
  if (members.size() > 1)
    for (uint32_t id : members) stats.push_back(view.model.stats(id));
  std::stable_sort(stats.begin(), stats.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  json.key("members").begin_array();
  int64_t more_live = 0;
  for (size_t i = 0; i < stats.size(); ++i) {
    if (i >= members_shown) {
      more_live += stats[i].value;
      continue;
    }
    json.begin_object().field("live", stats[i].value).field("blocks", live_count(stats[i].now));
    json.field("growth", stats[i].growth);
    write_frame_texts(stack_texts(view, stats[i].id), json);
    json.end_object();
  }
  json.end_array();
  json.field("more_stacks",
             static_cast<uint64_t>(stats.size() - std::min(stats.size(), members_shown)));
  json.field("more_live", more_live);
}

// Live bytes and growth per category, as summary opens with them.
void write_categories(const RunView& view, Json& json) {
  json.field("categories_since_snapshot", view.model.origin() + 1);
  json.key("categories").begin_array();
  auto categories = category_totals(view);
  for (int c = 0; c < category_count; ++c) {
    const CategoryTotals& totals = categories[static_cast<size_t>(c)];
    if (!totals.seen) continue;
    auto category = static_cast<Category>(c);
    json.begin_object().field("key", category_key(category)).field("name", category_name(category));
    json.field("live", totals.live).field("growth", totals.growth);
    json.field("rate", totals.per_minute).end_object();
  }
  json.end_array();
}

// Times (as written, and in seconds since the epoch, UTC, for the clock axis; null where
// a time could not be read), totals and the charted groups' values per snapshot, with
// their legend labels; and the snapshot after which tracing began, for its mark.
void write_chart_data(const RunView& view, const Options& options,
                      const std::vector<std::vector<uint32_t>>& members, Json& json) {
  const RunInfo& run = view.run;
  json.key("times").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.time_text);
  json.end_array().key("epochs").begin_array();
  for (const SnapshotInfo& s : run.snapshots) {
    if (s.time)
      json.value(*s.time);
    else
      json.null();
  }
  json.end_array().key("minutes").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.minutes);
  json.end_array();
  write_tracing_json(view, json);
  json.key("totals").begin_object();
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    json.key(type == CallerType::allocator ? "allocator" : "jni").begin_array();
    for (const SnapshotInfo& s : run.snapshots)
      json.value(stack_value(type, s.totals[static_cast<size_t>(type)]));
    json.end_array();
  }
  json.end_object();
  std::vector<uint32_t> ids = html_chart_groups(view.model, options);
  std::vector<ChartFrames> lines;
  for (uint32_t id : ids) lines.push_back(chart_frames(view, id, members[id]));
  std::vector<std::string> labels = legend_labels(lines);
  json.key("series").begin_array();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto values = view.model.group_series(ids[i]);
    json.begin_object().field("rank", i + 1).field("label", labels[i]);
    json.field("type", caller_type_name(lines[i].type));
    json.field("stacks", static_cast<uint64_t>(members[ids[i]].size()));
    write_frame_texts(group_heading(view, ids[i], members[ids[i]]), json);
    write_members(view, members[ids[i]], json);
    json.key("values").begin_array();
    for (size_t k = 0; k < run.snapshots.size(); ++k) json.value(k < values.size() ? values[k] : 0);
    json.end_array().end_object();
  }
  json.end_array();
}

// The table's rows: allocating groups by live bytes, cut to --top.
void write_table_data(const RunView& view, const Options& options,
                      const std::vector<std::vector<uint32_t>>& members, Json& json) {
  std::vector<StackStats> groups;
  for (const StackStats& s : view.model.group_stats()) {
    if (!is_allocating(s.type) || !type_wanted(options, s.type, true)) continue;
    if (options.min_bytes && s.value < *options.min_bytes) continue;
    groups.push_back(s);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  groups.resize(std::min(groups.size(), options.top.value_or(default_table_rows)));
  int64_t run_live = run_live_bytes(view.run);
  json.key("stacks").begin_array();
  int rank = 0;
  for (const StackStats& s : groups) {
    json.begin_object().field("rank", ++rank).field("type", caller_type_name(s.type));
    json.field("live", s.value).field("blocks", live_count(s.now)).field("growth", s.growth);
    json.field("rate", s.growth_per_minute).field("category", category_key(s.category));
    json.field("category_name", category_name(s.category));
    // The growth figure and verdict of leaks: the rate over the window in which the group
    // grows, and since when.
    json.field("verdict", leak_label(s, run_live));
    json.field("growing", growth_figure_text(view.run, s));
    json.field("growing_rate", s.growth_from == none ? std::nan("") : s.window_rate);
    json.key("growing_since_snapshot");
    if (s.growth_from == none)
      json.null();
    else
      json.value(s.growth_from + 1);
    // As leaks says: growth in a period that dropped events may be a dropped free.
    json.field("grew_with_drops", s.grew_with_drops);
    json.field("stacks", static_cast<uint64_t>(members[s.id].size()));
    write_frame_texts(group_heading(view, s.id, members[s.id]), json);
    write_members(view, members[s.id], json);
    json.end_object();
  }
  json.end_array();
}

}  // namespace

std::vector<uint32_t> html_chart_groups(const Model& model, const Options& options) {
  std::vector<StackStats> groups;
  for (const StackStats& s : model.group_stats())
    if (is_allocating(s.type) && type_wanted(options, s.type, true) && s.value > 0)
      groups.push_back(s);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < groups.size() && i < chart_groups; ++i) ids.push_back(groups[i].id);
  return ids;
}

void html_command(const RunView& view, const Options& options, std::ostream& out) {
  if (!options.json) out << html_page_head;
  Json json(out);
  json.begin_object();
  Drops drops = dropped_events(view.run, 0, none);
  write_drops_json(drops, json);
  json.field("group_by", grouping_name(view.model.grouping()));
  write_page_summary(view, drops, json);
  write_categories(view, json);
  std::vector<std::vector<uint32_t>> members = view.model.group_members();
  write_chart_data(view, options, members, json);
  write_table_data(view, options, members, json);
  // The flame graph always takes in every stack; --top cuts the table only.
  Options flame_options = options;
  flame_options.top.reset();
  json.key("flame");
  write_flame_json(view, flame_options, flame_min_fraction, json);
  json.end_object();
  out << (options.json ? "\n" : html_page_tail);
}

}  // namespace quorbel::report
