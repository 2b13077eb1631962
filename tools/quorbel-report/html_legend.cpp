// Labels for the chart's legend, worked out on the frames of the charted lines alone.
#include "html_legend.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

namespace quorbel::report {

namespace {

std::string hex_text(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

ChartFrames stack_frames(const RunView& view, uint32_t id) {
  ChartFrames line;
  line.type = view.model.stack(id).type;
  for (const Frame& frame : view.model.frames(id)) {
    FrameView v = view.symbols.view(view.model, frame);
    bool known = v.symbol != unknown_text;
    std::string name = known ? v.symbol
                       : v.has_object
                           ? std::string(base_name(v.object)) + "+" + hex_text(v.object_offset)
                           : hex_text(v.address);
    line.sites.push_back(known ? name + "+" + hex_text(frame.offset) : name);
    line.names.push_back(std::move(name));
    line.known.push_back(known);
  }
  return line;
}

ChartFrames group_frames(const RunView& view, uint32_t group, std::span<const uint32_t> members) {
  uint32_t stack = view.model.group_representative(group);
  ChartFrames line;
  line.type = view.model.stack(stack).type;
  if (view.model.by_application(group)) {
    std::string heading = application_heading(view, members);
    line.names.push_back(heading);
    line.sites.push_back(heading);
    line.known.push_back(true);
    return line;
  }
  for (const Frame& frame : shared_frames(view, stack)) {
    FrameView v = view.symbols.view(view.model, frame);
    bool known = v.symbol != unknown_text;
    std::string name = known ? v.symbol : shared_frame_text(v);
    line.sites.push_back(
        known && v.has_object ? name + " (" + std::string(base_name(v.object)) + ")" : name);
    line.names.push_back(std::move(name));
    line.known.push_back(known);
  }
  return line;
}

size_t common_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

struct Label {
  std::string frame;  // the frame that tells the line apart
  std::string path;   // the frames at which other lines branch off, up to that one
};

// Where a line parts from every other charted line of its type: the first frame, from
// the innermost, that none of them shares with it. Lines equal by name are told apart by
// call site.
Label distinguishing_frame(const std::vector<ChartFrames>& lines, size_t i) {
  const ChartFrames& s = lines[i];
  bool by_site = false;
  for (size_t j = 0; j < lines.size(); ++j)
    if (j != i && lines[j].type == s.type && lines[j].names == s.names) by_site = true;
  const auto& tokens = by_site ? s.sites : s.names;
  if (tokens.empty()) return {"(no frames)", "(no frames)"};
  // A line that is all of another's innermost part is told by where it ends.
  bool ends = false;
  std::vector<size_t> branches{0};
  for (size_t j = 0; j < lines.size(); ++j) {
    if (j == i || lines[j].type != s.type) continue;
    size_t shared = common_prefix(tokens, by_site ? lines[j].sites : lines[j].names);
    ends = ends || shared == tokens.size();
    branches.push_back(std::min(shared, tokens.size() - 1));
  }
  std::sort(branches.begin(), branches.end());
  branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
  size_t at = branches.back();
  Label label;
  label.frame = tokens[at];
  // A frame without a symbol (a JIT-compiled Java frame, say) says little: name the
  // nearest inner frame that has a symbol beside it.
  size_t inner = at;
  while (!s.known[at] && inner > 0 && !s.known[inner - 1]) --inner;
  if (!s.known[at] && inner > 0) {
    const char* joint = inner < at ? " \u2190 \u2026 \u2190 " : " \u2190 ";
    label.frame = s.names[inner - 1] + joint + label.frame;
  }
  // Lines that share a path up to where another branches off show the same frames there,
  // and differ at the first depth where they branch from each other: the path is unique.
  for (size_t k = 0; k < branches.size(); ++k) {
    if (k > 0)
      label.path += branches[k] == branches[k - 1] + 1 ? " \u2190 " : " \u2190 \u2026 \u2190 ";
    label.path += tokens[branches[k]];
  }
  if (ends) {
    label.frame += " (last frame)";
    label.path += " (last frame)";
  }
  return label;
}

}  // namespace

ChartFrames chart_frames(const RunView& view, uint32_t group, std::span<const uint32_t> members) {
  return is_group_view(view) ? group_frames(view, group, members) : stack_frames(view, group);
}

std::vector<std::string> legend_labels(const std::vector<ChartFrames>& lines) {
  std::vector<Label> found;
  std::map<std::string, int> uses;
  for (size_t i = 0; i < lines.size(); ++i) {
    found.push_back(distinguishing_frame(lines, i));
    if (lines[i].type != CallerType::allocator) {
      std::string type = " (" + std::string(caller_type_name(lines[i].type)) + ")";
      found.back().frame += type;
      found.back().path += type;
    }
    ++uses[found.back().frame];
  }
  std::vector<std::string> labels;
  std::map<std::string, int> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    std::string label = uses[found[i].frame] > 1 ? found[i].path : found[i].frame;
    // Names that coincide across objects could still collide: the rank settles it.
    if (taken[label]++) label += " [#" + std::to_string(i + 1) + "]";
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace quorbel::report
