// The leaks command: allocating groups of stacks that grew, each with one growth figure
// of a plain meaning, the bytes per minute over the window in which it grows (from its
// last low to the last snapshot, which diff of that window shows alike) and the snapshot
// where that growth began. Candidates are ranked application first, then steady before
// the others, then by that rate times the fit of a least-squares line to their live bytes.
//
// The verdict: a candidate is steady when it grew in at least two thirds of the periods
// and a line fits its live bytes well, or when it grew in steps that a line fits very
// well and never fell (a pool that takes its memory in large chunks); and when its growth
// matters beside the run's live bytes. Any other is weak. One that grew in a period whose
// snapshot reports dropped events is uncertain, never steady: a dropped free leaves a
// block that looks live for ever, which reads as growth. The agent's own blocks are never
// candidates: they are its overhead, said once.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace quorbel::report {

namespace {

// Turns the model's growth statistics for stacks or groups into a ranked verdict and writes it as
// text or JSON. leaks_command counts the snapshots from the origin, lets judge filter, count and
// sort only when there are enough, then hands the verdict and a copy of its first --top candidates
// to write_leaks_json or, one by one, to print_candidate. The steadiness tests read run_live from
// the Verdict, so it must be set before they run. leak_label, run_live_bytes and
// growth_figure_text have external linkage, so other commands can use the same wording.
constexpr size_t default_top = 10;
// Three snapshots make two periods, the fewest in which growth can be seen to repeat.
// leaks_command, leak_label and the suggested write period all rest on this number.
constexpr size_t needed_snapshots = 3;
constexpr double steady_fit = 0.8;
constexpr double step_fit = 0.9;
constexpr int64_t step_fall_share = 20;  // a step-shaped grower falls by at most 1/20
constexpr int64_t matters_share = 200;   // a steady grower gains at least 1/200 of the run

std::string per_minute(double bytes) {
  return format_signed_bytes(std::llround(bytes)) + "/min";
}

// Judges the shape of the growth alone; size and dropped events are left to the callers, so
// leak_label can tell "uncertain" from "weak, uncertain".
bool grows_steadily(const StackStats& s) {
  if (s.periods < 2) return false;
  // The two-thirds test is cross-multiplied to stay in integers: 4 of 5 periods gives 12 >= 10 and
  // passes, 3 of 5 gives 9 >= 10 and fails.
  bool often = s.grew * 3 >= s.periods * 2 && s.fit >= steady_fit;
  // Catches growers that the test above misses: growth in 2 of 9 periods gives 6 >= 18 and fails
  // there, but passes here with a fit of 0.93 and no fall. A window growth of 20 MB tolerates a
  // fall of up to 1 MB.
  bool in_steps = s.grew >= 2 && s.fit >= step_fit && s.fall * step_fall_share <= s.window_growth;
  return often || in_steps;
}

struct Verdict {
  std::vector<StackStats> candidates;  // all that grew, ranked
  // These three add up to candidates.size(); filtered groups are in neither.
  size_t steady = 0, weak = 0, uncertain = 0;
  size_t filtered = 0;  // grew, but less than --min-bytes
  int64_t largest_filtered = 0;
  int64_t run_live = 0;  // live bytes at the last snapshot, every type
  // Only value, now.allocations and window_growth are filled in; the other members keep their
  // defaults and mean nothing here.
  StackStats agent;      // the agent's own blocks, summed
  bool agent_seen = false;
};

bool matters(const StackStats& s, int64_t run_live) {
  // Multiplying instead of dividing run_live avoids rounding the threshold down. With 200 MB live
  // in the run, a stack must gain 1 MB; with nothing live, any growth matters.
  return s.window_growth * matters_share >= run_live;
}
bool matters(const StackStats& s, const Verdict& v) {
  return matters(s, v.run_live);
}

bool is_steady(const StackStats& s, const Verdict& v) {
  // The drop test makes this stricter than the "steady" half of leak_label: a stack with drops is
  // never steady here, however good its fit.
  return grows_steadily(s) && matters(s, v) && s.grew_with_drops == 0;
}

std::string label(const StackStats& s, const Verdict& v) {
  return leak_label(s, v.run_live);
}

double score(const StackStats& s) {
  // A NaN rate must not reach the sort, since comparisons with NaN would break the strict ordering
  // std::stable_sort requires. Weighting by fit lets 2000 bytes/min at 0.9 (1800) outrank 3000 at
  // 0.5 (1500).
  return std::isnan(s.window_rate) ? 0 : s.window_rate * s.fit;
}

// Sorts each group into one of four fates: skipped, summed as agent overhead, counted as filtered,
// or kept as a candidate. Counting and ranking wait until the list is complete.
Verdict judge(const RunView& view, const Options& options) {
  Verdict verdict;
  verdict.run_live = run_live_bytes(view.run);
  for (const StackStats& s : view.model.group_stats()) {
    if (!type_wanted(options, s.type, true) || !is_allocating(s.type)) continue;
    // Tested before the growth and --min-bytes filters, so agent blocks that did not grow still
    // count towards the overhead.
    if (s.category == Category::agent) {
      verdict.agent_seen = true;
      verdict.agent.value += s.value;
      // Stores the net count of live blocks, not of allocations made; the printers read it as such
      // and agent.now.frees is not updated.
      verdict.agent.now.allocations += s.now.allocations - s.now.frees;
      // Sums growth rather than window_growth, because each stack's window starts at its own low
      // and such figures do not add up to one span.
      verdict.agent.window_growth += s.growth;
      continue;
    }
    // Both must be positive: a stack that fell through most of the run and rose at the end has a
    // positive window growth but a falling line.
    if (s.window_growth <= 0 || s.slope_per_minute <= 0) continue;
    if (options.min_bytes && s.window_growth < *options.min_bytes) {
      ++verdict.filtered;
      verdict.largest_filtered = std::max(verdict.largest_filtered, s.window_growth);
      continue;
    }
    verdict.candidates.push_back(s);
  }
  // Counts before --top cuts the list, so the verdict also covers candidates that are not shown.
  // Drops are tested first, otherwise those candidates would be counted as weak.
  for (const StackStats& s : verdict.candidates) {
    if (s.grew_with_drops > 0)
      ++verdict.uncertain;
    else if (is_steady(s, verdict))
      ++verdict.steady;
    else
      ++verdict.weak;
  }
  // Candidates that tie on every criterion keep the order of group_stats. The comparator holds a
  // reference to verdict while its vector is being rearranged, so it may read run_live but must
  // not look into candidates.
  std::stable_sort(verdict.candidates.begin(), verdict.candidates.end(),
                   [&](const StackStats& a, const StackStats& b) {
                     bool a_app = a.category == Category::application;
                     bool b_app = b.category == Category::application;
                     if (a_app != b_app) return a_app;
                     bool a_steady = is_steady(a, verdict), b_steady = is_steady(b, verdict);
                     if (a_steady != b_steady) return a_steady;
                     return score(a) > score(b);
                   });
  return verdict;
}

std::string verdict_text(const Verdict& v, const std::string& unit) {
  std::string text = v.steady > 0 ? format_count(static_cast<int64_t>(v.steady), unit, unit + "s") +
                                        " growing steadily"
                                  : "no steady growth found";
  if (v.weak > 0)
    text += "; " + format_count(static_cast<int64_t>(v.weak), "weak candidate", "weak candidates");
  if (v.uncertain > 0)
    text += "; " +
            format_count(static_cast<int64_t>(v.uncertain), "uncertain candidate",
                         "uncertain candidates") +
            " (grew in periods that dropped events)";
  // Said only when nothing was filtered either; with --min-bytes, an empty list can still mean
  // that something grew.
  if (v.candidates.empty() && v.filtered == 0) text += ": no " + unit + "'s live bytes grew";
  return text;
}

// The write period that gives three snapshots in a run as long as this one (up to its
// last snapshot), when the times tell.
std::optional<int64_t> enough_period(const RunInfo& run, int64_t& elapsed) {
  // On this return elapsed is left as the caller set it, so callers may use it only when a period
  // comes back.
  if (run.snapshots.empty() || !run.snapshots.back().time || !run.header.start_time)
    return std::nullopt;
  elapsed = *run.snapshots.back().time - *run.header.start_time;
  if (elapsed <= 0) return std::nullopt;
  // A run of 100 s gives 33, which puts snapshots at 33, 66 and 99 s. The lower bound keeps a run
  // under three seconds from yielding a period of 0.
  return std::max<int64_t>(elapsed / static_cast<int64_t>(needed_snapshots), 1);
}

// What the run lacks for a verdict, and how a new run would get it.
std::string too_few_text(const RunInfo& run) {
  int64_t period = run.header.write_period;
  std::string text = "leaks needs at least " + std::to_string(needed_snapshots) +
                     " snapshots to tell growth from noise; run " + std::to_string(run.number) +
                     " has " + std::to_string(run.snapshots.size()) + " (write period " +
                     std::to_string(period) + " s).\n ";
  // A write period of 300 s gives 300 * 3 / 60 = 15 minutes until the third snapshot.
  std::string wait = format_minutes(static_cast<double>(period) * needed_snapshots / 60.0);
  int64_t elapsed = 0;
  // Also fills elapsed, which the last message prints as the length of this run.
  std::optional<int64_t> enough = enough_period(run, elapsed);
  if (!enough)
    return text + " A run writes its third snapshot " + wait +
           " after it starts; for a shorter run, trace again with a smaller "
           "write_period_seconds.";
  return text + " Let it run to " + wait + ", or trace a run as long as this one (" +
         format_minutes(static_cast<double>(elapsed) / 60.0) +
         ") with write_period_seconds=" + std::to_string(*enough) + " or less.";
}

// The snapshots in the figures: from the origin (the --from snapshot, or the last one
// written before tracing began) to the last.
size_t counted(const RunView& view) {
  size_t all = view.run.snapshots.size();
  // The origin is a zero-based index and is itself counted: 5 snapshots with origin 2 leave 3,
  // hence 2 periods. The comparison keeps the unsigned subtraction from wrapping.
  return all > view.model.origin() ? all - view.model.origin() : 0;
}

// Writes the same top-level keys whether or not there were enough snapshots; with too few, the
// verdict is all zeros and "stacks" is an empty array.
void write_leaks_json(const RunView& view, const Verdict& verdict,
                      const std::vector<StackStats>& shown, Json& json) {
  const RunInfo& run = view.run;
  uint32_t origin = view.model.origin();
  json.begin_object().field("command", "leaks");
  write_run_json(view, json);
  json.field("group_by", grouping_name(view.model.grouping()));
  write_drops_json(dropped_events(run, origin, none), json);
  size_t n = counted(view);
  // n is tested first because with no counted snapshots neither back() nor the origin index may be
  // used; the period count below needs it too, as n - 1 would wrap.
  double span = n ? run.snapshots.back().minutes - run.snapshots[origin].minutes : 0;
  json.field("span_minutes", span).field("periods", static_cast<uint64_t>(n ? n - 1 : 0));
  // Indexes are zero-based inside the program, but snapshot numbers in the output start at 1, as
  // with growth_since_snapshot below.
  json.field("from_snapshot", origin + 1).field("to_snapshot", run.snapshots.size());
  write_tracing_json(view, json);
  bool enough = n >= needed_snapshots;
  json.field("enough_snapshots", enough).field("snapshots_needed", needed_snapshots);
  int64_t elapsed = 0;
  std::optional<int64_t> period = enough ? std::nullopt : enough_period(run, elapsed);
  json.key("write_period_for_enough_seconds");
  if (period)
    json.value(*period);
  else
    json.null();
  json.key("verdict").begin_object();
  json.field("steady", verdict.steady).field("weak", verdict.weak);
  json.field("uncertain", verdict.uncertain).field("below_min_bytes", verdict.filtered);
  json.field("largest_below_min_bytes", verdict.largest_filtered).end_object();
  json.key("agent_overhead").begin_object();
  json.field("live_bytes", verdict.agent.value)
      .field("live_blocks", static_cast<int64_t>(verdict.agent.now.allocations))
      .field("growth_bytes", verdict.agent.window_growth)
      .end_object();
  std::vector<std::vector<uint32_t>> members;
  // Filled only for a group view with something to show; the loop below indexes it by group id
  // under the same conditions.
  if (is_group_view(view) && !shown.empty()) members = view.model.group_members();
  json.key("stacks").begin_array();
  int rank = 0;
  for (const StackStats& s : shown) {
    json.begin_object().field("rank", ++rank).field("type", caller_type_name(s.type));
    json.field("category", category_key(s.category));
    json.field("label", label(s, verdict)).field("steady", is_steady(s, verdict));
    json.field("uncertain", s.grew_with_drops > 0);
    // A NaN rate comes out as null here, while "score" for the same stack is 0.
    json.field("growth_bytes_per_minute", s.window_rate)
        .field("growth_since_snapshot", s.growth_from + 1)
        .field("growth_since_time", run.snapshots[s.growth_from].time_text);
    json.key("growth_since_epoch");
    if (run.snapshots[s.growth_from].time)
      json.value(*run.snapshots[s.growth_from].time);
    else
      json.null();
    json.field("window_growth_bytes", s.window_growth)
        .field("largest_fall_bytes", s.fall)
        .field("score", score(s))
        .field("slope_bytes_per_minute", s.slope_per_minute)
        .field("fit", s.fit)
        .field("periods_grown", s.grew)
        .field("periods_grown_with_dropped_events", s.grew_with_drops)
        .field("growth_bytes_with_dropped_events", s.growth_with_drops)
        .field("live_bytes", s.value)
        .field("live_blocks", live_count(s.now))
        .field("growth_bytes", s.growth);
    write_group_series_json(view, s.id, json);
    if (is_group_view(view)) {
      json.field("stack_count", s.stacks);
      write_group_frames_json(view, s.id, members[s.id], json);
      json.key("members").begin_array();
      // These are stack ids, unlike s.id, which is a group id in this view; hence stats and
      // write_frames_json for each member.
      for (uint32_t id : members[s.id]) {
        StackStats m = view.model.stats(id);
        json.begin_object().field("live_bytes", m.value).field("growth_bytes", m.growth);
        json.field("slope_bytes_per_minute", m.slope_per_minute);
        write_frames_json(view, id, json);
        json.end_object();
      }
      json.end_array();
    } else {
      write_frames_json(view, s.id, json);
    }
    json.end_object();
  }
  json.end_array().end_object();
}

void print_candidate(const RunView& view, const StackStats& s, const Verdict& verdict, int rank,
                     const std::vector<uint32_t>& members, std::ostream& out) {
  char fit[16];
  std::snprintf(fit, sizeof fit, "%.2f", s.fit);
  char number[16];
  std::snprintf(number, sizeof number, "%4d. ", rank);
  out << number << label(s, verdict) << ": " << growth_figure_text(view.run, s) << ", fit " << fit
      << ", grew in " << s.grew << " of " << s.periods << " periods";
  if (s.grew_with_drops > 0)
    out << " (" << s.grew_with_drops << " of them with dropped events, "
        << format_signed_bytes(s.growth_with_drops) << ")";
  out << "; " << format_bytes(s.value) << " live in "
      << format_count(live_count(s.now), "block", "blocks") << " ("
      << format_signed_bytes(s.window_growth) << " since then)";
  if (s.stacks > 1) out << ", " << s.stacks << " stacks";
  out << ", " << category_name(s.category);
  // Explains a "weak" label that the fit and periods on the same line would seem to contradict.
  if (grows_steadily(s) && !matters(s, verdict))
    out << " (small beside the run's " << format_bytes(verdict.run_live) << ")";
  if (s.type == CallerType::jni_allocator) out << "   [JNI_ALLOCATOR]";
  out << "\n";
  // In a stack view members is empty and the candidate stands for itself. The array is a named
  // local because the span only points at it and must not outlive it.
  uint32_t alone[] = {s.id};
  print_group_frames(
      view, s.id,
      members.empty() ? std::span<const uint32_t>(alone) : std::span<const uint32_t>(members), out);
  // The frames of a lone stack have just been printed, so a member list would repeat them.
  if (s.stacks < 2) return;
  std::vector<StackStats> stats;
  for (uint32_t id : members) stats.push_back(view.model.stats(id));
  // Puts the members that grew most first, so that the cut at members_shown drops the smallest
  // contributors.
  std::stable_sort(stats.begin(), stats.end(),
                   [](const auto& a, const auto& b) { return a.growth > b.growth; });
  for (size_t i = 0; i < stats.size() && i < members_shown; ++i) {
    out << "      - " << format_signed_bytes(stats[i].growth) << ", "
        << format_bytes(stats[i].value) << " live in "
        << format_count(live_count(stats[i].now), "block", "blocks") << "\n";
    print_frames(view, stats[i].id, out, 10);
  }
  if (stats.size() > members_shown)
    out << "      - "
        << format_count(static_cast<int64_t>(stats.size() - members_shown), "more stack",
                        "more stacks")
        << "\n";
}

}  // namespace

