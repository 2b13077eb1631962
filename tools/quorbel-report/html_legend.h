// Legend labels of the HTML report's chart: each charted line (a group of stacks, or one
// stack) is named by the frame at which it parts from the other charted lines of its
// type, rather than by its innermost frame, which the stacks of one leak all share.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace quorbel::report {

// A charted line's frames, innermost first, as its label may name them: by name and by
// call site, which tells apart lines whose names are all alike.
struct ChartFrames {
  CallerType type = CallerType::allocator;
  std::vector<std::string> names, sites;
  std::vector<bool> known;  // the frame has a symbol
};

// A group's frames: in a grouped view the frames its members share, named by function
// (a frame without a symbol by its object, as groups compare them), told apart by object;
// each stack on its own otherwise, named by symbol (or object and offset), told apart by
// the offset into the symbol.
// A group by application path is named by its heading.
ChartFrames chart_frames(const RunView& view, uint32_t group, std::span<const uint32_t> members);

// One label per charted line, no two alike: the telling frame alone where that is unique,
// else the path of branching frames up to it.
std::vector<std::string> legend_labels(const std::vector<ChartFrames>& lines);

}  // namespace quorbel::report
