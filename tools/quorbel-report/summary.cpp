// The summary command: the run's settings and time span, ring health, live totals, and the
// top groups of stacks by live bytes (plain and JNI apart), then the unmatched frees and
// reallocs. A group of several stacks lists its largest members below it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace quorbel::report {

namespace {

// Turns one run into the summary report, either as text or as one JSON object. summary_command
// gathers ring, drop, category and stack figures into a Sections value first, then hands it to
// print_summary or write_summary_json to lay out. ranked splits the model's group statistics into
// the three stack sections and counts what it leaves out, so that both outputs can say so. The
// text path also reads since_snapshot, shared by the whole file, which has to be set before any
// figures are formatted. Group ids index the members table, which stays empty when stacks are not
// grouped.
constexpr size_t default_top = 10;
// Used twice: ranked picks the third section's stacks with it, and print_summary asks whether any
// of these types is wanted before it prints that section.
constexpr std::initializer_list<CallerType> unmatched_types = {
    CallerType::unmatched_freer, CallerType::unmatched_reallocer, CallerType::unmatched_jni_freer,
    CallerType::unmatched_jni_reallocer};

// The zero defaults are what the JSON output reports for a run without a complete snapshot.
struct Totals {
  int64_t bytes = 0, blocks = 0;
};

// The totals array is indexed by the numeric value of the caller type, so the enumerators and the
// array's slots have to stay in step.
Totals live_totals(const SnapshotInfo& snapshot, CallerType type) {
  const Counters& c = snapshot.totals[static_cast<size_t>(type)];
  return {stack_value(type, c), live_count(c)};
}

// Strictly greater, so equal values compare false both ways as a sort requires; with stable_sort,
// ties keep the order they came in.
bool by_value(const StackStats& a, const StackStats& b) {
  return a.value > b.value;
}

// One section: the groups shown, and what --min-bytes and --top left out.
struct Section {
  std::vector<StackStats> shown;
  size_t filtered = 0;  // below --min-bytes
  size_t cut = 0;       // beyond --top
};

// Takes the stacks of the given types in three steps: filter, sort by value, cut to --top. A stack
// dropped for its type is not counted anywhere, while one dropped for size or rank is counted,
// because the output mentions it.
Section ranked(const std::vector<StackStats>& all, const Options& options,
               std::initializer_list<CallerType> types) {
  Section section;
  for (const StackStats& s : all) {
    if (std::find(types.begin(), types.end(), s.type) == types.end()) continue;
    if (!type_wanted(options, s.type, false)) continue;
    // The limit is in bytes, so it is applied to allocating types alone; the value of an unmatched
    // type is a count. A stack exactly at the limit is kept.
    if (is_allocating(s.type) && options.min_bytes && s.value < *options.min_bytes) {
      ++section.filtered;
      continue;
    }
    section.shown.push_back(s);
  }
  std::stable_sort(section.shown.begin(), section.shown.end(), by_value);
  size_t top = std::min(section.shown.size(), options.top.value_or(default_top));
  // Has to be computed before the resize. With 14 stacks left and no --top, top is 10 and cut is
  // 4; with --top 0 the section shows nothing and cut is 14.
  section.cut = section.shown.size() - top;
  section.shown.resize(top);
  return section;
}

// NaN means there is no rate to give, and the empty result lets callers append it unconditionally.
// The test has to come first, since llround has no defined result for NaN.
std::string rate_text(double per_minute) {
  if (std::isnan(per_minute)) return "";
  return " (" + format_signed_bytes(std::llround(per_minute)) + "/min)";
}

// Growth is counted from the first snapshot in the figures: the first, or the last one
// written before tracing began.
uint32_t since_snapshot = 1;

// Reads since_snapshot, so the text is right only after summary_command has set it. Allocating
// types show bytes, blocks, growth and rate; the others show a count and its change.
std::string figures_text(const StackStats& s) {
  std::string since = " since snapshot " + std::to_string(since_snapshot);
  if (is_allocating(s.type))
    return format_bytes(s.value) + " live in " +
           format_count(live_count(s.now), "block", "blocks") + ", " +
           format_signed_bytes(s.growth) + since + rate_text(s.growth_per_minute);
  bool frees = s.type == CallerType::unmatched_freer || s.type == CallerType::unmatched_jni_freer;
  // Only a positive growth needs a sign added, as to_string writes the minus itself: a growth of 2
  // since snapshot 1 ends in "(+2 since snapshot 1)", a growth of 0 in "(0 since snapshot 1)".
  return format_count(s.value, frees ? "unmatched free" : "unmatched realloc",
                      frees ? "unmatched frees" : "unmatched reallocs") +
         " (" + (s.growth > 0 ? "+" : "") + std::to_string(s.growth) + since + ")";
}

// Members of a group, largest first.
std::vector<StackStats> member_stats(const RunView& view, const std::vector<uint32_t>& members) {
  std::vector<StackStats> out;
  for (uint32_t id : members) out.push_back(view.model.stats(id));
  std::stable_sort(out.begin(), out.end(), by_value);
  return out;
}

// Expects the members sorted largest first, as member_stats returns them, because it details the
// leading ones and folds the tail into one line. A single member would only repeat its group, so
// nothing is printed for it.
void print_members(const RunView& view, const std::vector<StackStats>& members, std::ostream& out) {
  if (members.size() < 2) return;
  for (size_t i = 0; i < members.size() && i < members_shown; ++i) {
    out << "      - " << figures_text(members[i]) << "\n";
    print_frames(view, members[i].id, out, 10);
  }
  if (members.size() <= members_shown) return;
  // Sums what the detailed lines above did not cover. The first member's type decides whether the
  // sum is written as bytes or as a plain count.
  int64_t rest = 0;
  for (size_t i = members_shown; i < members.size(); ++i) rest += members[i].value;
  out << "      - "
      << format_count(static_cast<int64_t>(members.size() - members_shown), "more stack",
                      "more stacks")
      << " with "
      << (is_allocating(members[0].type) ? format_bytes(rest) + " live" : std::to_string(rest))
      << "\n";
}

// An empty members table means each entry is a single stack. The table is indexed without a check
// for entries of more than one stack, so a caller that leaves it empty must pass entries whose
// stacks is at most 1.
void print_section(const RunView& view, const Section& section,
                   const std::vector<std::vector<uint32_t>>& members, const Options& options,
                   const std::string& title, std::ostream& out) {
  out << "\n" << title << "\n";
  // "(none)" is kept for a section that had no candidates at all; when some were filtered or cut,
  // the lines at the end say so instead.
  if (section.shown.empty() && section.cut == 0 && section.filtered == 0) out << "  (none)\n";
  int rank = 0;
  for (const StackStats& s : section.shown) {
    // Large enough for any int: at most 11 characters with a sign, then a dot, a space and the
    // terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%4d. ", ++rank);
    out << number << figures_text(s);
    if (s.stacks > 1) out << ", " << s.stacks << " stacks";
    if (!is_allocating(s.type)) out << "   [" << caller_type_name(s.type) << "]";
    out << "\n";
    // Lets an ungrouped stack go through the same call as a group, as a list holding just its own
    // id. The span points into this local array, so it must not be kept beyond this round of the
    // loop.
    uint32_t alone[] = {s.id};
    std::span<const uint32_t> group = members.empty() ? std::span<const uint32_t>(alone)
                                                      : std::span<const uint32_t>(members[s.id]);
    print_group_frames(view, s.id, group, out);
    if (s.stacks > 1) print_members(view, member_stats(view, members[s.id]), out);
  }
  std::string unit = is_group_view(view) ? "group" : "stack";
  if (section.cut > 0) {
    // "more" makes sense only after something was listed; with --top 0 the line reads without it.
    std::string more = section.shown.empty() ? "" : "more ";
    out << "  (" << format_count(static_cast<int64_t>(section.cut), more + unit, more + unit + "s")
        << " not shown: --top " << options.top.value_or(default_top) << ")\n";
  }
  // A nonzero count proves that --min-bytes was given, which is what makes the dereference below
  // valid. It holds only if these are the same options that ranked was given.
  if (section.filtered > 0)
    out << "  (" << format_count(static_cast<int64_t>(section.filtered), unit, unit + "s")
        << " below --min-bytes " << format_bytes(*options.min_bytes) << " left out)\n";
}

// Writes into an object the caller has already opened and leaves it open, so that groups and
// members can add their own fields after these.
void write_figures_json(const StackStats& s, Json& json) {
  json.field("type", caller_type_name(s.type)).field("category", category_key(s.category));
  if (is_allocating(s.type)) {
    json.field("live_bytes", s.value).field("live_blocks", live_count(s.now));
    json.field("allocated_bytes", s.now.allocated).field("allocations", s.now.allocations);
    json.field("freed_bytes", s.now.freed).field("frees", s.now.frees);
    json.field("growth_bytes", s.growth).field("growth_bytes_per_minute", s.growth_per_minute);
  } else {
    json.field("count", s.value).field("growth", s.growth);
  }
}

// Writes two keys into the enclosing object: the array under the given name, and the counts of
// what was left out under that name plus "_left_out", such as "allocator_stacks_left_out".
void write_section_json(const RunView& view, const Section& section,
                        const std::vector<std::vector<uint32_t>>& members, std::string_view name,
                        Json& json) {
  json.key(name).begin_array();
  int rank = 0;
  for (const StackStats& s : section.shown) {
    json.begin_object().field("rank", ++rank);
    write_figures_json(s, json);
    // Without grouping the id is that of a stack and can be looked up in the model directly. This
    // branch has to finish before members is indexed below, since the table is then empty.
    if (!is_group_view(view)) {
      write_group_series_json(view, s.id, json);
      // first_seen counts from 0 while snapshot numbers shown to users count from 1.
      json.field("first_listed_snapshot", view.model.stack(s.id).first_seen + 1);
      write_frames_json(view, s.id, json);
      json.end_object();
      continue;
    }
    json.field("stack_count", s.stacks);
    write_group_series_json(view, s.id, json);
    write_group_frames_json(view, s.id, members[s.id], json);
    json.key("members").begin_array();
    // Unlike the text output, which stops at members_shown, this lists all members of the group.
    for (const StackStats& m : member_stats(view, members[s.id])) {
      json.begin_object();
      write_figures_json(m, json);
      json.field("first_listed_snapshot", view.model.stack(m.id).first_seen + 1);
      write_frames_json(view, m.id, json);
      json.end_object();
    }
    json.end_array().end_object();
  }
  json.end_array();
  json.key(std::string(name) + "_left_out").begin_object();
  json.field("below_min_bytes", section.filtered).field("beyond_top", section.cut).end_object();
}

// Everything both outputs need, computed once. Stacks in the three sections refer to members by
// id, and span is in minutes.
struct Sections {
  Section plain, jni, unmatched;
  std::array<CategoryTotals, category_count> categories{};
  std::vector<std::vector<uint32_t>> members;
  uint32_t max_pending = 0;
  Drops drops;
  double span = 0;
};

// A section whose type was not wanted still appears here, as an empty array, so the set of keys
// does not depend on --type. The text output leaves such a section out.
void write_summary_json(const RunView& view, const Sections& sections, Json& json) {
  const auto& snapshots = view.run.snapshots;
  json.begin_object().field("command", "summary");
  write_run_json(view, json);
  json.field("group_by", grouping_name(view.model.grouping()));
  write_drops_json(sections.drops, json);
  json.field("span_minutes", sections.span);
  write_tracing_json(view, json);
  json.key("categories").begin_object();
  for (int c = 0; c < category_count; ++c) {
    const CategoryTotals& totals = sections.categories[static_cast<size_t>(c)];
    json.key(category_key(static_cast<Category>(c))).begin_object();
    json.field("name", category_name(static_cast<Category>(c)));
    json.field("live_bytes", totals.live).field("growth_bytes", totals.growth);
    json.field("growth_bytes_per_minute", totals.per_minute).end_object();
  }
  json.end_object();
  json.key("ring").begin_object();
  json.field("max_pending", sections.max_pending).field("discarded_events", sections.drops.events);
  json.field("complete", sections.drops.events == 0).end_object();
  json.key("live").begin_object();
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    json.key(type == CallerType::allocator ? "allocator" : "jni_allocator").begin_object();
    // back() and the origin index are valid only when there is a snapshot, so a run without one
    // reports zeros.
    Totals now = snapshots.empty() ? Totals{} : live_totals(snapshots.back(), type);
    Totals first = snapshots.empty() ? Totals{} : live_totals(snapshots[view.model.origin()], type);
    json.field("bytes", now.bytes).field("blocks", now.blocks);
    json.field("first_bytes", first.bytes).field("first_blocks", first.blocks).end_object();
  }
  json.end_object();
  write_section_json(view, sections.plain, sections.members, "allocator_stacks", json);
  write_section_json(view, sections.jni, sections.members, "jni_allocator_stacks", json);
  write_section_json(view, sections.unmatched, sections.members, "unmatched_stacks", json);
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
  if (auto frees = frees_before_attach(view))
    out << "  started late    " << late_start_text(*frees) << "\n";
  // Everything below reads the first, last or origin snapshot, so a run without any has to stop
  // here.
  if (snapshots.empty()) {
    out << "  snapshots       none complete yet\n";
    return;
  }
  out << "  snapshots       " << snapshots.size() << ", " << snapshots.front().time_text << " to "
      << snapshots.back().time_text << " (" << format_minutes(sections.span) << ")\n";
  out << "  dropped events  " << drops_text(sections.drops, snapshots.size()) << "\n";
  out << "  ring buffer     highest MAX_PENDING " << sections.max_pending << "\n";
  print_tracing_line(view, out);
  const SnapshotInfo& origin = snapshots[view.model.origin()];
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    Totals now = live_totals(snapshots.back(), type);
    Totals first = live_totals(origin, type);
    bool jni = type == CallerType::jni_allocator;
    // The JNI line is dropped only if both snapshots are zero in bytes and blocks; blocks that
    // existed at the origin and are gone now are still worth showing.
    if (jni && now.bytes == 0 && now.blocks == 0 && first.bytes == 0 && first.blocks == 0) continue;
    out << (jni ? "  JNI reported    " : "  live            ") << format_bytes(now.bytes) << " in "
        << format_count(now.blocks, "block", "blocks") << " now, " << format_bytes(first.bytes)
        << " in " << format_count(first.blocks, "block", "blocks") << " at snapshot "
        << since_snapshot;
    if (jni) out << ": blocks reported through the JNI allocation entry points";
    out << "\n";
  }
  bool any_category = false;
  for (const CategoryTotals& totals : sections.categories) any_category |= totals.seen;
  if (any_category)
    out << "  by category     live now, and growth since snapshot " << since_snapshot << "\n";
  // Casting the index to Category relies on the enumerators running from 0 to category_count - 1
  // without gaps.
  for (int c = 0; c < category_count; ++c) {
    const CategoryTotals& totals = sections.categories[static_cast<size_t>(c)];
    if (!totals.seen) continue;
    char line[96];
    // The temporary strings behind both c_str() pointers live until the end of this statement,
    // which is long enough for the call; the size argument cuts an overlong name instead of
    // overrunning the buffer.
    std::snprintf(line, sizeof line, "    %-22s %10s  ",
                  std::string(category_name(static_cast<Category>(c))).c_str(),
                  format_bytes(totals.live).c_str());
    out << line << format_signed_bytes(totals.growth) << rate_text(totals.per_minute);
    if (static_cast<Category>(c) == Category::agent) out << ", the agent's overhead";
    out << "\n";
  }
  if (sections.drops.events > 0)
    out << "warning: " << sections.drops.events
        << " events were dropped while the ring buffer was full: the totals are incomplete, and a "
           "dropped free leaves its block live\n";
  std::string grouped =
      is_group_view(view) ? ", grouped by " + grouping_name(view.model.grouping()) : "";
  if (type_wanted(options, CallerType::allocator, false))
    print_section(view, sections.plain, sections.members, options,
                  "Top stacks by live bytes (ALLOCATOR)" + grouped, out);
  if (type_wanted(options, CallerType::jni_allocator, false))
    print_section(view, sections.jni, sections.members, options,
                  "Top JNI stacks by live bytes (JNI_ALLOCATOR)" + grouped, out);
  // One wanted type is enough to print the section; ranked has already removed the stacks of the
  // unwanted ones.
  bool any_unmatched = false;
  for (CallerType type : unmatched_types)
    any_unmatched = any_unmatched || type_wanted(options, type, false);
  if (any_unmatched)
    print_section(view, sections.unmatched, sections.members, options,
                  "Unmatched frees and reallocs" + grouped, out);
}

}  // namespace

void summary_command(const RunView& view, const Options& options, std::ostream& out) {
  Sections sections;
  for (const SnapshotInfo& s : view.run.snapshots)
    sections.max_pending = std::max(sections.max_pending, s.max_pending);
  sections.drops = dropped_events(view.run, 0, none);
  // origin() is an index from 0, the printed number counts from 1: an origin of 2 is shown as
  // "snapshot 3". Must come before print_summary, whose figures all quote it.
  since_snapshot = view.model.origin() + 1;
  sections.span = figures_span(view);
  sections.categories = category_totals(view);
  // Computed once and ranked three times, so the sections are drawn from the same figures.
  auto all = view.model.group_stats();
  sections.plain = ranked(all, options, {CallerType::allocator});
  sections.jni = ranked(all, options, {CallerType::jni_allocator});
  sections.unmatched = ranked(all, options, unmatched_types);
  // Left empty for single stacks, which print_section takes as the sign to treat each id as its
  // own group.
  if (is_group_view(view)) sections.members = view.model.group_members();
  if (!options.json) {
    print_summary(view, sections, options, out);
    return;
  }
  Json json(out);
  write_summary_json(view, sections, json);
  out << "\n";
}

}  // namespace quorbel::report