std::string leak_label(const StackStats& s, int64_t run_live) {
  // Repeats judge's tests for agent blocks and growth because a caller may pass a stack that judge
  // has not filtered. Two periods plus one make the three snapshots needed; with fewer there is no
  // label.
  if (s.category == Category::agent || s.window_growth <= 0 || s.slope_per_minute <= 0 ||
      s.periods + 1 < needed_snapshots)
    return "";
  bool steady = grows_steadily(s) && matters(s, run_live);
  // judge counts both of these as uncertain; the label still tells whether the stack would have
  // been steady without the drops.
  if (s.grew_with_drops > 0) return steady ? "uncertain" : "weak, uncertain";
  return steady ? "steady" : "weak";
}

int64_t run_live_bytes(const RunInfo& run) {
  if (run.snapshots.empty()) return 0;
  int64_t live = 0;
  // Uses the snapshot's totals rather than the stacks, so filters such as --min-bytes do not
  // change what a stack's growth is measured against.
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator})
    live += stack_value(type, run.snapshots.back().totals[static_cast<size_t>(type)]);
  return live;
}

std::string growth_figure_text(const RunInfo& run, const StackStats& s) {
  if (s.growth_from == none) return "";
  // Without a usable rate the figure is the plain growth in bytes, so the text never shows a NaN
  // per minute.
  std::string figure =
      std::isnan(s.window_rate) ? format_signed_bytes(s.window_growth) : per_minute(s.window_rate);
  return figure + " since " + since_text(run, s.growth_from);
}

