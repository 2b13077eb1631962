// Building the model while the reader streams: blocks of a snapshot are held as
// (stack, counters) pairs until its END line, so that an incomplete snapshot leaves no
// trace in the figures. Single-threaded.
#include "model.h"

#include <algorithm>
#include <cmath>

namespace quorbel::report {

namespace {

// Both steps can be undone, so different inputs give different results. The shift before the
// multiplication matters because a product only carries upwards: without it the upper bits of an
// address could not reach the lower ones, which pick the table slot.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Covers exactly what is_stack compares, the type and the addresses in order, so equal stacks hash
// alike. The + 1 keeps the first caller type from starting at zero, which mix would leave at zero.
// Adding the address again after mixing makes the result depend on the order of the frames.
uint64_t stack_hash(const Block& block) {
  uint64_t h = static_cast<uint64_t>(block.type) + 1;
  for (const FrameText& frame : block.frames) h = mix(h ^ frame.address) + frame.address;
  return mix(h);
}

void add(Counters& into, const Counters& more) {
  into.allocated += more.allocated;
  into.allocations += more.allocations;
  into.freed += more.freed;
  into.frees += more.frees;
}

}  // namespace

// Accepts what grouping_name writes, so the two must change together. The 7 is the length of
// "frames:", and a limit of 0 is refused because it would compare no frames and put all stacks of
// a type into one group.
std::optional<Grouping> parse_grouping(std::string_view text) {
  if (text == "stack") return Grouping{Grouping::stack, 0};
  if (text == "function") return Grouping{Grouping::function, 0};
  if (text == "application") return Grouping{Grouping::application, 0};
  if (!text.starts_with("frames:")) return std::nullopt;
  auto limit = parse_decimal(text.substr(7), UINT32_MAX);
  if (!limit || *limit == 0) return std::nullopt;
  return Grouping{Grouping::frames, static_cast<uint32_t>(*limit)};
}

std::string grouping_name(const Grouping& grouping) {
  switch (grouping.kind) {
    case Grouping::stack:
      return "stack";
    case Grouping::function:
      return "function";
    case Grouping::application:
      return "application";
    case Grouping::frames:
      break;
  }
  return "frames:" + std::to_string(grouping.frame_limit);
}

int64_t stack_value(CallerType type, const Counters& c) {
  if (is_allocating(type)) return static_cast<int64_t>(c.allocated - c.freed);
  return static_cast<int64_t>(c.allocated);
}

// The next free index is offered as the value and is used only if the name is new, so an index
// equals the name's position in names. Indices stay valid until reset_stacks replaces the whole
// table.
uint32_t Model::Interned::add(std::string_view name) {
  auto [it, fresh] = index.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
  if (fresh) names.emplace_back(name);
  return it->second;
}

// Sorted once here because find_or_add and find_or_add_group look ids up with binary_search.
Model::Model(ModelOptions options) : options_(std::move(options)) {
  std::sort(options_.series.begin(), options_.series.end());
  std::sort(options_.group_series.begin(), options_.group_series.end());
}

// With run 0 the answer moves on with each run that begins. A numbered run gives null until it has
// begun: asking for run 3 after two runs finds nothing.
const RunInfo* Model::selected() const {
  if (options_.run == 0) return runs_.empty() ? nullptr : &runs_.back();
  return options_.run <= runs_.size() ? &runs_[options_.run - 1] : nullptr;
}

// Stack, group, object and symbol numbers all start again from 0, so everything indexed by them
// has to be emptied together. epoch_ may keep counting, since the new records start with an epoch
// of none.
void Model::reset_stacks() {
  stacks_.clear();
  frames_.clear();
  addresses_.clear();
  keys_.clear();
  successor_.clear();
  previous_ = none;
  // The size must be a power of two, as slots are found by masking with size - 1; a zero marks a
  // free slot.
  table_.assign(1024, 0);
  hashes_.clear();
  groups_.clear();
  group_index_.clear();
  demangled_.clear();
  demangled_done_.clear();
  group_pending_.clear();
  group_epoch_.clear();
  group_series_slot_.clear();
  objects_ = Interned{};
  symbols_ = Interned{};
  captured_.clear();
  captured_present_.clear();
  series_slot_.clear();
  series_.clear();
  series_blocks_.clear();
  sum_minutes_ = sum_minutes_squared_ = 0;
  origin_ = options_.first_snapshot;
  traced_ = listed_any_ = false;
}

void Model::run_begins(const RunHeader& header) {
  // When the last run is wanted, each run is taken in as if it were the last, and the one before
  // gives up its snapshots once a newer one begins.
  if (options_.run == 0 && !runs_.empty()) runs_.back().snapshots = {};
  RunInfo run;
  run.number = static_cast<uint32_t>(runs_.size() + 1);
  run.header = header;
  runs_.push_back(std::move(run));
  active_ = options_.run == 0 || options_.run == runs_.back().number;
  taking_ = options_.snapshot_limit > 0;
  in_snapshot_ = false;
  // Leaving before the reset is what keeps the selected run's stacks: with run 2 chosen, the start
  // of run 3 must not clear them.
  if (!active_) return;
  reset_stacks();
  // Told only after the reset, so that the namer starts on the new object numbers.
  if (options_.namer) options_.namer->begin_run(header.start_time);
}

void Model::snapshot_begins(const SnapshotHeader& header) {
  in_snapshot_ = true;
  if (!active()) return;
  current_ = SnapshotInfo{};
  current_.line = header.line;
  current_.time_text = header.time_text;
  current_.time = header.time;
  current_.max_pending = header.max_pending;
  current_.discarded_events = header.discarded_events;
  pending_.clear();
  // A new epoch makes the pending slots noted in keys_ and the sums in group_pending_ stale at
  // once, without a pass over all stacks and groups. previous_ is kept, so that the last block of
  // one snapshot predicts the first of the next.
  ++epoch_;
}

// Refills from hashes_, which must already hold every id in the table. The ids are known to be
// distinct, so only a free slot is sought and no stack is compared.
void Model::grow_stack_table() {
  std::vector<uint64_t> bigger(table_.size() * 2, 0);
  size_t mask = bigger.size() - 1;
  for (uint32_t id = 0; id < hashes_.size(); ++id) {
    size_t at = hashes_[id] & mask;
    while (bigger[at]) at = (at + 1) & mask;
    bigger[at] = (hashes_[id] & 0xffffffff00000000ULL) | (id + 1);
  }
  table_.swap(bigger);
}

// The frames a group compares: all of them, or the innermost few.
static uint32_t compared_frames(const Grouping& grouping, uint32_t frame_count) {
  return grouping.kind == Grouping::frames ? std::min(grouping.frame_limit, frame_count)
                                           : frame_count;
}

// Each frame's best name; then, from the names, where the stack meets the application and
// the category of its blocks.
void Model::name_frames(StackRecord& record) {
  // The record's frames must already be in frames_, but the record itself need not be in stacks_
  // yet.
  std::vector<NamedFrame> named;
  named.reserve(record.frame_count);
  for (uint32_t i = 0; i < record.frame_count; ++i) {
    Frame& f = frames_[record.first_frame + i];
    f.name = f.symbol;
    if (symbols_.names[f.symbol] == "*Unknown*") {
      std::string found = options_.namer ? options_.namer->function_name(*this, f) : "";
      // An interned name may equal one the report gave elsewhere, and then both frames share an
      // index and group together.
      f.name = found.empty() ? none : symbols_.add(found);
    }
  }
  // Sized only after the loop above, which may have added symbols. The loop below adds none, so
  // the demangled strings stay in place while named is being built and used.
  demangled_.resize(symbols_.names.size());
  demangled_done_.resize(symbols_.names.size());
  for (uint32_t i = 0; i < record.frame_count; ++i) {
    const Frame& f = frames_[record.first_frame + i];
    const std::string& object = objects_.names[f.object];
    if (f.name == none) {
      // A frame without a name still takes its place, because the positions application_path
      // returns are used as frame positions of this stack.
      named.push_back({object, {}});
      continue;
    }
    // Demangled once per symbol, however many stacks pass through it; Java names are taken as they
    // stand.
    if (!demangled_done_[f.name]) {
      demangled_[f.name] =
          object == java_object ? symbols_.names[f.name] : demangle(symbols_.names[f.name]);
      demangled_done_[f.name] = 1;
    }
    named.push_back({object, demangled_[f.name]});
  }
  ApplicationPath path = application_path(named);
  auto position = [](size_t at) {
    return at == std::string_view::npos ? none : static_cast<uint32_t>(at);
  };
  record.application_frame = position(path.application);
  record.api_frame = position(path.api);
  record.library_frame = position(path.library);
  record.entry_frame = position(path.entry);
  record.native_frame = position(path.native);
  record.category = stack_category(named, path);
}

// What the stacks of one group share, as bytes: equal keys, one group. The portable form
// names objects and functions by their text, for comparing the groups of two processes.
std::string Model::group_key(uint32_t stack, bool portable, bool& by_application) const {
  const StackRecord& s = stacks_[stack];
  // The caller type leads the key, which keeps stacks of different types in different groups.
  std::string key(1, static_cast<char>('0' + static_cast<int>(s.type)));
  by_application = options_.grouping.kind == Grouping::application && s.application_frame != none;
  // Eight raw bytes per value need no separator, but they hold this process's own indices, so the
  // portable form avoids them.
  auto append = [&key](uint64_t value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  if (by_application) {
    auto symbol = [&](uint32_t at) -> std::string_view {
      return at == none ? std::string_view{} : symbols_.names[frames_[s.first_frame + at].symbol];
    };
    // 'A' and the 'F' below keep the two forms of key apart, so that a path into the application
    // cannot equal a list of frames. The newlines are written even when a part is missing: method
    // M entering libz.so without a library gives "M", an empty line, then "libz.so".
    key += 'A';
    // The application method and the object its path enters native code by: one leak is
    // one group whichever JDK entries it took (a kept stream's constructor and its reads).
    key += java_method(symbol(s.application_frame));
    key += '\n';
    // Through a library, the class it was entered by: under a framework's method that calls
    // the application, each of the application's classes (see application_path).
    if (s.library_frame != none) key += java_class(java_method(symbol(s.api_frame)));
    key += '\n';
    if (s.native_frame != none)
      key += objects_.names[frames_[s.first_frame + s.native_frame].object];
    return key;
  }
  key += 'F';
  uint32_t count = compared_frames(options_.grouping, s.frame_count);
  for (uint32_t i = 0; i < count; ++i) {
    const Frame& f = frames_[s.first_frame + i];
    // Nobody can name it: its place in its object. Code outside any object (the JIT's,
    // with Java frames off) moves as it is recompiled, so that its address would part one
    // caller's stacks by tier: such frames compare alike.
    bool placed = f.base != 0 && objects_.names[f.object] != "*Unknown*";
    // With base 0x7000 and address 0x7420 the place is 0x420, which stays the same when the object
    // is loaded elsewhere. The portable form writes it in decimal, as "+1056".
    uint64_t where = placed ? f.address - f.base : 0;
    if (portable) {
      key += '\n' + objects_.names[f.object] + '\t';
      key += f.name != none ? symbols_.names[f.name] : "+" + std::to_string(where);
      continue;
    }
    append(f.object);
    // Symbol indices have 32 bits, so the top bit sets places apart from names: place 0x420
    // becomes 0x8000000000000420 and cannot be taken for symbol 0x420.
    append(f.name != none ? f.name : uint64_t{1} << 63 | where);
  }
  return key;
}

// Under Grouping::stack this still compares by function over all frames, since raw addresses would
// not match between processes.
std::string Model::portable_group_key(uint32_t stack) const {
  bool by_application = false;
  return group_key(stack, true, by_application);
}

// Needs the stack in stacks_ with its frames named, as the key is built from both. Under
// Grouping::stack nothing is added, and the accessors below read an empty groups_ as "a group is
// its stack".
uint32_t Model::find_or_add_group(uint32_t stack) {
  if (options_.grouping.kind == Grouping::stack) return stack;
  bool by_application = false;
  auto [it, fresh] = group_index_.try_emplace(group_key(stack, false, by_application),
                                              static_cast<uint32_t>(groups_.size()));
  if (!fresh) return it->second;
  uint32_t id = it->second;
  GroupRecord group;
  group.type = stacks_[stack].type;
  group.representative = stack;
  group.by_application = by_application;
  groups_.push_back(group);
  // groups_, group_pending_, group_epoch_ and group_series_slot_ are all indexed by group id and
  // must grow together.
  group_pending_.emplace_back();
  group_epoch_.push_back(none);
  // Group series share series_ and series_blocks_ with the stacks' series; -1 means that none is
  // kept.
  int32_t slot = -1;
  if (options_.every_group_series ||
      std::binary_search(options_.group_series.begin(), options_.group_series.end(), id)) {
    slot = static_cast<int32_t>(series_.size());
    series_.emplace_back();
    series_blocks_.emplace_back();
  }
  group_series_slot_.push_back(slot);
  return id;
}

bool Model::is_stack(uint32_t id, const Block& block) const {
  const StackKey& k = keys_[id];
  // The count is checked first, so that the loop stays within this stack's own addresses.
  if (k.type != block.type || k.frame_count != block.frames.size()) return false;
  for (size_t i = 0; i < block.frames.size(); ++i)
    if (addresses_[k.first_frame + i] != block.frames[i].address) return false;
  return true;
}

// The agent writes a run's stacks in the same order in every snapshot: the stack that
// followed this one last time most likely follows it again, which spares the table.
uint32_t Model::find(const Block& block) {
  if (previous_ != none) {
    uint32_t guess = successor_[previous_];
    // The guess is compared in full, so a stack that is new or out of order costs one comparison
    // and then goes through the table.
    if (guess != none && is_stack(guess, block)) return guess;
  }
  return find_or_add(block);
}

uint32_t Model::find_or_add(const Block& block) {
  uint64_t hash = stack_hash(block);
  uint64_t tag = hash & 0xffffffff00000000ULL;
  size_t mask = table_.size() - 1;
  size_t at = hash & mask;
  // Ends at the first free slot, which is where a new stack goes. Such a slot exists because the
  // table is kept at most half full. Different tags prove different stacks; equal ones still need
  // is_stack.
  for (; table_[at]; at = (at + 1) & mask) {
    if ((table_[at] & 0xffffffff00000000ULL) != tag) continue;
    // The cast drops the tag and leaves id + 1; the 1 keeps a used slot from being zero even when
    // its tag is.
    uint32_t id = static_cast<uint32_t>(table_[at]) - 1;
    if (is_stack(id, block)) return id;
  }
  uint32_t id = static_cast<uint32_t>(stacks_.size());
  table_[at] = tag | (id + 1);
  StackRecord record;
  record.type = block.type;
  record.first_frame = static_cast<uint32_t>(frames_.size());
  record.frame_count = static_cast<uint32_t>(block.frames.size());
  for (const FrameText& f : block.frames) {
    uint32_t symbol = symbols_.add(f.symbol);
    // The name starts as the report's symbol, and name_frames then settles it.
    frames_.push_back({objects_.add(f.object), symbol, symbol, f.base, f.offset, f.address});
    addresses_.push_back(f.address);
  }
  name_frames(record);
  stacks_.push_back(record);
  hashes_.push_back(hash);
  // One row per stack with one cell per capture, the layout that commit and captured index.
  captured_.resize(stacks_.size() * options_.captures.size());
  captured_present_.resize(stacks_.size() * options_.captures.size());
  int32_t slot = -1;
  // Without groups each stack is its own group, so keeping every group's series means keeping
  // every stack's.
  bool every = options_.every_group_series && options_.grouping.kind == Grouping::stack;
  if (every || std::binary_search(options_.series.begin(), options_.series.end(), id)) {
    slot = static_cast<int32_t>(series_.size());
    series_.emplace_back();
    series_blocks_.emplace_back();
  }
  series_slot_.push_back(slot);
  // Comes after the hash is stored, since growing rebuilds from hashes_. A table of 1024 slots
  // holds 512 stacks, and the 513th doubles it.
  if (stacks_.size() * 2 > table_.size()) grow_stack_table();
  stacks_[id].group = find_or_add_group(id);
  StackKey key;
  key.first_frame = record.first_frame;
  key.frame_count = record.frame_count;
  // Read from stacks_, because the local record was copied there before its group was known.
  key.group = stacks_[id].group;
  key.type = block.type;
  keys_.push_back(key);
  successor_.push_back(none);
  return id;
}

// Only holds the counters; the stacks' and groups' figures change in snapshot_ends. The stack
// itself is entered at once, so one met only in an incomplete snapshot keeps its number, with
// first_seen still none.
void Model::block(const Block& block) {
  if (!active()) return;
  uint32_t id = find(block);
  if (previous_ != none) successor_[previous_] = id;
  previous_ = id;
  StackKey& k = keys_[id];
  add(current_.totals[static_cast<size_t>(block.type)], block.counters);
  ++current_.blocks;
  // A stack listed twice is summed into one entry, because commit_series expects each stack once
  // per snapshot: a second call would look like a return after a gap. Three blocks of two stacks
  // give blocks = 3 and two pending entries.
  if (k.pending_epoch == epoch_) {
    add(pending_[k.pending_slot].second, block.counters);
    return;
  }
  k.pending_epoch = epoch_;
  k.pending_slot = static_cast<uint32_t>(pending_.size());
  pending_.emplace_back(id, block.counters);
}

// Expects rising snapshot numbers, each at most once per series. With values 100, unlisted, 40
// from the origin on, the third snapshot counts one rise from 0, sets the fall to 100 and puts the
// low of 0 at the second.
void Model::commit_series(Series& s, CallerType type, const Counters& counters, uint32_t snapshot,
                          double minutes) const {
  int64_t value = stack_value(type, counters);
  int64_t before = 0;  // its value at the previous snapshot; growth is measured from it
  bool rose = false;
  if (s.first_seen == none) {
    s.first_seen = snapshot;
    if (snapshot == origin_) s.first = counters;
    rose = snapshot > origin_ && value > 0;
    // Unlisted before, it held nothing at the snapshot before this one.
    s.low = snapshot == origin_ ? value : 0;
    // Cannot go below zero: a snapshot other than the origin comes after it.
    s.low_at = snapshot == origin_ ? snapshot : snapshot - 1;
  } else if (s.last_seen + 1 == snapshot) {
    before = s.last_value;
    rose = value > before;
  } else {
    rose = value > 0;  // it fell to nothing while unlisted, and rose again
    s.fall = std::max(s.fall, s.high);
    s.low = 0;
    s.low_at = snapshot - 1;
  }
  if (rose) {
    ++s.grew;
    if (current_.discarded_events > 0) {
      ++s.grew_with_drops;
      s.growth_with_drops += value - before;
    }
  }
  // An equal value moves the low forward too, so the growth window starts as late as possible: 50,
  // 50, 80 grows from the second 50.
  if (value <= s.low) {
    s.low = value;
    s.low_at = snapshot;
  }
  // The high is raised first, so that a new high counts as no fall.
  s.high = std::max(s.high, value);
  s.fall = std::max(s.fall, s.high - value);
  s.last_seen = snapshot;
  s.last_value = value;
  s.last = counters;
  long double v = static_cast<long double>(value);
  // Snapshots that do not list the series need no call, as a value of zero adds nothing to these
  // three sums.
  s.sum_value += v;
  s.sum_minutes_value += minutes * v;
  s.sum_value_squared += v * v;
}

void Model::commit(uint32_t id, const Counters& counters, uint32_t snapshot, double minutes) {
  StackRecord& s = stacks_[id];
  commit_series(s, s.type, counters, snapshot, minutes);
  if (!groups_.empty()) {
    uint32_t group = keys_[id].group;
    // The first member committed in a snapshot clears the group's sum and queues the group; the
    // others add to it.
    if (group_epoch_[group] != epoch_) {
      group_epoch_[group] = epoch_;
      group_pending_[group] = Counters{};
      pending_groups_.push_back(group);
    }
    add(group_pending_[group], counters);
  }
  for (size_t k = 0; k < options_.captures.size(); ++k) {
    // No early exit, since the same snapshot may be asked for more than once. Snapshots before
    // first_snapshot are not committed, so they leave nothing here.
    if (options_.captures[k] != snapshot) continue;
    captured_[id * options_.captures.size() + k] = counters;
    captured_present_[id * options_.captures.size() + k] = 1;
  }
  if (int32_t slot = series_slot_[id]; slot >= 0) keep_value(slot, s.type, counters, snapshot);
}

void Model::keep_value(int32_t slot, CallerType type, const Counters& counters, uint32_t snapshot) {
  auto& values = series_[static_cast<size_t>(slot)];
  auto& blocks = series_blocks_[static_cast<size_t>(slot)];
  // Fills snapshots that did not list it with zeros: listed at 0 and 3, it holds four values with
  // two zeros between. Nothing is added after its last listing, so the series can be shorter than
  // the run.
  values.resize(snapshot + 1, 0);
  blocks.resize(snapshot + 1, 0);
  values[snapshot] = stack_value(type, counters);
  blocks[snapshot] = is_allocating(type) ? live_count(counters) : 0;
}

void Model::snapshot_ends(uint64_t) {
  in_snapshot_ = false;
  RunInfo& run = runs_.back();
  // Counted for runs and snapshots that are not taken in as well, ahead of the check below.
  ++run.snapshot_count;
  if (!active()) return;
  uint32_t index = static_cast<uint32_t>(run.snapshots.size());
  // Without both times the written period stands in: index 3 with a period of 10 gives 0.5
  // minutes.
  if (index > 0 && current_.time && run.snapshots[0].time)
    current_.minutes = static_cast<double>(*current_.time - *run.snapshots[0].time) / 60.0;
  else
    current_.minutes =
        static_cast<double>(index) * static_cast<double>(run.header.write_period) / 60.0;
  if (index == 0) current_.minutes = 0;
  // Must precede the update of listed_any_; an empty snapshot after the first block is not marked.
  if (current_.blocks == 0 && !listed_any_) current_.before_tracing = true;
  listed_any_ = listed_any_ || current_.blocks > 0;
  bool counted = index >= options_.first_snapshot;
  if (counted && !traced_) {
    // Until something is traced the figures start anew at each snapshot: the last one
    // before tracing began, where every value is zero, is where they start.
    bool held_before = index > options_.first_snapshot;
    // For snapshots with 0, 0 and 5 blocks the origin goes to 0, then 1, and stays at 1 for the
    // third, so growth starts from an empty snapshot. If the first counted one already lists
    // blocks, it is the origin itself. The time sums restart along with it.
    if (current_.blocks == 0 || !held_before) {
      origin_ = index;
      sum_minutes_ = sum_minutes_squared_ = 0;
    }
    traced_ = current_.blocks > 0;
  }
  if (counted) {
    // Stacks go first, because commit gathers the group sums that the next loop takes. A group
    // whose members gain 10 and lose 10 is thus seen as flat.
    for (const auto& [id, counters] : pending_) commit(id, counters, index, current_.minutes);
    for (uint32_t g : pending_groups_) {
      GroupRecord& group = groups_[g];
      commit_series(group, group.type, group_pending_[g], index, current_.minutes);
      if (int32_t slot = group_series_slot_[g]; slot >= 0)
        keep_value(slot, group.type, group_pending_[g], index);
    }
    // Added once per counted snapshot, whether or not a given series was listed in it.
    long double x = current_.minutes;
    sum_minutes_ += x;
    sum_minutes_squared_ += x * x;
  }
  pending_.clear();
  pending_groups_.clear();
  // current_ is given away only here, since commit_series still reads its discarded_events.
  run.snapshots.push_back(std::move(current_));
  if (run.snapshots.size() >= options_.snapshot_limit) taking_ = false;
}

void Model::note(const std::string& text) {
  snapshot_incomplete(text);  // kept and shown with the others, in file order
}

void Model::snapshot_incomplete(const std::string& note) {
  notes_.push_back(note);
  if (!runs_.empty()) runs_.back().notes.push_back(note);
  in_snapshot_ = false;
  // The held counters are dropped before reaching any figure.
  pending_.clear();
}

// The view points into frames_, so it lasts only until another stack is added or a run resets
// them.
std::span<const Frame> Model::frames(uint32_t id) const {
  const StackRecord& s = stacks_[id];
  return std::span<const Frame>(frames_).subspan(s.first_frame, s.frame_count);
}

std::optional<Counters> Model::captured(uint32_t id, size_t k) const {
  if (k >= options_.captures.size()) return std::nullopt;
  if (options_.captures[k] == none) {
    const RunInfo* run = selected();
    const StackRecord& s = stacks_[id];
    // The last counters count only if the run's final snapshot listed the stack; older ones would
    // pass for current.
    if (!run || run->snapshots.empty() || s.last_seen + 1 != run->snapshots.size())
      return std::nullopt;
    return s.last;
  }
  size_t at = id * options_.captures.size() + k;
  if (!captured_present_[at]) return std::nullopt;
  return captured_[at];
}

std::span<const int64_t> Model::series(uint32_t id) const {
  int32_t slot = series_slot_[id];
  if (slot < 0) return {};
  return series_[static_cast<size_t>(slot)];
}

// Turns the running sums into figures without changing them, so it can be called between
// snapshots. A series unlisted in the last snapshot has a value of 0, and its growth is then minus
// its first value.
StackStats Model::series_stats(const Series& s, CallerType type, uint32_t id) const {
  const RunInfo* run = selected();
  size_t all = run ? run->snapshots.size() : 0;
  size_t n = all > origin_ ? all - origin_ : 0;  // snapshots in the figures
  StackStats out;
  out.id = id;
  out.type = type;
  if (n == 0 || s.first_seen == none) return out;
  bool listed_now = s.last_seen + 1 == all;
  if (listed_now) out.now = s.last;
  // One first listed after the origin started from nothing, so its first counters stay zero.
  if (s.first_seen == origin_) out.first = s.first;
  out.value = stack_value(type, out.now);
  out.first_value = stack_value(type, out.first);
  out.growth = out.value - out.first_value;
  out.periods = static_cast<uint32_t>(n - 1);
  out.grew = s.grew;
  out.grew_with_drops = s.grew_with_drops;
  out.growth_with_drops = s.growth_with_drops;
  const SnapshotInfo& last = run->snapshots.back();
  double span = last.minutes - run->snapshots[origin_].minutes;
  out.growth_per_minute = span > 0 ? static_cast<double>(out.growth) / span : std::nan("");
  // Unlisted now, it holds nothing now: no growth window, and a fall from its high.
  out.fall = listed_now ? s.fall : std::max(s.fall, s.high);
  // For 50, 20, 80 the window runs from the second snapshot and its growth is 60. A low at the
  // last snapshot leaves no window.
  if (listed_now && s.low_at + 1 < all && out.value > s.low) {
    out.growth_from = s.low_at;
    out.window_growth = out.value - s.low;
    double window = last.minutes - run->snapshots[s.low_at].minutes;
    out.window_rate = window > 0 ? static_cast<double>(out.window_growth) / window : std::nan("");
  }
  // One snapshot gives no line, and n - 1 would be a zero divisor below.
  if (n < 2) return out;

  long double count = static_cast<long double>(n);
  // Each term is scaled by n, which cancels in the ratios. Values 10, 20, 30 at minutes 0, 1, 2
  // give sxx = 6, sxy = 60 and syy = 600, so a slope of 10 and a fit of 1.
  long double sxx = count * sum_minutes_squared_ - sum_minutes_ * sum_minutes_;
  long double sxy = count * s.sum_minutes_value - sum_minutes_ * s.sum_value;
  long double syy = count * s.sum_value_squared - s.sum_value * s.sum_value;
  if (sxx > 0) out.slope_per_minute = static_cast<double>(sxy / sxx);
  // A flat series has syy = 0 and keeps a fit of 0; the clamp takes off rounding beyond 1.
  if (sxx > 0 && syy > 0)
    out.fit = std::clamp(static_cast<double>(sxy * sxy / (sxx * syy)), 0.0, 1.0);
  out.grew_fraction = static_cast<double>(s.grew) / static_cast<double>(n - 1);
  // A flat or falling line keeps a steady growth of 0, whatever its fit.
  if (out.slope_per_minute > 0)
    out.steady_growth = out.slope_per_minute * out.fit * out.grew_fraction;
  return out;
}

StackStats Model::stats(uint32_t id) const {
  StackStats out = series_stats(stacks_[id], stacks_[id].type, id);
  out.category = stacks_[id].category;
  return out;
}

std::vector<StackStats> Model::stack_stats() const {
  std::vector<StackStats> out;
  for (uint32_t id = 0; id < stacks_.size(); ++id)
    if (stacks_[id].first_seen != none) out.push_back(stats(id));
  return out;
}

size_t Model::group_count() const {
  return options_.grouping.kind == Grouping::stack ? stacks_.size() : groups_.size();
}

uint32_t Model::group_representative(uint32_t group) const {
  return groups_.empty() ? group : groups_[group].representative;
}

bool Model::by_application(uint32_t group) const {
  return !groups_.empty() && groups_[group].by_application;
}

StackStats Model::group_stats(uint32_t group) const {
  if (groups_.empty()) return stats(group);
  StackStats out = series_stats(groups_[group], groups_[group].type, group);
  // The category is the first member's; the others' are not consulted.
  out.category = stacks_[groups_[group].representative].category;
  return out;
}

std::vector<StackStats> Model::group_stats() const {
  if (groups_.empty()) return stack_stats();
  std::vector<std::vector<uint32_t>> members = group_members();
  std::vector<StackStats> out;
  for (uint32_t id = 0; id < groups_.size(); ++id) {
    if (groups_[id].first_seen == none) continue;
    out.push_back(group_stats(id));
    // Counts listed members only, so it can be less than the number of stacks that share the key.
    out.back().stacks = static_cast<uint32_t>(members[id].size());
  }
  return out;
}

std::span<const int64_t> Model::group_series(uint32_t group) const {
  if (groups_.empty()) return series(group);
  int32_t slot = group_series_slot_[group];
  if (slot < 0) return {};
  return series_[static_cast<size_t>(slot)];
}

std::span<const int64_t> Model::series_blocks(uint32_t id) const {
  int32_t slot = series_slot_[id];
  if (slot < 0) return {};
  return series_blocks_[static_cast<size_t>(slot)];
}

std::span<const int64_t> Model::group_series_blocks(uint32_t group) const {
  if (groups_.empty()) return series_blocks(group);
  int32_t slot = group_series_slot_[group];
  if (slot < 0) return {};
  return series_blocks_[static_cast<size_t>(slot)];
}

std::vector<std::vector<uint32_t>> Model::group_members() const {
  // Sized by all groups, listed or not, so that a group's number can index the result; members
  // follow in ascending stack order.
  std::vector<std::vector<uint32_t>> members(group_count());
  for (uint32_t id = 0; id < stacks_.size(); ++id)
    if (stacks_[id].first_seen != none) members[stacks_[id].group].push_back(id);
  return members;
}

}  // namespace quorbel::report
