// The html command: one self-contained page (inline style, script and data; nothing
// fetched) with a chart of live bytes over time for the total and the top stacks, a
// sortable table of stacks and a flame graph. The data sits in a JSON script element; the
// page's script (html_page.h) draws from it. Legend labels are worked out here, where the
// frames are at hand.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>

#include "commands.h"
#include "html_page.h"

namespace quorbel::report {

namespace {

constexpr size_t chart_stacks = 10;
constexpr size_t default_table_rows = 100;
constexpr double flame_min_fraction = 0.001;

struct RingHealth {
  uint32_t max_pending = 0;
  uint64_t discarded = 0;
};

RingHealth ring_health(const RunInfo& run) {
  RingHealth health;
  for (const SnapshotInfo& s : run.snapshots) {
    health.max_pending = std::max(health.max_pending, s.max_pending);
    health.discarded += s.discarded_events;
  }
  return health;
}

// The page's heading lines as [name, text] pairs, and the warning about dropped events.
void write_page_summary(const RunView& view, Json& json) {
  const RunInfo& run = view.run;
  RingHealth ring = ring_health(run);
  json.field("title", "quorbel-report: run " + std::to_string(run.number) + " of " +
                          std::to_string(view.run_count) + ", " + run.header.file);
  json.key("summary").begin_array();
  auto pair = [&](std::string_view name, const std::string& text) {
    json.begin_array().value(name).value(text).end_array();
  };
  pair("started", run.header.start_text + " (UTC), write period " +
                      std::to_string(run.header.write_period) + " s, stack depth " +
                      std::to_string(run.header.stack_depth));
  if (run.snapshots.empty())
    pair("snapshots", "none yet");
  else if (run.snapshots.size() == 1)
    pair("snapshots", "1, " + run.snapshots.front().time_text);
  else
    pair("snapshots", std::to_string(run.snapshots.size()) + ", " +
                          run.snapshots.front().time_text + " to " +
                          run.snapshots.back().time_text + " (" +
                          format_minutes(run.snapshots.back().minutes) + ")");
  pair("ring buffer", "highest MAX_PENDING " + std::to_string(ring.max_pending) + ", " +
                          std::to_string(ring.discarded) + " DISCARDED_EVENTS in total");
  if (!run.snapshots.empty()) {
    const auto& last = run.snapshots.back().totals;
    pair("live", format_bytes(stack_value(CallerType::allocator, last[0])) + " (ALLOCATOR), " +
                     format_bytes(stack_value(CallerType::jni_allocator, last[1])) +
                     " (JNI_ALLOCATOR)");
  }
  for (const std::string& note : run.notes) pair("note", note);
  json.end_array();
  json.key("warning");
  if (ring.discarded > 0)
    json.value(std::to_string(ring.discarded) +
               " events were dropped while the ring buffer was full: the totals are incomplete");
  else
    json.null();
}

// A charted stack's frames, innermost first, as its legend label may name them: by name
// (the symbol, or object and offset where the symbol is unknown) and by call site (the
// name with the offset into the symbol).
struct ChartStack {
  CallerType type = CallerType::allocator;
  std::vector<std::string> names, sites, texts;
  std::vector<bool> known;  // the frame has a symbol
};

std::string hex_text(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

ChartStack chart_stack(const RunView& view, uint32_t id) {
  ChartStack stack;
  stack.type = view.model.stack(id).type;
  for (const Frame& frame : view.model.frames(id)) {
    FrameView v = view.symbols.view(view.model, frame);
    std::string name = v.symbol != unknown_text ? v.symbol
                       : v.has_object
                           ? std::string(base_name(v.object)) + "+" + hex_text(v.object_offset)
                           : hex_text(v.address);
    stack.sites.push_back(v.symbol != unknown_text ? name + "+" + hex_text(frame.offset) : name);
    stack.names.push_back(std::move(name));
    stack.known.push_back(v.symbol != unknown_text);
    stack.texts.push_back(frame_text(v));
  }
  return stack;
}

size_t common_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

struct Label {
  std::string frame;  // the frame that tells the stack apart
  std::string path;   // the frames at which other stacks branch off, up to that one
};

// Where a stack parts from every other charted stack of its type: the first frame, from
// the innermost, that none of them shares with it. The legend names that frame rather than
// the innermost one, which stacks of one leak (one per call site or per caller) all share.
// Stacks equal by name are told apart by call site.
Label distinguishing_frame(const std::vector<ChartStack>& stacks, size_t i) {
  const ChartStack& s = stacks[i];
  bool by_site = false;
  for (size_t j = 0; j < stacks.size(); ++j)
    if (j != i && stacks[j].type == s.type && stacks[j].names == s.names) by_site = true;
  const auto& tokens = by_site ? s.sites : s.names;
  if (tokens.empty()) return {"(no frames)", "(no frames)"};
  // A stack that is all of another's innermost part is told by where it ends.
  bool ends = false;
  std::vector<size_t> branches{0};
  for (size_t j = 0; j < stacks.size(); ++j) {
    if (j == i || stacks[j].type != s.type) continue;
    size_t shared = common_prefix(tokens, by_site ? stacks[j].sites : stacks[j].names);
    ends = ends || shared == tokens.size();
    branches.push_back(std::min(shared, tokens.size() - 1));
  }
  std::sort(branches.begin(), branches.end());
  branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
  size_t at = branches.back();
  Label label;
  label.frame = tokens[at];
  // An address alone (a JIT-compiled Java frame, say) says little: name the nearest
  // inner frame that has a symbol beside it.
  size_t inner = at;
  while (!s.known[at] && inner > 0 && !s.known[inner - 1]) --inner;
  if (!s.known[at] && inner > 0) {
    const char* joint = inner < at ? " \u2190 \u2026 \u2190 " : " \u2190 ";
    label.frame = s.names[inner - 1] + joint + label.frame;
  }
  // Stacks that share a path up to where another branches off show the same frames there,
  // and differ at the first depth where they branch from each other: the path is unique.
  for (size_t k = 0; k < branches.size(); ++k) {
    if (k > 0)
      label.path += branches[k] == branches[k - 1] + 1 ? " \u2190 " : " \u2190 \u2026 \u2190 ";
    label.path += tokens[branches[k]];
  }
  if (ends) {
    label.frame += " (last frame)";
    label.path += " (last frame)";
  }
  return label;
}

// One label per charted stack, no two alike: the telling frame alone where that is unique,
// else the path of branching frames up to it.
std::vector<std::string> legend_labels(const std::vector<ChartStack>& stacks) {
  std::vector<Label> found;
  std::map<std::string, int> uses;
  for (size_t i = 0; i < stacks.size(); ++i) {
    found.push_back(distinguishing_frame(stacks, i));
    if (stacks[i].type != CallerType::allocator) {
      std::string type = " (" + std::string(caller_type_name(stacks[i].type)) + ")";
      found.back().frame += type;
      found.back().path += type;
    }
    ++uses[found.back().frame];
  }
  std::vector<std::string> labels;
  std::map<std::string, int> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    std::string label = uses[found[i].frame] > 1 ? found[i].path : found[i].frame;
    // Names that coincide across objects could still collide: the rank settles it.
    if (taken[label]++) label += " [#" + std::to_string(i + 1) + "]";
    labels.push_back(std::move(label));
  }
  return labels;
}

// Times, totals and the chart stacks' values per snapshot, with their legend labels.
void write_chart_data(const RunView& view, const Options& options, Json& json) {
  const RunInfo& run = view.run;
  json.key("times").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.time_text);
  json.end_array().key("minutes").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.minutes);
  json.end_array().key("totals").begin_object();
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    json.key(type == CallerType::allocator ? "allocator" : "jni").begin_array();
    for (const SnapshotInfo& s : run.snapshots)
      json.value(stack_value(type, s.totals[static_cast<size_t>(type)]));
    json.end_array();
  }
  json.end_object();
  std::vector<uint32_t> ids = html_chart_stacks(view.model, options);
  std::vector<ChartStack> stacks;
  for (uint32_t id : ids) stacks.push_back(chart_stack(view, id));
  std::vector<std::string> labels = legend_labels(stacks);
  json.key("series").begin_array();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto values = view.model.series(ids[i]);
    json.begin_object().field("rank", i + 1).field("label", labels[i]);
    json.field("type", caller_type_name(stacks[i].type)).key("frames").begin_array();
    for (const std::string& text : stacks[i].texts) json.value(text);
    json.end_array().key("values").begin_array();
    for (size_t k = 0; k < run.snapshots.size(); ++k) json.value(k < values.size() ? values[k] : 0);
    json.end_array().end_object();
  }
  json.end_array();
}

