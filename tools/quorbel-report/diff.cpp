// The diff command: per-stack change between two snapshots of one run, or between the last
// snapshots of two inputs. Within a run stacks match by their return addresses; across
// inputs (other processes, other load addresses) by each frame's object and
// object-relative address, which survive a restart of the same binaries. Grouped, a change
// is the sum of its member stacks' changes, and lists those that changed below it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "commands.h"

namespace quorbel::report {

namespace {

// Works out what changed between two snapshots and prints it as ranked text or as JSON. Both
// commands follow one path: they make a Change per stack, merge the stacks of each group with
// group_change, and hand the list to report, which filters, orders and cuts it before writing.
// They differ in how stacks are paired: diff_command uses the stack numbers of one model,
// diff_files_command builds keys that hold across processes. Changes and sides only point to their
// RunView, so the views must outlive the report.
constexpr size_t default_top = 10;

// One end of the comparison. The snapshot must exist in the view's run, as its totals and time are
// read without a check.
struct Side {
  const RunView* view;
  uint32_t snapshot;  // 0-based
  std::string label;
};

// What the outputs say about dropped events: a text after "dropped events", and fields.
struct DropsReport {
  std::string text;
  // The commands store lambdas here that capture their local variables by reference, so this must
  // be called before the command returns; report does so.
  std::function<void(Json&)> write_json;
};

struct Change {
  const RunView* view;  // whose frames to show
  uint32_t stack;
  CallerType type;
  // Empty means the stack is absent on that side, which is not the same as counters of zero: only
  // an absent side gets the tag "new" or "gone".
  std::optional<Counters> from, to;
  int64_t value_change = 0, block_change = 0;
  std::vector<Change> members;           // of a group of several stacks: those that changed
  size_t stacks = 1;                     // in the group
  std::vector<uint32_t> heading_stacks;  // its members of `view`, for the group's heading
};

// An absent side counts as 0, so a new stack changes by its whole value and a gone one by minus
// that.
int64_t value_of(CallerType type, const std::optional<Counters>& c) {
  return c ? stack_value(type, *c) : 0;
}

Change make_change(const RunView* view, uint32_t stack, CallerType type,
                   std::optional<Counters> from, std::optional<Counters> to) {
  // The values are given by position, so a field added to Change or moved within it must be
  // matched here.
  Change change{view, stack, type, from, to, 0, 0, {}, 1, {}};
  change.value_change = value_of(type, to) - value_of(type, from);
  change.block_change = (to ? live_count(*to) : 0) - (from ? live_count(*from) : 0);
  return change;
}

// The sum stays empty until some member has counters. A group is therefore "new" only if none of
// its stacks was there before.
void add_to(std::optional<Counters>& into, const std::optional<Counters>& more) {
  if (!more) return;
  Counters sum = into.value_or(Counters{});
  sum.allocated += more->allocated;
  sum.allocations += more->allocations;
  sum.freed += more->freed;
  sum.frees += more->frees;
  into = sum;
}

int64_t magnitude(const Change& c) {
  return c.value_change < 0 ? -c.value_change : c.value_change;
}

// One change for the stacks of a group; the first member stands for it.
Change group_change(std::vector<Change> members) {
  std::optional<Counters> from, to;
  for (const Change& m : members) {
    add_to(from, m.from);
    add_to(to, m.to);
  }
  // The changes are worked out afresh from the summed counters. View, stack and type come from the
  // first member, so the list must not be empty.
  Change group = make_change(members[0].view, members[0].stack, members[0].type, from, to);
  group.stacks = members.size();
  // Stack numbers mean something only within their own model, so members seen through the other
  // view are left out of the heading's list.
  for (const Change& m : members)
    if (m.view == group.view) group.heading_stacks.push_back(m.stack);
  // A group of one keeps its member list empty, since it would only repeat the group itself.
  if (members.size() < 2) return group;
  // The group's size was stored before this, so the output can still say "2 of 5 stacks changed".
  std::erase_if(members,
                [](const Change& m) { return m.value_change == 0 && m.block_change == 0; });
  std::stable_sort(members.begin(), members.end(),
                   [](const Change& a, const Change& b) { return magnitude(a) > magnitude(b); });
  group.members = std::move(members);
  return group;
}

// Decides whether a group is shown, by its summed change: members of +100 and -100 bytes with
// equal block counts cancel out and the group is dropped.
bool keep(const Change& c, const Options& options) {
  if (!type_wanted(options, c.type, false)) return false;
  // Blocks count as well as bytes: one block of 64 bytes replaced by two of 32 is a change of 0
  // bytes but +1 block, and is kept unless a minimum size is asked for.
  if (c.value_change == 0 && c.block_change == 0) return false;
  // The minimum is in bytes, so it does not apply to unmatched frees and reallocs, whose values
  // are counts.
  if (is_allocating(c.type) && options.min_bytes) {
    int64_t size = c.value_change < 0 ? -c.value_change : c.value_change;
    if (size < *options.min_bytes) return false;
  }
  return true;
}

// Bytes and counts cannot be ranked against each other, so the allocating types come first and
// size decides within each kind. Growth and shrinkage rank alike, and ties keep the order they
// came in.
void order(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    bool a_bytes = is_allocating(a.type), b_bytes = is_allocating(b.type);
    if (a_bytes != b_bytes) return a_bytes;
    return magnitude(a) > magnitude(b);
  });
}

