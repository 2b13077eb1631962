// Helpers shared by the commands: filters, sizes and counts as text, frames as text and
// JSON, the run's description in JSON.
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace quorbel::report {

// Turns sizes, counts, snapshots, frames and run details into the text and JSON the commands
// share, and decides which caller types and which grouping apply. The functions read a RunView and
// keep no state of their own; the JSON writers add keys to an object that the caller has already
// opened and will close. Headings of stack groups take one path: group_heading picks the form,
// java_part and native_part build the application form, and the text and JSON writers both print
// its lines. Snapshot indexes are 0-based in the code and shown one higher.
bool type_wanted(const Options& options, CallerType type, bool allocating_only) {
  if (options.types.empty()) return !allocating_only || is_allocating(type);
  for (CallerType wanted : options.types)
    if (wanted == type) return true;
  return false;
}

// Formats the unsigned magnitude and puts the sign back as text. Below 1024 the count is exact, so
// -1023 gives "-1023 B"; from there on it has one decimal, so 1536 gives "1.5 KiB".
std::string format_bytes(int64_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Subtracting from zero in uint64_t also works for the smallest int64_t, whose positive value
  // does not fit int64_t; negating it as a signed number would overflow.
  uint64_t magnitude = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  const char* sign = bytes < 0 ? "-" : "";
  char text[48];
  if (magnitude < 1024) {
    std::snprintf(text, sizeof text, "%s%llu B", sign, static_cast<unsigned long long>(magnitude));
    return text;
  }
  double scaled = static_cast<double>(magnitude) / 1024;
  size_t unit = 0;
  // The value is already in KiB here, which is units[0]. For 3145728 bytes it starts at 3072, is
  // divided once and ends as 3.0 with unit 1, "3.0 MiB". The second condition keeps the index
  // inside the table.
  while (scaled >= 1024 && unit + 1 < std::size(units)) {
    scaled /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%s%.1f %s", sign, scaled, units[unit]);
  return text;
}

std::string format_signed_bytes(int64_t bytes) {
  // Only the plus is added here, since format_bytes writes the minus itself. Zero gets no sign.
  return (bytes > 0 ? "+" : "") + format_bytes(bytes);
}

std::string format_count(int64_t count, std::string_view one, std::string_view many) {
  // Changes are counted too, so -1 takes the singular as 1 does: "-1 block", but "0 blocks".
  return std::to_string(count) + " " + std::string(count == 1 || count == -1 ? one : many);
}

std::string format_minutes(double minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f min", minutes);
  return text;
}

// The index is 0-based and must be within the run's snapshots, as it is not checked; the label
// shows it one higher.
std::string snapshot_label(const RunInfo& run, uint32_t index) {
  return "snapshot " + std::to_string(index + 1) + " (" + run.snapshots[index].time_text + ")";
}

std::string since_text(const RunInfo& run, uint32_t index) {
  const SnapshotInfo& snapshot = run.snapshots[index];
  std::string number = "snapshot " + std::to_string(index + 1);
  // Without a parsed time there is no clock to compute, so the time stands as the run's own text.
  if (!snapshot.time) return number + " (" + snapshot.time_text + ")";
  // The remainder of a negative time is negative in C++, so a day is added and the remainder taken
  // again: -1 becomes 86399, which is 23:59:59. Times after the epoch are unchanged by the second
  // step.
  int64_t day_seconds = (*snapshot.time % 86400 + 86400) % 86400;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d UTC", static_cast<int>(day_seconds / 3600),
                static_cast<int>(day_seconds / 60 % 60), static_cast<int>(day_seconds % 60));
  return std::string(clock) + " (" + number + ")";
}

// Counts the unbroken row of marked snapshots at the start; a marked one after the first unmarked
// one does not count.
uint32_t snapshots_before_tracing(const RunInfo& run) {
  uint32_t held = 0;
  while (held < run.snapshots.size() && run.snapshots[held].before_tracing) ++held;
  return held == run.snapshots.size() ? 0 : held;  // a run that never traced holds none back
}

// Returns an empty text when no snapshot was held back, which print_tracing_line takes as a sign
// to print nothing. With two held back, the label names snapshot 2 and the text says "snapshots 1
// to 2 hold".
std::string tracing_text(const RunInfo& run) {
  uint32_t held = snapshots_before_tracing(run);
  if (held == 0) return "";
  return "after " + snapshot_label(run, held - 1) + ": " +
         (held == 1 ? "snapshot 1 holds" : "snapshots 1 to " + std::to_string(held) + " hold") +
         " nothing traced (a trigger file held tracing back) and count as no period";
}

void print_tracing_line(const RunView& view, std::ostream& out) {
  std::string text = tracing_text(view.run);
  if (!text.empty()) out << "  tracing began   " << text << "\n";
}

// The minutes from the model's origin snapshot to the last one, the period that growth is divided
// by. It is 0 when the origin is the last snapshot, so callers must check before dividing.
double figures_span(const RunView& view) {
  const auto& snapshots = view.run.snapshots;
  if (snapshots.empty()) return 0;
  return snapshots.back().minutes - snapshots[view.model.origin()].minutes;
}

// Sums the groups' figures by category and works out the rates last, once the growth of each
// category is complete.
std::array<CategoryTotals, category_count> category_totals(const RunView& view) {
  std::array<CategoryTotals, category_count> categories{};
  for (const StackStats& s : view.model.group_stats()) {
    // Unmatched frees and reallocs carry counts rather than bytes, so adding them would mix units.
    if (!is_allocating(s.type)) continue;
    CategoryTotals& totals = categories[static_cast<size_t>(s.category)];
    totals.live += s.value;
    totals.growth += s.growth;
    // Kept apart from the sums because those can cancel out: growth of +100 and -100 adds up to 0,
    // yet the category did have something in it.
    totals.seen = totals.seen || s.value != 0 || s.growth != 0;
  }
  double span = figures_span(view);
  // With no time span a rate has no meaning, and NaN lets a reader tell that from a true rate of
  // 0.
  for (CategoryTotals& totals : categories)
    totals.per_minute = span > 0 ? static_cast<double>(totals.growth) / span : std::nan("");
  return categories;
}

void write_tracing_json(const RunView& view, Json& json) {
  json.field("snapshots_before_tracing", snapshots_before_tracing(view.run));
}

void write_group_series_json(const RunView& view, uint32_t group, Json& json) {
  auto values = view.model.group_series(group);
  // No key is written at all for a group without a series, so readers of the JSON must accept that
  // "series" is absent.
  if (values.empty()) return;
  auto blocks = view.model.group_series_blocks(group);
  json.key("series").begin_array();
  for (size_t k = 0; k < view.run.snapshots.size(); ++k) {
    const SnapshotInfo& snapshot = view.run.snapshots[k];
    json.begin_object().field("snapshot", k + 1).field("time", snapshot.time_text);
    json.key("epoch");
    if (snapshot.time)
      json.value(*snapshot.time);
    else
      json.null();
    // The loop runs over the snapshots, not the values, so a shorter series is filled up with
    // zeros and the array keeps one entry per snapshot.
    json.field("live_bytes", k < values.size() ? values[k] : 0);
    json.field("live_blocks", k < blocks.size() ? blocks[k] : 0);
    json.end_object();
  }
  json.end_array();
}

// A grouping the user asked for wins over the command's own default.
Grouping command_grouping(const Options& options) {
  if (options.group_by) return *options.group_by;
  bool grouped =
      options.command == "summary" || options.command == "leaks" || options.command == "html";
  return grouped ? Grouping{Grouping::application, 0} : Grouping{};
}

// Both ends are included, and a last index past the run is cut to its end. When first is greater
// than last the result is empty, which a diff of a snapshot with itself relies on.
Drops dropped_events(const RunInfo& run, uint32_t first, uint32_t last) {
  Drops drops;
  for (uint32_t k = first; k <= last && k < run.snapshots.size(); ++k) {
    if (run.snapshots[k].discarded_events == 0) continue;
    drops.events += run.snapshots[k].discarded_events;
    drops.snapshots.push_back(k);
  }
  return drops;
}

// Looks for the marker stack: an unmatched freer with exactly one frame, named attach_marker. Its
// value is the number of frees; no such stack gives nullopt, which write_run_json turns into null.
std::optional<int64_t> frees_before_attach(const RunView& view) {
  for (const StackStats& s : view.model.stack_stats()) {
    if (s.type != CallerType::unmatched_freer) continue;
    auto frames = view.model.frames(s.id);
    if (frames.size() == 1 && view.model.symbol_name(frames[0].symbol) == attach_marker)
      return s.value;
  }
  return std::nullopt;
}

std::string late_start_text(int64_t frees) {
  return "attached to a running process: blocks allocated before the attach are not counted, "
         "so the first snapshots hold only what was allocated since (live bytes climb at first "
         "without a leak); " +
         format_count(frees, "free", "frees") + " of older blocks counted apart";
}

// The second argument is the number of snapshots looked at, for the "of". Two events in the second
// of three read "2 DISCARDED_EVENTS in 1 of 3 snapshots (snapshot 2)"; no events read "none".
std::string drops_text(const Drops& drops, size_t snapshots) {
  if (drops.events == 0) return "none";
  // Keeps the line short in a long run: after eight numbers comes ", ...", while the counts before
  // them still cover every snapshot with drops.
  constexpr size_t listed = 8;
  std::string text = std::to_string(drops.events) + " DISCARDED_EVENTS in " +
                     std::to_string(drops.snapshots.size()) + " of " + std::to_string(snapshots) +
                     (drops.snapshots.size() == 1 ? " snapshots (snapshot " : " snapshots (");
  for (size_t i = 0; i < drops.snapshots.size() && i < listed; ++i)
    text += (i ? ", " : "") + std::to_string(drops.snapshots[i] + 1);
  if (drops.snapshots.size() > listed) text += ", ...";
  return text + ")";
}

void write_drops_json(const Drops& drops, Json& json) {
  json.field("dropped_events", drops.events);
  json.key("snapshots_with_dropped_events").begin_array();
  for (uint32_t k : drops.snapshots) json.value(k + 1);
  json.end_array();
}

void print_frames(const RunView& view, uint32_t stack, std::ostream& out, int indent) {
  std::string margin(static_cast<size_t>(indent), ' ');
  auto frames = view.model.frames(stack);
  if (frames.empty()) out << margin << "(no frames)\n";
  for (const Frame& frame : frames)
    out << margin << frame_text(view.symbols.view(view.model, frame)) << "\n";
}

bool is_group_view(const RunView& view) {
  return view.model.grouping().kind != Grouping::stack;
}

// Under a grouping by frames, only the first frame_limit frames, counted from the innermost,
// belong to the whole group. The span points into the model's data and must not outlive it.
std::span<const Frame> shared_frames(const RunView& view, uint32_t stack) {
  auto frames = view.model.frames(stack);
  const Grouping& grouping = view.model.grouping();
  if (grouping.kind == Grouping::frames && frames.size() > grouping.frame_limit)
    frames = frames.first(grouping.frame_limit);
  return frames;
}

// A group compares frames by name, the report's or the tool's: a shared frame shows that
// name with its object; a frame nobody can name, its place in its object, which its
// members share (code outside any object, which they need not share, shows no address).
std::string shared_frame_text(const FrameView& f) {
  if (f.object == java_object) return frame_text(f);  // as in a Java stack trace, no offset
  if (f.symbol == unknown_text && !f.has_object) return std::string(unknown_text);
  if (f.symbol == unknown_text) {
    FrameView placed = f;
    // The source is dropped so that the text rests on the object and the place in it alone.
    placed.source.clear();
    return frame_text(placed);
  }
  std::string text = f.symbol;
  if (f.has_object) text += " (" + std::string(base_name(f.object)) + ")";
  return text;
}

// The test includes a stack of exactly frame_limit frames, where shared_frames cuts nothing: with
// a limit of 3, a stack of 3 frames is shown whole and "..." still follows it.
bool frames_cut(const RunView& view, uint32_t stack) {
  const Grouping& grouping = view.model.grouping();
  return grouping.kind == Grouping::frames &&
         view.model.frames(stack).size() >= grouping.frame_limit;
}

namespace {

// "App.archive (App.java:21)" when every member calls from that line, else
// "App.archive (App.java)". method_only: the method when every member calls it, else its
// class when they share that, else nothing.
std::string java_part(const RunView& view, std::span<const uint32_t> members, bool method_only,
                      uint32_t StackRecord::*position) {
  std::string first;
  bool same = true, same_class = true;
  for (uint32_t id : members) {
    const StackRecord& s = view.model.stack(id);
    // One member without such a frame is enough to leave this part out, since the heading must
    // hold for the whole group. The check also has to come before the index is used on the frames.
    if (s.*position == none) return {};
    std::string symbol = view.model.symbol_name(view.model.frames(id)[s.*position].symbol);
    if (first.empty()) first = symbol;
    same = same && symbol == first;
    same_class = same_class && java_class(java_method(symbol)) == java_class(java_method(first));
  }
  std::string method(java_method(first));
  if (method_only) return same ? method : same_class ? std::string(java_class(method)) : "";
  std::string source(java_source(first));
  // Cuts the line number, as the members do not share one: "App.java:21" becomes "App.java". A
  // source without a colon stays whole.
  if (!same) source = source.substr(0, source.find(':'));
  return source.empty() ? method : method + " (" + source + ")";
}

// The innermost frame when every member allocates from one function, else the object
// where the path enters native code.
std::string native_part(const RunView& view, std::span<const uint32_t> members) {
  std::string innermost, entry;
  bool same = true;
  for (uint32_t id : members) {
    const StackRecord& s = view.model.stack(id);
    // As in java_part, one member without native code leaves the part out.
    if (s.native_frame == none) return {};
    auto frames = view.model.frames(id);
    std::string text = shared_frame_text(view.symbols.view(view.model, frames[0]));
    if (innermost.empty()) innermost = text;
    same = same && text == innermost;
    // The entry object comes from the first member that names one and is not compared with the
    // others.
    if (entry.empty()) entry = base_name(view.model.object_name(frames[s.native_frame].object));
  }
  return same ? innermost : entry;
}

}  // namespace

// Joins the parts with " -> " from the application inwards: the application's line, the API
// method, the library's entry method, then the native part. Missing parts are skipped along with
// their arrow.
std::string application_heading(const RunView& view, std::span<const uint32_t> members) {
  if (members.empty()) return {};
  std::string heading = java_part(view, members, false, &StackRecord::application_frame);
  std::string api = java_part(view, members, true, &StackRecord::api_frame);
  if (!api.empty()) heading += " -> " + api;
  // Through a library: the JDK method it entered by as well, where its members share one.
  std::string entry = java_part(view, members, true, &StackRecord::entry_frame);
  // When both lead to the same method it is named once.
  if (!entry.empty() && entry != api) heading += " -> " + entry;
  std::string native = native_part(view, members);
  if (!native.empty()) heading += " -> " + native;
  return heading;
}

// Chooses among three forms: one line for an application group, the full frames for a single
// stack, and the shared frames for several stacks. The text and JSON writers both use it, so a
// change here shows in both.
std::vector<std::string> group_heading(const RunView& view, uint32_t group,
                                       std::span<const uint32_t> members) {
  std::vector<std::string> lines;
  uint32_t stack = view.model.group_representative(group);
  if (is_group_view(view) && view.model.by_application(group)) {
    lines.push_back(application_heading(view, members));
    return lines;
  }
  // With a single member nothing has to be generalised, so offsets and sources can be shown as
  // they are.
  if (members.size() <= 1 || !is_group_view(view)) {
    for (const Frame& frame : view.model.frames(stack))
      lines.push_back(frame_text(view.symbols.view(view.model, frame)));
    return lines;
  }
  for (const Frame& frame : shared_frames(view, stack))
    lines.push_back(shared_frame_text(view.symbols.view(view.model, frame)));
  if (frames_cut(view, stack)) lines.emplace_back("...");
  return lines;
}

void print_group_frames(const RunView& view, uint32_t group, std::span<const uint32_t> members,
                        std::ostream& out) {
  std::vector<std::string> lines = group_heading(view, group, members);
  if (lines.empty()) out << "        (no frames)\n";
  for (const std::string& line : lines) out << "        " << line << "\n";
  // A group of one stack under its application heading still shows that stack.
  if (members.size() == 1 && is_group_view(view) && view.model.by_application(group))
    print_frames(view, members[0], out, 10);
}

void write_group_frames_json(const RunView& view, uint32_t group, std::span<const uint32_t> members,
                             Json& json) {
  // In a view by stack the group number is passed on as a stack number, so the two must be the
  // same there.
  if (!is_group_view(view)) {
    write_frames_json(view, group, json);
    return;
  }
  json.key("heading").begin_array();
  for (const std::string& line : group_heading(view, group, members)) json.value(line);
  json.end_array();
  json.field("by_application", view.model.by_application(group));
  json.key("group_frames").begin_array();
  // The frames of an application group differ from member to member, so the array stays empty and
  // the heading carries the information. The key is written either way.
  if (!view.model.by_application(group)) {
    for (const Frame& frame : shared_frames(view, view.model.group_representative(group))) {
      FrameView f = view.symbols.view(view.model, frame);
      json.begin_object();
      json.field("symbol", f.symbol).field("raw_symbol", f.raw_symbol).field("object", f.object);
      json.end_object();
    }
  }
  json.end_array();
}

void write_frames_json(const RunView& view, uint32_t stack, Json& json) {
  json.key("frames").begin_array();
  for (const Frame& frame : view.model.frames(stack)) {
    FrameView f = view.symbols.view(view.model, frame);
    json.begin_object();
    json.field("symbol", f.symbol).field("raw_symbol", f.raw_symbol).field("object", f.object);
    json.key("base").hex(frame.base);
    json.key("offset").hex(frame.offset);
    json.key("address").hex(frame.address);
    // Null marks a frame without an object, as an offset of 0 would be a valid place in one.
    json.key("object_offset");
    if (f.has_object)
      json.hex(f.object_offset);
    else
      json.null();
    json.key("source");
    if (f.source.empty())
      json.null();
    else
      json.value(f.source);
    json.end_object();
  }
  json.end_array();
}

// Writes the run's description into the caller's open object. Values that may be missing become
// null rather than being left out, so the keys stay the same from run to run.
void write_run_json(const RunView& view, Json& json) {
  const RunInfo& run = view.run;
  json.field("file", run.header.file).field("run", run.number).field("runs", view.run_count);
  json.key("header").begin_object();
  json.field("line", run.header.line).field("started", run.header.start_text);
  json.key("started_epoch");
  if (run.header.start_time)
    json.value(*run.header.start_time);
  else
    json.null();
  json.field("write_period_seconds", run.header.write_period)
      .field("stack_depth", run.header.stack_depth);
  json.end_object();
  json.field("snapshots", static_cast<uint64_t>(run.snapshots.size()));
  json.key("notes").begin_array();
  for (const std::string& note : run.notes) json.value(note);
  json.end_array();
  // null for a run that began with its process.
  json.key("started_late");
  if (auto frees = frees_before_attach(view)) {
    json.begin_object().field("frees_of_older_blocks", *frees);
    json.field("text", late_start_text(*frees)).end_object();
  } else {
    json.null();
  }
}

// Names for a flame graph, outermost caller first. Frames are stored innermost first, hence the
// reverse walk, which follows the cut to frame_limit so that the innermost ones are kept.
std::vector<std::string> flame_names(const RunView& view, uint32_t stack,
                                     const Grouping& grouping) {
  std::vector<std::string> names;
  auto frames = view.model.frames(stack);
  if (grouping.kind == Grouping::frames && frames.size() > grouping.frame_limit)
    frames = frames.first(grouping.frame_limit);
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    FrameView f = view.symbols.view(view.model, *frame);
    std::string name = f.symbol;
    char where[48];
    // Under a grouping an unnamed frame is shown by its object alone, so that different places in
    // one library fall together.
    if (name == unknown_text && grouping.kind != Grouping::stack) {
      name = f.has_object ? std::string(base_name(f.object)) : std::string(unknown_text);
    } else if (name == unknown_text && f.has_object) {
      // In a view by stack the offset keeps such frames apart, for example "libx.so+0x1a2b".
      std::snprintf(where, sizeof where, "+0x%llx",
                    static_cast<unsigned long long>(f.object_offset));
      name = std::string(base_name(f.object)) + where;
    } else if (name == unknown_text) {
      std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(f.address));
      name = where;
    }
    // Folded stacks separate frames with ';', so one inside a name would split it into two frames.
    for (char& c : name)
      if (c == ';') c = ':';
    names.push_back(std::move(name));
  }
  // Put at the front, the outermost place, so that JNI stacks get a root of their own.
  if (is_jni(view.model.stack(stack).type)) names.insert(names.begin(), "[JNI]");
  return names;
}

}  // namespace quorbel::report
