// The summary command: the run's settings and time span, ring health, live totals, and the
// top stacks by live bytes (plain and JNI apart), then the unmatched frees and reallocs.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace quorbel::report {

namespace {

constexpr size_t default_top = 10;
constexpr std::initializer_list<CallerType> unmatched_types = {
    CallerType::unmatched_freer, CallerType::unmatched_reallocer, CallerType::unmatched_jni_freer,
    CallerType::unmatched_jni_reallocer};

struct Totals {
  int64_t bytes = 0, blocks = 0;
};

Totals live_totals(const SnapshotInfo& snapshot, CallerType type) {
  const Counters& c = snapshot.totals[static_cast<size_t>(type)];
  return {stack_value(type, c), live_count(c)};
}

// Stacks of `types`, biggest first, filtered and cut to --top.
std::vector<StackStats> ranked(const std::vector<StackStats>& all, const Options& options,
                               std::initializer_list<CallerType> types) {
  std::vector<StackStats> out;
  for (const StackStats& s : all) {
    if (std::find(types.begin(), types.end(), s.type) == types.end()) continue;
    if (!type_wanted(options, s.type, false)) continue;
    if (is_allocating(s.type) && options.min_bytes && s.value < *options.min_bytes) continue;
    out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  out.resize(std::min(out.size(), options.top.value_or(default_top)));
  return out;
}

std::string rate_text(double per_minute) {
  if (std::isnan(per_minute)) return "";
  return " (" + format_signed_bytes(std::llround(per_minute)) + "/min)";
}

void print_section(const RunView& view, const std::vector<StackStats>& stacks,
                   const std::string& title, std::ostream& out) {
  out << "\n" << title << "\n";
  if (stacks.empty()) out << "  (none)\n";
  int rank = 0;
  for (const StackStats& s : stacks) {
    char number[16];
    std::snprintf(number, sizeof number, "%4d. ", ++rank);
    out << number;
    if (is_allocating(s.type)) {
      out << format_bytes(s.value) << " live in "
          << format_count(live_count(s.now), "block", "blocks") << ", "
          << format_signed_bytes(s.growth) << " since snapshot 1" << rate_text(s.growth_per_minute)
          << "\n";
    } else {
      bool frees =
          s.type == CallerType::unmatched_freer || s.type == CallerType::unmatched_jni_freer;
      out << format_count(s.value, frees ? "unmatched free" : "unmatched realloc",
                          frees ? "unmatched frees" : "unmatched reallocs")
          << " (" << (s.growth > 0 ? "+" : "") << s.growth << " since snapshot 1)   ["
          << caller_type_name(s.type) << "]\n";
    }
    print_frames(view, s.id, out);
  }
}

void write_stacks_json(const RunView& view, const std::vector<StackStats>& stacks,
                       std::string_view name, Json& json) {
  json.key(name).begin_array();
  int rank = 0;
  for (const StackStats& s : stacks) {
    json.begin_object();
    json.field("rank", ++rank).field("type", caller_type_name(s.type));
    if (is_allocating(s.type)) {
      json.field("live_bytes", s.value).field("live_blocks", live_count(s.now));
      json.field("allocated_bytes", s.now.allocated).field("allocations", s.now.allocations);
      json.field("freed_bytes", s.now.freed).field("frees", s.now.frees);
      json.field("growth_bytes", s.growth).field("growth_bytes_per_minute", s.growth_per_minute);
    } else {
      json.field("count", s.value).field("growth", s.growth);
    }
    json.field("first_listed_snapshot", view.model.stack(s.id).first_seen + 1);
    write_frames_json(view, s.id, json);
    json.end_object();
  }
  json.end_array();
}

struct Sections {
  std::vector<StackStats> plain, jni, unmatched;
  uint32_t max_pending = 0;
  uint64_t discarded = 0;
  double span = 0;
};

void write_summary_json(const RunView& view, const Sections& sections, Json& json) {
  const auto& snapshots = view.run.snapshots;
  json.begin_object().field("command", "summary");
  write_run_json(view, json);
  json.field("span_minutes", sections.span);
  json.key("ring").begin_object();
  json.field("max_pending", sections.max_pending).field("discarded_events", sections.discarded);
  json.field("complete", sections.discarded == 0).end_object();
  json.key("live").begin_object();
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    json.key(type == CallerType::allocator ? "allocator" : "jni_allocator").begin_object();
    Totals now = snapshots.empty() ? Totals{} : live_totals(snapshots.back(), type);
    Totals first = snapshots.empty() ? Totals{} : live_totals(snapshots.front(), type);
    json.field("bytes", now.bytes).field("blocks", now.blocks);
    json.field("first_bytes", first.bytes).field("first_blocks", first.blocks).end_object();
  }
  json.end_object();
  write_stacks_json(view, sections.plain, "allocator_stacks", json);
  write_stacks_json(view, sections.jni, "jni_allocator_stacks", json);
  write_stacks_json(view, sections.unmatched, "unmatched_stacks", json);
  json.end_object();
}

void print_summary(const RunView& view, const Sections& sections, const Options& options,
                   std::ostream& out) {
  const RunInfo& run = view.run;
  const auto& snapshots = run.snapshots;
  out << "Run " << run.number << " of " << view.run_count << ", " << run.header.file << " line "
      << run.header.line << "\n";
  out << "  started         " << run.header.start_text << " (UTC), write period "
      << run.header.write_period << " s, stack depth " << run.header.stack_depth << "\n";
  if (snapshots.empty()) {
    out << "  snapshots       none complete yet\n";
    return;
  }
  out << "  snapshots       " << snapshots.size() << ", " << snapshots.front().time_text << " to "
      << snapshots.back().time_text << " (" << format_minutes(sections.span) << ")\n";
  out << "  ring buffer     highest MAX_PENDING " << sections.max_pending << ", "
      << sections.discarded << " DISCARDED_EVENTS in total\n";
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    Totals now = live_totals(snapshots.back(), type);
    Totals first = live_totals(snapshots.front(), type);
    out << (type == CallerType::allocator ? "  live            " : "  JNI live        ")
        << format_bytes(now.bytes) << " in " << format_count(now.blocks, "block", "blocks")
        << " now, " << format_bytes(first.bytes) << " in "
        << format_count(first.blocks, "block", "blocks") << " at snapshot 1\n";
  }
  if (sections.discarded > 0)
    out << "warning: " << sections.discarded
        << " events were dropped while the ring buffer was full: the totals are incomplete\n";
  if (type_wanted(options, CallerType::allocator, false))
    print_section(view, sections.plain, "Top stacks by live bytes (ALLOCATOR)", out);
  if (type_wanted(options, CallerType::jni_allocator, false))
    print_section(view, sections.jni, "Top JNI stacks by live bytes (JNI_ALLOCATOR)", out);
  bool any_unmatched = false;
  for (CallerType type : unmatched_types)
    any_unmatched = any_unmatched || type_wanted(options, type, false);
  if (any_unmatched) print_section(view, sections.unmatched, "Unmatched frees and reallocs", out);
}

}  // namespace

void summary_command(const RunView& view, const Options& options, std::ostream& out) {
  Sections sections;
  for (const SnapshotInfo& s : view.run.snapshots) {
    sections.max_pending = std::max(sections.max_pending, s.max_pending);
    sections.discarded += s.discarded_events;
  }
  if (!view.run.snapshots.empty())
    sections.span = view.run.snapshots.back().minutes - view.run.snapshots.front().minutes;
  auto all = view.model.stack_stats();
  sections.plain = ranked(all, options, {CallerType::allocator});
  sections.jni = ranked(all, options, {CallerType::jni_allocator});
  sections.unmatched = ranked(all, options, unmatched_types);
  if (!options.json) {
    print_summary(view, sections, options, out);
    return;
  }
  Json json(out);
  write_summary_json(view, sections, json);
  out << "\n";
}

}  // namespace quorbel::report
