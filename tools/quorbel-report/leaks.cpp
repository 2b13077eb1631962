// The leaks command: allocating stacks ranked by steady growth, the least-squares slope of
// their live bytes over time weighted by how well a line fits (r squared) and by the share
// of periods in which they grew. A cache that filled once and stays full scores near zero;
// a slow leak that grows every period keeps almost all of its slope.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace quorbel::report {

namespace {

constexpr size_t default_top = 10;

std::string per_minute(double bytes) {
  return format_signed_bytes(std::llround(bytes)) + "/min";
}

}  // namespace

void leaks_command(const RunView& view, const Options& options, std::ostream& out) {
  const RunInfo& run = view.run;
  size_t periods = run.snapshots.empty() ? 0 : run.snapshots.size() - 1;
  std::vector<StackStats> candidates;
  for (const StackStats& s : view.model.stack_stats()) {
    if (!type_wanted(options, s.type, true) || !is_allocating(s.type)) continue;
    if (s.steady_growth <= 0 || s.growth <= 0) continue;
    if (options.min_bytes && s.growth < *options.min_bytes) continue;
    candidates.push_back(s);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.steady_growth > b.steady_growth; });
  candidates.resize(std::min(candidates.size(), options.top.value_or(default_top)));
  double span = run.snapshots.empty() ? 0 : run.snapshots.back().minutes;

  if (options.json) {
    Json json(out);
    json.begin_object().field("command", "leaks");
    write_run_json(view, json);
    json.field("span_minutes", span).field("periods", static_cast<uint64_t>(periods));
    json.key("stacks").begin_array();
    int rank = 0;
    for (const StackStats& s : candidates) {
      json.begin_object().field("rank", ++rank).field("type", caller_type_name(s.type));
      json.field("steady_growth_bytes_per_minute", s.steady_growth)
          .field("slope_bytes_per_minute", s.slope_per_minute)
          .field("fit", s.fit)
          .field("periods_grown", static_cast<uint64_t>(
                                      std::llround(s.grew_fraction * static_cast<double>(periods))))
          .field("live_bytes", s.value)
          .field("live_blocks", live_count(s.now))
          .field("growth_bytes", s.growth);
      write_frames_json(view, s.id, json);
      json.end_object();
    }
    json.end_array().end_object();
    out << "\n";
    return;
  }

  out << "Leak candidates in run " << run.number << " of " << view.run_count << " ("
      << format_count(static_cast<int64_t>(run.snapshots.size()), "snapshot", "snapshots")
      << " over " << format_minutes(span) << "), ranked by steady growth\n";
  if (periods < 2) {
    out << "  (at least three snapshots are needed to tell growth from noise)\n";
    if (periods == 0) return;
  }
  if (candidates.empty()) out << "  (none: no stack's live bytes grew)\n";
  int rank = 0;
  for (const StackStats& s : candidates) {
    char fit[16];
    std::snprintf(fit, sizeof fit, "%.2f", s.fit);
    auto grown = std::llround(s.grew_fraction * static_cast<double>(periods));
    char number[16];
    std::snprintf(number, sizeof number, "%4d. ", ++rank);
    out << number << per_minute(s.steady_growth) << " steady: slope "
        << per_minute(s.slope_per_minute) << ", fit " << fit << ", grew in " << grown << " of "
        << periods << " periods; " << format_bytes(s.value) << " live in "
        << format_count(live_count(s.now), "block", "blocks") << " ("
        << format_signed_bytes(s.growth) << ")";
    if (s.type == CallerType::jni_allocator) out << "   [JNI_ALLOCATOR]";
    out << "\n";
    print_frames(view, s.id, out);
  }
}

}  // namespace quorbel::report