void leaks_command(const RunView& view, const Options& options, std::ostream& out) {
  const RunInfo& run = view.run;
  uint32_t origin = view.model.origin();
  size_t n = counted(view);
  bool enough = n >= needed_snapshots;
  Verdict verdict = enough ? judge(view, options) : Verdict{};
  // A copy, so verdict.candidates stays whole for the "not shown" count at the end. The min lets
  // resize only shrink it: 25 candidates with the default top leave 10 shown and 15 reported as
  // left over.
  std::vector<StackStats> shown = verdict.candidates;
  shown.resize(std::min(shown.size(), options.top.value_or(default_top)));
  if (options.json) {
    Json json(out);
    write_leaks_json(view, verdict, shown, json);
    out << "\n";
    return;
  }
  std::string unit = is_group_view(view) ? "group" : "stack";
  double span = n ? run.snapshots.back().minutes - run.snapshots[origin].minutes : 0;
  out << "Leak candidates in run " << run.number << " of " << view.run_count << " (";
  if (options.from || options.to)
    out << "snapshots " << origin + 1 << " to " << run.snapshots.size() << " of "
        << run.snapshot_count;
  else
    out << format_count(static_cast<int64_t>(run.snapshots.size()), "snapshot", "snapshots");
  out << " over " << format_minutes(span) << "), ";
  if (is_group_view(view)) out << "grouped by " << grouping_name(view.model.grouping()) << ", ";
  out << "application first\n";
  if (auto frees = frees_before_attach(view))
    out << "  started late    " << late_start_text(*frees) << "\n";
  Drops drops = dropped_events(run, origin, none);
  out << "  dropped events  " << drops_text(drops, n);
  if (drops.events > 0) out << ": growth in those periods is uncertain";
  out << "\n";
  print_tracing_line(view, out);
  // Stops after the heading lines, since the default Verdict would otherwise read as "no steady
  // growth found" for a run that was never judged.
  if (!enough) {
    out << "  " << too_few_text(run) << "\n";
    if (run.snapshots.size() == 2) out << "  Meanwhile `quorbel-report diff` shows what changed.\n";
    return;
  }
  // judge counts filtered groups only when --min-bytes was given, so the option holds a value when
  // it is dereferenced here.
  if (verdict.filtered > 0)
    out << "  left out        "
        << format_count(static_cast<int64_t>(verdict.filtered), unit, unit + "s")
        << " that grew less than --min-bytes " << format_bytes(*options.min_bytes) << " (the most "
        << format_signed_bytes(verdict.largest_filtered) << ")\n";
  if (verdict.agent_seen)
    out << "  agent overhead  " << format_bytes(verdict.agent.value) << " live in "
        << format_count(static_cast<int64_t>(verdict.agent.now.allocations), "block", "blocks")
        << " (" << format_signed_bytes(verdict.agent.window_growth)
        << "), the agent's own: never a candidate\n";
  out << "  verdict         " << verdict_text(verdict, unit) << "\n";
  std::vector<std::vector<uint32_t>> members;
  if (is_group_view(view) && !shown.empty()) members = view.model.group_members();
  int rank = 0;
  for (const StackStats& s : shown)
    print_candidate(view, s, verdict, ++rank,
                    members.empty() ? std::vector<uint32_t>{} : members[s.id], out);
  // With --top 0 nothing is listed, so "more" would have nothing to refer to.
  std::string more = shown.empty() ? "" : "more ";
  if (verdict.candidates.size() > shown.size())
    out << "  ("
        << format_count(static_cast<int64_t>(verdict.candidates.size() - shown.size()),
                        more + "candidate", more + "candidates")
        << " not shown: --top " << options.top.value_or(default_top) << ")\n";
}

}  // namespace quorbel::report
