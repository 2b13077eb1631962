// The pprof command: one snapshot of a run, or the change between two, as the gzip-compressed
// profile.proto that `go tool pprof` and continuous-profiling systems read. The message is
// built with the classes protoc generates from pprof's own schema and compressed by zlib.
//
// The sample types are those of Go's heap profiles, so that viewers choose the same defaults:
// alloc_objects and alloc_space (allocations since start-up, or between the two snapshots),
// inuse_objects and inuse_space (live blocks and bytes, or their growth). One sample per
// allocating stack, or per group under --group-by, labelled with its caller type and the
// category of native memory its frames tell. Native frames are locations at their return
// addresses within mappings of their objects; Java frames, whose addresses are keys rather
// than places in memory, are locations of their method and source line alone.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <unordered_map>

#include "commands.h"
#include "profile.pb.h"

namespace quorbel::report {

namespace {

namespace pb = perftools::profiles;

constexpr int64_t nanos_per_second = 1'000'000'000;

struct Values {
  int64_t alloc_objects = 0, alloc_space = 0, inuse_objects = 0, inuse_space = 0;
  bool any() const { return alloc_objects || alloc_space || inuse_objects || inuse_space; }
};

Values values_of(const Counters& c) {
  return {static_cast<int64_t>(c.allocations), static_cast<int64_t>(c.allocated), live_count(c),
          static_cast<int64_t>(c.allocated - c.freed)};
}

Values operator-(const Values& a, const Values& b) {
  return {a.alloc_objects - b.alloc_objects, a.alloc_space - b.alloc_space,
          a.inuse_objects - b.inuse_objects, a.inuse_space - b.inuse_space};
}

Values& operator+=(Values& a, const Values& b) {
  a.alloc_objects += b.alloc_objects;
  a.alloc_space += b.alloc_space;
  a.inuse_objects += b.inuse_objects;
  a.inuse_space += b.inuse_space;
  return a;
}

// A Java frame's symbol, "pkg.Class.method(File.java:12)", "Class.method(Native Method)"
// or a label such as "<interpreter>", as a function and a line. The file is named by the
// class's package as a source tree lays it out ("pkg/File.java"), as IDEs and pprof's
// source view look for it.
struct JavaFunction {
  std::string name, file;
  int64_t line = 0;
};

JavaFunction java_function(const std::string& symbol) {
  std::string_view method = java_method(symbol);
  if (method.empty()) return {symbol, "", 0};
  JavaFunction function{std::string(method), "", 0};
  std::string_view source = java_source(symbol);
  size_t colon = source.rfind(':');
  std::string_view file = source.substr(0, colon);
  if (colon != std::string_view::npos)
    if (auto line = parse_decimal(source.substr(colon + 1), INT64_MAX))
      function.line = static_cast<int64_t>(*line);
  if (!file.ends_with(".java") && !file.ends_with(".kt") && !file.ends_with(".scala"))
    return function;  // "Native Method", "Unknown Source"
  std::string_view class_name = java_class(method);
  size_t dot = class_name.rfind('.');
  std::string package(dot == std::string_view::npos ? "" : class_name.substr(0, dot));
  for (char& c : package)
    if (c == '.') c = '/';
  function.file = (package.empty() ? "" : package + "/") + std::string(file);
  return function;
}

// "path:line" from the symbolizer, split.
std::pair<std::string, int64_t> source_line(const std::string& source) {
  size_t colon = source.rfind(':');
  if (colon == std::string::npos) return {source, 0};
  auto line = parse_decimal(std::string_view(source).substr(colon + 1), INT64_MAX);
  return {source.substr(0, colon), line ? static_cast<int64_t>(*line) : 0};
}

class ProfileBuilder {
 public:
  explicit ProfileBuilder(const RunView& view) : view_(view) { string_id(""); }

  pb::Profile& profile() { return profile_; }

  int64_t string_id(const std::string& text) {
    auto [it, fresh] = strings_.try_emplace(text, static_cast<int64_t>(strings_.size()));
    if (fresh) profile_.add_string_table(text);
    return it->second;
  }

  void add_sample_type(const std::string& type, const std::string& unit) {
    pb::ValueType* value_type = profile_.add_sample_type();
    value_type->set_type(string_id(type));
    value_type->set_unit(string_id(unit));
  }