void write_counters_json(const char* name, CallerType type, const std::optional<Counters>& c,
                         Json& json) {
  json.key(name);
  // Null tells readers that the stack was absent on this side.
  if (!c) {
    json.null();
    return;
  }
  json.begin_object();
  if (is_allocating(type)) {
    json.field("live_bytes", stack_value(type, *c)).field("live_blocks", live_count(*c));
    json.field("allocated_bytes", c->allocated).field("allocations", c->allocations);
    json.field("freed_bytes", c->freed).field("frees", c->frees);
  } else {
    // For the unmatched types the allocated counter holds the number of events, so it is written
    // as a count.
    json.field("count", c->allocated);
  }
  json.end_object();
}

void write_side_json(const char* name, const Side& side, Json& json) {
  const RunInfo& run = side.view->run;
  json.key(name).begin_object();
  json.field("file", run.header.file).field("run", run.number);
  json.field("snapshot", side.snapshot + 1).field("time", run.snapshots[side.snapshot].time_text);
  // Counts the drops from the run's start up to this side's snapshot, because each loss also
  // affects the totals after it.
  write_drops_json(dropped_events(run, 0, side.snapshot), json);
  json.end_object();
}

std::string value_text(CallerType type, int64_t value, bool with_sign) {
  if (is_allocating(type)) return with_sign ? format_signed_bytes(value) : format_bytes(value);
  // Negative numbers bring their own minus, so only a positive change needs a sign: "+3", "-2",
  // "0".
  return (with_sign && value > 0 ? "+" : "") + std::to_string(value);
}

void print_change_line(const Change& c, std::ostream& out) {
  out << value_text(c.type, c.value_change, true);
  if (is_allocating(c.type)) {
    out << " live (" << (c.block_change > 0 ? "+" : "")
        << format_count(c.block_change, "block", "blocks") << ")";
  } else {
    bool frees = c.type == CallerType::unmatched_freer || c.type == CallerType::unmatched_jni_freer;
    bool one = c.value_change == 1 || c.value_change == -1;
    out << (frees ? " unmatched free" : " unmatched realloc") << (one ? "" : "s");
  }
  out << ": " << value_text(c.type, value_of(c.type, c.from), false) << " -> "
      << value_text(c.type, value_of(c.type, c.to), false);
  std::string tags;
  // The plain allocator is the usual case and gets no type tag.
  if (c.type != CallerType::allocator) tags += caller_type_name(c.type);
  if (!c.from) tags += tags.empty() ? "new" : ", new";
  if (!c.to) tags += tags.empty() ? "gone" : ", gone";
  if (!tags.empty()) out << "   [" << tags << "]";
}

