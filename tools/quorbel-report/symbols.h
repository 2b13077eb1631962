// How a frame is shown: its symbol demangled, its object and object-relative offset, and,
// where the object is still on disk with debug information, its source file and line.
// Objects are opened with elfutils' libdw once each and looked up lazily, only for the
// frames that are printed. Any failure (no file, a file newer than the run, no DWARF)
// leaves the frame as the report gave it. Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "frames.h"
#include "model.h"

namespace quorbel::report {

inline constexpr std::string_view unknown_text = "*Unknown*";

struct FrameView {
  std::string symbol;       // demangled; "*Unknown*" when nothing knows it
  std::string raw_symbol;   // as the report wrote it
  std::string object;       // path as the report wrote it
  bool has_object = false;  // the agent resolved the address to a loaded object
  uint64_t object_offset = 0;
  uint64_t address = 0;
  std::string source;  // "path:line", or empty
};

// "symbol (object+0xoffset)", and " at file:line" when known (file by its base name).
std::string frame_text(const FrameView& view);

class Symbolizer : public FrameNamer {
 public:
  // `use_debug_info` false: no file is opened. `run_start`: objects modified after it are
  // not trusted to be the ones that ran.
  Symbolizer(bool use_debug_info, std::optional<int64_t> run_start);
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  FrameView view(const Model& model, const Frame& frame);
  // The model's objects are numbered anew for each run it takes in.
  void begin_run(std::optional<int64_t> run_start) override;
  std::string function_name(const Model& model, const Frame& frame) override;

 private:
  struct DebugObject;
  DebugObject* open(const std::string& path, uint64_t base);

  bool use_debug_info_;
  std::optional<int64_t> run_start_;
  std::map<std::string, std::unique_ptr<DebugObject>> objects_;
  std::map<uint32_t, std::string> demangled_;
  std::map<std::pair<uint32_t, uint64_t>, std::string> sources_;
  std::map<std::pair<uint32_t, uint64_t>, std::string> names_;
};

}  // namespace quorbel::report
