// Source lines and missing symbol names from libdw, reading each object as it lies on disk, placed
// at the base the report gave.
#include "symbols.h"

#include <elfutils/libdwfl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace quorbel::report {

// Resolves frames to names and source lines and formats them for display. Symbolizer::view fills a
// FrameView from the model's tables, asks libdw for what the report lacks, and frame_text turns
// the result into one line. Each object path is tried once per run and placed at the first base
// seen, so lookups go by object-relative offset and frames with another base still resolve. The
// caches for names, sources and demangled symbols are keyed by the model's ids, which makes
// begin_run necessary whenever those ids are reassigned.
struct Symbolizer::DebugObject {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  uint64_t placed_at = 0;  // the base of the first frame that named the object
  // Ending the session also frees its modules, so the module pointer must not be used or released
  // after this.
  ~DebugObject() {
    if (dwfl) dwfl_end(dwfl);
  }
};

// The agent writes a Java frame as object "[java]" and symbol "Class.method(File.java:12)"
// (or a label such as "<interpreter>"); it reads as a Java stack trace line, without an
// address, which for Java frames is a key rather than a place in memory.
static std::string java_frame_text(const std::string& symbol) {
  size_t open = symbol.find('(');
  // Labels, and symbols with nothing before the parenthesis, pass through unchanged.
  // "Main.run(Main.java:12)" becomes "Main.run (Main.java:12)".
  if (symbol.empty() || symbol[0] == '<' || open == std::string::npos || open == 0) return symbol;
  return symbol.substr(0, open) + " " + symbol.substr(open);
}

std::string frame_text(const FrameView& view) {
  if (view.object == "[java]") return java_frame_text(view.symbol);
  // Room for "+0x", 16 hex digits and the terminator, the longest a 64-bit offset can give.
  char offset[24];
  std::string out = view.symbol;
  // An offset within an object means the same in every process, so it is preferred; the raw
  // address is shown only when no object is known. Symbol "work" at offset 0x1a2b of
  // /usr/lib/libz.so reads "work (libz.so+0x1a2b)".
  if (view.has_object) {
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(view.object_offset));
    out += " (" + std::string(base_name(view.object)) + offset + ")";
  } else {
    std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(view.address));
    out += std::string(" (") + offset + ")";
  }
  if (!view.source.empty()) out += " at " + std::string(base_name(view.source));
  return out;
}

Symbolizer::Symbolizer(bool use_debug_info, std::optional<int64_t> run_start)
    : use_debug_info_(use_debug_info), run_start_(run_start) {}

// Defined here because destroying the unique_ptr map needs the complete DebugObject, which the
// header only declares.
Symbolizer::~Symbolizer() = default;

Symbolizer::DebugObject* Symbolizer::open(const std::string& path, uint64_t base) {
  auto found = objects_.find(path);
  if (found != objects_.end()) return found->second.get();
  auto object = std::make_unique<DebugObject>();
  struct stat info;
  // Requiring an absolute path rules out labels such as "[java]". A file modified after the run
  // started may not be the one that ran, so its lines could mislead; without a known start time
  // that check is skipped.
  bool usable = !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 &&
                S_ISREG(info.st_mode) && (!run_start_ || info.st_mtime <= *run_start_);
  if (usable) {
    static char* debuginfo_path = nullptr;
    // Static because the libdwfl session keeps pointers to the callbacks and to the path variable
    // for as long as it is open.
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_build_id_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = dwfl_offline_section_address,
        .debuginfo_path = &debuginfo_path,
    };
    object->dwfl = dwfl_begin(&callbacks);
    if (object->dwfl) {
      object->module = dwfl_report_elf(object->dwfl, path.c_str(), path.c_str(), -1, base, false);
      dwfl_report_end(object->dwfl, nullptr, nullptr);
      object->placed_at = base;
    }
  }
  DebugObject* out = object->module ? object.get() : nullptr;
  objects_.emplace(path, std::move(object));
  return out;
}

// Symbol and object ids mean something else in the next run, so the caches keyed by them would
// return wrong text. The objects are keyed by path, but whether one is usable depends on the run's
// start time, so they go too.
void Symbolizer::begin_run(std::optional<int64_t> run_start) {
  run_start_ = run_start;
  objects_.clear();
  demangled_.clear();
  sources_.clear();
  names_.clear();
}

// A return address points after the call; the call itself is one byte before.
static Dwarf_Addr call_site(uint64_t placed_at, uint64_t object_offset) {
  Dwarf_Addr at = placed_at + object_offset;
  // If the call is the last instruction of its line or function, the return address already
  // belongs to the next one. Offset 0x1234 in an object placed at 0x10000 is looked up as 0x11233;
  // zero is left alone so that it does not wrap around.
  return at > 0 ? at - 1 : at;
}

std::string Symbolizer::function_name(const Model& model, const Frame& frame) {
  const std::string& object = model.object_name(frame.object);
  if (!use_debug_info_ || frame.base == 0 || object == unknown_text) return {};
  uint64_t object_offset = frame.address - frame.base;
  // The entry is created before the lookup and stays empty when nothing is found, so a failed
  // lookup is not repeated either. The name is stored as the symbol table has it, and view
  // demangles it.
  auto [hit, first_time] = names_.try_emplace(std::make_pair(frame.object, object_offset));
  if (first_time)
    if (DebugObject* debug = open(object, frame.base))
      if (const char* name =
              dwfl_module_addrname(debug->module, call_site(debug->placed_at, object_offset)))
        hit->second = name;
  return hit->second;
}

FrameView Symbolizer::view(const Model& model, const Frame& frame) {
  FrameView view;
  view.object = model.object_name(frame.object);
  view.raw_symbol = model.symbol_name(frame.symbol);
  view.address = frame.address;
  view.has_object = frame.base != 0 && view.object != unknown_text;
  if (view.has_object) view.object_offset = frame.address - frame.base;
  auto [cached, fresh] = demangled_.try_emplace(frame.symbol);
  if (fresh) cached->second = demangle(view.raw_symbol);
  view.symbol = cached->second;
  if (!use_debug_info_ || !view.has_object) return view;

  // Debug information fills in only a name the report does not know; raw_symbol keeps the report's
  // own text in both cases.
  if (view.raw_symbol == unknown_text) {
    std::string name = function_name(model, frame);
    if (!name.empty()) view.symbol = demangle(name);
  }
  auto [hit, first_time] = sources_.try_emplace(std::make_pair(frame.object, view.object_offset));
  if (first_time) {
    if (DebugObject* object = open(view.object, frame.base)) {
      Dwfl_Line* line =
          dwfl_module_getsrc(object->module, call_site(object->placed_at, view.object_offset));
      int number = 0;
      if (const char* file =
              line ? dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr) : nullptr)
        hit->second = std::string(file) + ":" + std::to_string(number);
    }
  }
  view.source = hit->second;
  return view;
}

}  // namespace quorbel::report