// The table's rows: allocating stacks by live bytes, cut to --top.
void write_table_data(const RunView& view, const Options& options, Json& json) {
  std::vector<StackStats> stacks;
  for (const StackStats& s : view.model.stack_stats()) {
    if (!is_allocating(s.type) || !type_wanted(options, s.type, true)) continue;
    if (options.min_bytes && s.value < *options.min_bytes) continue;
    stacks.push_back(s);
  }
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  stacks.resize(std::min(stacks.size(), options.top.value_or(default_table_rows)));
  json.key("stacks").begin_array();
  int rank = 0;
  for (const StackStats& s : stacks) {
    json.begin_object().field("rank", ++rank).field("type", caller_type_name(s.type));
    json.field("live", s.value).field("blocks", live_count(s.now)).field("growth", s.growth);
    json.field("rate", s.growth_per_minute).field("steady", s.steady_growth);
    json.key("frames").begin_array();
    for (const Frame& f : view.model.frames(s.id))
      json.value(frame_text(view.symbols.view(view.model, f)));
    json.end_array().end_object();
  }
  json.end_array();
}

}  // namespace

std::vector<uint32_t> html_chart_stacks(const Model& model, const Options& options) {
  std::vector<StackStats> stacks;
  for (const StackStats& s : model.stack_stats())
    if (is_allocating(s.type) && type_wanted(options, s.type, true) && s.value > 0)
      stacks.push_back(s);
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < stacks.size() && i < chart_stacks; ++i) ids.push_back(stacks[i].id);
  return ids;
}

void html_command(const RunView& view, const Options& options, std::ostream& out) {
  if (!options.json) out << html_page_head;
  Json json(out);
  json.begin_object();
  write_page_summary(view, json);
  write_chart_data(view, options, json);
  write_table_data(view, options, json);
  // The flame graph always takes in every stack; --top cuts the table only.
  Options flame_options = options;
  flame_options.top.reset();
  json.key("flame");
  write_flame_json(view, flame_options, flame_min_fraction, json);
  json.end_object();
  out << (options.json ? "\n" : html_page_tail);
}

}  // namespace quorbel::report