void print_change(const Change& c, int rank, std::ostream& out) {
  char number[16];
  std::snprintf(number, sizeof number, "%4d. ", rank);
  out << number;
  print_change_line(c, out);
  if (c.stacks > 1)
    out << ", " << c.members.size() << " of "
        << format_count(static_cast<int64_t>(c.stacks), "stack", "stacks") << " changed";
  out << "\n";
  print_group_frames(*c.view, c.view->model.group_of(c.stack), c.heading_stacks, out);
  // For a single stack the frames printed above already say everything.
  if (c.stacks < 2) return;
  for (size_t i = 0; i < c.members.size() && i < members_shown; ++i) {
    out << "      - ";
    print_change_line(c.members[i], out);
    out << "\n";
    print_frames(*c.members[i].view, c.members[i].stack, out, 10);
  }
  // The members were sorted by size, so the ones only counted here have the smallest changes in
  // bytes.
  if (c.members.size() > members_shown)
    out << "      - "
        << format_count(static_cast<int64_t>(c.members.size() - members_shown), "more stack",
                        "more stacks")
        << "\n";
}

void write_change_json(const Change& c, Json& json) {
  json.field("type", caller_type_name(c.type));
  json.field(is_allocating(c.type) ? "change_bytes" : "change_count", c.value_change);
  if (is_allocating(c.type)) json.field("change_blocks", c.block_change);
  write_counters_json("from", c.type, c.from, json);
  write_counters_json("to", c.type, c.to, json);
}

void report(const Side& from, const Side& to, const DropsReport& drops, std::vector<Change> changes,
            const Options& options, std::ostream& out) {
  std::erase_if(changes, [&](const Change& c) { return !keep(c, options); });
  order(changes);
  // The list is already ordered with allocating types first; this finds where they end and, being
  // stable, keeps that order. The iterator stays valid only while the list is not altered.
  auto plain_end = std::stable_partition(changes.begin(), changes.end(),
                                         [](const Change& c) { return is_allocating(c.type); });
  // The limit holds for each section on its own, so the default can list ten allocating changes
  // and ten unmatched ones.
  size_t top = options.top.value_or(default_top);
  size_t plain = std::min<size_t>(static_cast<size_t>(plain_end - changes.begin()), top);
  size_t unmatched = std::min<size_t>(static_cast<size_t>(changes.end() - plain_end), top);
  // Holds the allocating changes first, then the unmatched ones, and the sections below address it
  // by position. With 14 and 3 changes and a limit of 10 it has 13 entries, the unmatched ones
  // starting at index 10.
  std::vector<Change> shown(changes.begin(), changes.begin() + static_cast<long>(plain));
  shown.insert(shown.end(), plain_end, plain_end + static_cast<long>(unmatched));

  // Reads the snapshot's own totals, so the live figures cover the whole run whatever types or
  // sizes the options filter out.
  auto total = [](const Side& side, CallerType type) {
    return stack_value(type,
                       side.view->run.snapshots[side.snapshot].totals[static_cast<size_t>(type)]);
  };
  if (options.json) {
    Json json(out);
    json.begin_object().field("command", "diff");
    json.field("group_by", grouping_name(from.view->model.grouping()));
    drops.write_json(json);
    write_side_json("from", from, json);
    write_side_json("to", to, json);
    json.key("live").begin_object();
    for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
      json.key(type == CallerType::allocator ? "allocator" : "jni_allocator").begin_object();
      json.field("from_bytes", total(from, type)).field("to_bytes", total(to, type)).end_object();
    }
    json.end_object().key("stacks").begin_array();
    for (const Change& c : shown) {
      json.begin_object();
      write_change_json(c, json);
      // Without a grouping an entry is a stack itself and gets its frames directly, with no
      // heading or member list.
      if (!is_group_view(*c.view)) {
        write_frames_json(*c.view, c.stack, json);
        json.end_object();
        continue;
      }
      json.field("stack_count", static_cast<uint64_t>(c.stacks));
      write_group_frames_json(*c.view, c.view->model.group_of(c.stack), c.heading_stacks, json);
      json.key("members").begin_array();
      // A group of one stack has an empty member list, so it is listed as its own member and
      // readers find at least one entry under "members".
      for (const Change& m : c.members.empty() ? std::vector<Change>{c} : c.members) {
        json.begin_object();
        write_change_json(m, json);
        write_frames_json(*m.view, m.stack, json);
        json.end_object();
      }
      json.end_array().end_object();
    }
    json.end_array().end_object();
    out << "\n";
    return;
  }
  out << "Change from " << from.label << "\n         to " << to.label << "\n";
  out << "  dropped events  " << drops.text << "\n";
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    int64_t a = total(from, type), b = total(to, type);
    // The JNI line is left out when both sides are zero; the JSON gives it regardless.
    if (type == CallerType::jni_allocator && a == 0 && b == 0) continue;
    out << (type == CallerType::allocator ? "  live          " : "  JNI reported  ")
        << format_bytes(a) << " -> " << format_bytes(b) << " (" << format_signed_bytes(b - a)
        << ")\n";
  }
  std::string grouped =
      is_group_view(*from.view) ? ", grouped by " + grouping_name(from.view->model.grouping()) : "";
  size_t plain_all = static_cast<size_t>(plain_end - changes.begin());
  size_t unmatched_all = changes.size() - plain_all;
  // Prints one run of the shown list, numbered from 1 in each section. The full number of changes
  // is passed as well, to tell an empty section from one cut by the limit.
  auto section = [&](const std::string& title, size_t first, size_t count, size_t all) {
    out << "\n" << title << grouped << "\n";
    if (all == 0) out << "  (none changed)\n";
    int rank = 0;
    for (size_t i = first; i < first + count; ++i) print_change(shown[i], ++rank, out);
    // With 14 changes and 10 shown this reads "4 more not shown: --top 10". With a limit of 0
    // nothing came before, so "more" is dropped.
    if (all > count)
      out << "  (" << all - count << (count ? " more" : "") << " not shown: --top " << top << ")\n";
  };
  section("Stacks by change in live bytes", 0, plain, plain_all);
  section("Unmatched frees and reallocs by change", plain, unmatched, unmatched_all);
}