  void add_sample(std::span<const Frame> frames, const Values& values,
                  const std::vector<std::pair<std::string, std::string>>& labels) {
    pb::Sample* sample = profile_.add_sample();
    for (const Frame& frame : frames) sample->add_location_id(location_id(frame));
    if (frames.empty()) sample->add_location_id(no_frames_location());
    for (int64_t value :
         {values.alloc_objects, values.alloc_space, values.inuse_objects, values.inuse_space})
      sample->add_value(value);
    for (const auto& [key, text] : labels) {
      pb::Label* label = sample->add_label();
      label->set_key(string_id(key));
      label->set_str(string_id(text));
    }
  }

 private:
  using FrameKey =
      std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>;  // object symbol base address

  // `system_name` is the mangled name, where there is one: viewers that simplify names
  // (pprof drops C++ parameters) start from it, and leave a function without one as named.
  uint64_t function_id(const std::string& name, const std::string& system_name,
                       const std::string& file) {
    auto [it, fresh] = functions_.try_emplace({name, system_name, file}, 0);
    if (!fresh) return it->second;
    pb::Function* function = profile_.add_function();
    it->second = static_cast<uint64_t>(profile_.function_size());
    function->set_id(it->second);
    function->set_name(string_id(name));
    function->set_system_name(string_id(system_name));
    function->set_filename(string_id(file));
    return it->second;
  }

  pb::Mapping& mapping(const Frame& frame) {
    auto [it, fresh] = mappings_.try_emplace({frame.object, frame.base}, profile_.mapping_size());
    if (fresh) {
      pb::Mapping* mapping = profile_.add_mapping();
      mapping->set_id(static_cast<uint64_t>(profile_.mapping_size()));
      mapping->set_memory_start(frame.base);
      mapping->set_filename(string_id(view_.model.object_name(frame.object)));
    }
    return *profile_.mutable_mapping(it->second);
  }

  pb::Location* new_location() {
    pb::Location* location = profile_.add_location();
    location->set_id(static_cast<uint64_t>(profile_.location_size()));
    return location;
  }

  uint64_t location_id(const Frame& frame) {
    auto [it, fresh] =
        locations_.try_emplace({frame.object, frame.symbol, frame.base, frame.address}, 0);
    if (!fresh) return it->second;
    pb::Location* location = new_location();
    it->second = location->id();
    FrameView f = view_.symbols.view(view_.model, frame);
    if (f.object == java_object) {
      JavaFunction function = java_function(f.raw_symbol);
      pb::Line* line = location->add_line();
      line->set_function_id(function_id(function.name, "", function.file));
      line->set_line(function.line);
      return it->second;
    }
    location->set_address(frame.address);
    pb::Mapping* mapping = nullptr;
    if (f.has_object) {
      mapping = &this->mapping(frame);
      location->set_mapping_id(mapping->id());
      // Only the addresses seen are known of the object's extent.
      if (frame.address >= mapping->memory_limit()) mapping->set_memory_limit(frame.address + 1);
    }
    if (f.symbol == unknown_text) return it->second;
    auto [file, number] = source_line(f.source);
    pb::Line* line = location->add_line();
    bool mangled = f.raw_symbol != unknown_text && f.raw_symbol != f.symbol;
    line->set_function_id(function_id(f.symbol, mangled ? f.raw_symbol : "", file));
    line->set_line(number);
    if (mapping) {
      mapping->set_has_functions(true);
      if (!file.empty()) mapping->set_has_filenames(true);
      if (number != 0) mapping->set_has_line_numbers(true);
    }
    return it->second;
  }

  // A stack without frames still holds its bytes; a location says so where viewers show it.
  uint64_t no_frames_location() {
    if (no_frames_ != 0) return no_frames_;
    pb::Location* location = new_location();
    location->add_line()->set_function_id(function_id("[no frames]", "", ""));
    no_frames_ = location->id();
    return no_frames_;
  }