// A stack's identity across processes: its type, then per frame the object and the
// address relative to it (the raw address when the agent knew no object). Under a
// grouping, its group's (Model::portable_group_key).
std::string portable_key(const Model& model, uint32_t id, const Grouping& grouping) {
  if (grouping.kind != Grouping::stack) return model.portable_group_key(id);
  std::string key(1, static_cast<char>('0' + static_cast<int>(model.stack(id).type)));
  char text[24];
  for (const Frame& f : model.frames(id)) {
    key += '\n';
    // An address can be made relative only with a known object and a base; otherwise it stays raw
    // and matches only where the other process has the same address.
    bool known = f.base != 0 && model.object_name(f.object) != unknown_text;
    if (known) key += model.object_name(f.object);
    // The base is taken off so that the load address does not matter: 0x7f40 in an object at
    // 0x7f00 gives 40, and so does 0x5540 in one at 0x5500.
    std::snprintf(text, sizeof text, "\t%llx",
                  static_cast<unsigned long long>(known ? f.address - f.base : f.address));
    key += text;
  }
  return key;
}

}  // namespace

// Compares snapshots a and b of one run. The model must already have captured their counters, a in
// slot 0 and b in slot 1, as those slots are read here as "from" and "to".
void diff_command(const RunView& view, uint32_t a, uint32_t b, const Options& options,
                  std::ostream& out) {
  std::vector<std::vector<Change>> groups(view.model.group_count());
  for (uint32_t id = 0; id < view.model.stack_count(); ++id) {
    // A stack that no snapshot has seen has nothing to compare. Skipping it can leave a group
    // empty, and such a group must not reach group_change, which reads its first member.
    if (view.model.stack(id).first_seen == none) continue;
    groups[view.model.group_of(id)].push_back(make_change(&view, id, view.model.stack(id).type,
                                                          view.model.captured(id, 0),
                                                          view.model.captured(id, 1)));
  }
  std::vector<Change> changes;
  for (std::vector<Change>& members : groups)
    if (!members.empty()) changes.push_back(group_change(std::move(members)));
  std::string run =
      ", run " + std::to_string(view.run.number) + " of " + std::to_string(view.run_count);
  // The user may name the later snapshot first. The change still runs from a to b, but ranges of
  // dropped events need the earlier one first.
  uint32_t early = std::min(a, b), late = std::max(a, b);
  // Events dropped in the earlier snapshot belong to what came before, so the range starts one
  // later. For indexes 3 and 5 it covers 4 and 5, which matches the count late - early given to
  // drops_text.
  Drops between = dropped_events(view.run, early + 1, late);
  Drops before = dropped_events(view.run, 0, early);
  DropsReport drops;
  drops.text = (between.events ? drops_text(between, late - early) : "none") + " between them";
  if (before.events) drops.text += "; " + drops_text(before, early + 1) + " up to the earlier";
  drops.write_json = [&](Json& json) {
    // This total runs from the start of the run to the later snapshot; the field after it gives
    // the part between the two.
    write_drops_json(dropped_events(view.run, 0, late), json);
    json.field("dropped_events_between", between.events);
  };
  report({&view, a, snapshot_label(view.run, a) + run},
         {&view, b, snapshot_label(view.run, b) + run}, drops, std::move(changes), options, out);
}