  const RunView& view_;
  pb::Profile profile_;
  std::unordered_map<std::string, int64_t> strings_;
  std::map<FrameKey, uint64_t> locations_;
  std::map<std::pair<uint32_t, uint64_t>, int> mappings_;  // (object, base): index
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> functions_;
  uint64_t no_frames_ = 0;
};

std::string gzip(const std::string& data) {
  z_stream stream{};
  // 15 bits of window, plus 16 for a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start compressing");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("zlib could not compress the profile");
  return out;
}

std::string snapshot_text(const RunInfo& run, uint32_t index) {
  return "snapshot " + std::to_string(index + 1) + " of " + std::to_string(run.snapshots.size()) +
         " (" + run.snapshots[index].time_text + ")";
}

}  // namespace

std::string pprof_default_output(const std::string& report) {
  if (report == "-")
    throw UsageError("pprof of standard input needs -o FILE (- for standard output)");
  std::filesystem::path path(report);
  return (path.parent_path() / (path.stem().string() + ".pb.gz")).string();
}

void pprof_command(const RunView& view, const PprofSnapshots& snapshots, const Options& options,
                   std::ostream& out, std::ostream& err) {
  for (CallerType type : options.types)
    if (!is_allocating(type))
      throw UsageError("pprof exports ALLOCATOR and JNI_ALLOCATOR stacks, not " +
                       std::string(caller_type_name(type)));
  const RunInfo& run = view.run;
  const Model& model = view.model;
  bool growth = snapshots.from.has_value();
  size_t to_capture = growth ? 1 : 0;

  ProfileBuilder builder(view);
  pb::Profile& profile = builder.profile();
  builder.add_sample_type("alloc_objects", "count");
  builder.add_sample_type("alloc_space", "bytes");
  builder.add_sample_type("inuse_objects", "count");
  builder.add_sample_type("inuse_space", "bytes");
  profile.set_default_sample_type(builder.string_id("inuse_space"));

  // A group's values are its members' summed; it shows with the frames its members share.
  std::map<uint32_t, Values> groups;
  for (uint32_t id = 0; id < model.stack_count(); ++id) {
    CallerType type = model.stack(id).type;
    if (!is_allocating(type) || !type_wanted(options, type, true)) continue;
    // A stack that a snapshot does not list holds nothing in it: the change is the plain
    // difference, as between the two snapshots' totals.
    Values values;
    if (auto to = model.captured(id, to_capture)) values = values_of(*to);
    if (growth)
      if (auto from = model.captured(id, 0)) values = values - values_of(*from);
    if (values.any()) groups[model.group_of(id)] += values;
  }
  for (const auto& [group, values] : groups) {
    if (!values.any()) continue;
    uint32_t stack = model.group_representative(group);
    builder.add_sample(shared_frames(view, stack), values,
                       {{"caller_type", std::string(caller_type_name(model.stack(stack).type))},
                        {"category", std::string(category_key(model.stack(stack).category))}});
  }

  const SnapshotInfo& last = run.snapshots[snapshots.to];
  if (last.time) profile.set_time_nanos(*last.time * nanos_per_second);
  if (growth) {
    const SnapshotInfo& first = run.snapshots[*snapshots.from];
    if (last.time && first.time)
      profile.set_duration_nanos((*last.time - *first.time) * nanos_per_second);
  } else {
    profile.set_duration_nanos(run.header.write_period * nanos_per_second);
  }

  std::string what = run.header.file + " run " + std::to_string(run.number) + ", " +
                     (growth ? "growth from " + snapshot_text(run, *snapshots.from) + " to " : "") +
                     snapshot_text(run, snapshots.to);
  profile.add_comment(builder.string_id("quorbel-report pprof: " + what));
  // A growth is touched only by the events dropped in its own periods.
  uint32_t first = growth ? *snapshots.from + 1 : 0;
  Drops drops = dropped_events(run, first, snapshots.to);
  if (drops.events > 0) {
    std::string text = "dropped events: " + drops_text(drops, snapshots.to + 1 - first) +
                       "; a dropped free leaves its block live";
    profile.add_comment(builder.string_id(text));
    err << "quorbel-report: warning: " << text << "\n";
  }

  std::string data;
  if (!profile.SerializeToString(&data))
    throw std::runtime_error("the profile could not be encoded");
  data = gzip(data);
  const std::string& path = options.output;
  if (path == "-") {
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  file.close();
  if (!file) throw std::runtime_error(path + ": cannot be written");
  if (options.json) {
    Json json(out);
    json.begin_object().field("command", "pprof").field("output", path);
    json.field("file", run.header.file).field("run", run.number);
    json.key("from_snapshot");
    if (growth)
      json.value(*snapshots.from + 1);
    else
      json.null();
    json.field("snapshot", snapshots.to + 1);
    json.field("group_by", grouping_name(model.grouping()));
    json.field("samples", static_cast<int64_t>(profile.sample_size()));
    write_drops_json(drops, json);
    json.end_object();
    out << "\n";
    return;
  }
  out << "wrote " << path << ": " << profile.sample_size() << " samples, " << what << "\n";
}

}  // namespace quorbel::report