// Compares the last snapshots of two inputs, whose stack numbers have nothing in common, by
// pairing stacks under their portable keys.
void diff_files_command(const RunView& a, const RunView& b, const Options& options,
                        std::ostream& out) {
  struct Pair {
    std::optional<Counters> from, to;
    const RunView* view = nullptr;
    uint32_t stack = 0;
  };
  // The grouping of the first input serves for both, so the two models must be grouped the same
  // way for their keys to meet.
  Grouping grouping = a.model.grouping();
  std::map<std::string, std::map<std::string, Pair>> pairs;  // by group, then by stack
  auto collect = [&](const RunView& view, bool is_to) {
    for (const StackStats& s : view.model.stack_stats()) {
      // Only stacks present in the last snapshot take part. last_seen is 0-based, so in a run of 5
      // snapshots it must be 4.
      if (view.model.stack(s.id).last_seen + 1 != view.run.snapshots.size()) continue;
      Pair& pair = pairs[portable_key(view.model, s.id, grouping)]
                        [portable_key(view.model, s.id, Grouping{})];
      std::optional<Counters>& slot = is_to ? pair.to : pair.from;
      // Stacks of one input that differ only in load address share a key, so their counters are
      // added up rather than the last one replacing the others.
      Counters sum = slot.value_or(Counters{});
      sum.allocated += s.now.allocated;
      sum.allocations += s.now.allocations;
      sum.freed += s.now.freed;
      sum.frees += s.now.frees;
      slot = sum;
      // Frames are shown from the second input where it has the stack, and from the first
      // otherwise. Each pair gets its view here as it is made, so the loop below can use the
      // pointer without a check.
      if (is_to || !pair.view) pair.view = &view, pair.stack = s.id;
    }
  };
  collect(a, false);
  collect(b, true);
  std::vector<Change> changes;
  for (const auto& [group, stacks] : pairs) {
    std::vector<Change> members;
    // A key found in one input only leaves the other side empty, which shows as "new" or "gone".
    for (const auto& [key, pair] : stacks)
      members.push_back(make_change(pair.view, pair.stack, pair.view->model.stack(pair.stack).type,
                                    pair.from, pair.to));
    changes.push_back(group_change(std::move(members)));
  }
  auto label = [](const RunView& v) {
    uint32_t last = static_cast<uint32_t>(v.run.snapshots.size() - 1);
    return "the last snapshot of " + v.run.header.file + ": run " + std::to_string(v.run.number) +
           ", " + snapshot_label(v.run, last);
  };
  // Both runs need at least one snapshot, as the index of the last one is the count minus 1.
  uint32_t last_a = static_cast<uint32_t>(a.run.snapshots.size() - 1);
  uint32_t last_b = static_cast<uint32_t>(b.run.snapshots.size() - 1);
  Drops drops_a = dropped_events(a.run, 0, last_a), drops_b = dropped_events(b.run, 0, last_b);
  DropsReport drops;
  drops.text = a.run.header.file + " run " + std::to_string(a.run.number) + ": " +
               drops_text(drops_a, last_a + 1) + "; " + b.run.header.file + " run " +
               std::to_string(b.run.number) + ": " + drops_text(drops_b, last_b + 1);
  drops.write_json = [&](Json& json) {
    // One sum for both inputs; write_side_json gives each side's own share.
    json.field("dropped_events", drops_a.events + drops_b.events);
  };
  report({&a, last_a, label(a)}, {&b, last_b, label(b)}, drops, std::move(changes), options, out);
}

}  // namespace quorbel::report
