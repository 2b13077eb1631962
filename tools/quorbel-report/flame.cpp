// The flame command: each allocating stack of the last snapshot, outermost frame first,
// weighted by its live bytes (or its allocated bytes), as folded lines
// "frame;frame;frame weight" that flame-graph tools read, or as a JSON tree. Stacks that
// fold to the same names (under --group-by) are added up.
#include <algorithm>
#include <functional>
#include <map>

#include "commands.h"

namespace quorbel::report {

namespace {

struct Folded {
  std::string line;  // "outer;...;inner"
  std::vector<std::string> names;
  int64_t weight;
};

// Folded stacks of the last snapshot in the order of their names; stacks whose names are
// the same under the grouping add up, and --top keeps the heaviest.
std::vector<Folded> folded_stacks(const RunView& view, const Options& options) {
  std::map<std::string, Folded> lines;  // by the folded line, as flame-graph tools sort
  for (const StackStats& s : view.model.stack_stats()) {
    if (!is_allocating(s.type) || !type_wanted(options, s.type, true)) continue;
    int64_t weight = options.weight_allocated ? static_cast<int64_t>(s.now.allocated) : s.value;
    if (weight <= 0) continue;
    std::vector<std::string> names = flame_names(view, s.id, view.model.grouping());
    std::string line;
    for (const std::string& name : names) line += (line.empty() ? "" : ";") + name;
    if (line.empty()) line = "[no frames]";
    auto [it, fresh] = lines.try_emplace(line, Folded{line, std::move(names), 0});
    it->second.weight += weight;
  }
  std::vector<Folded> out;
  for (auto& [line, folded] : lines) {
    if (options.min_bytes && folded.weight < *options.min_bytes) continue;
    out.push_back(std::move(folded));
  }
  if (options.top) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Folded& a, const Folded& b) { return a.weight > b.weight; });
    out.resize(std::min(out.size(), *options.top));
    std::sort(out.begin(), out.end(),
              [](const Folded& a, const Folded& b) { return a.line < b.line; });
  }
  return out;
}

struct Tree {
  struct Node {
    std::string name;
    int64_t value = 0;
    std::vector<uint32_t> children;
  };
  std::vector<Node> nodes{Node{"all", 0, {}}};
  std::map<std::pair<uint32_t, std::string>, uint32_t> index;

  void add(const std::vector<std::string>& names, int64_t weight) {
    uint32_t at = 0;
    nodes[0].value += weight;
    for (const std::string& name : names) {
      auto [it, fresh] = index.try_emplace({at, name}, static_cast<uint32_t>(nodes.size()));
      if (fresh) {
        nodes.push_back(Node{name, 0, {}});
        nodes[at].children.push_back(it->second);
      }
      at = it->second;
      nodes[at].value += weight;
    }
  }

  void write(uint32_t at, int64_t floor, Json& json,
             const std::function<void(Json&)>& root_fields = {}) const {
    const Node& node = nodes[at];
    json.begin_object().field("name", node.name).field("value", node.value);
    if (root_fields) root_fields(json);
    json.key("children").begin_array();
    std::vector<uint32_t> order = node.children;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return nodes[a].value > nodes[b].value; });
    for (uint32_t child : order)
      if (nodes[child].value >= floor) write(child, floor, json);
    json.end_array().end_object();
  }
};

void write_tree(const RunView& view, const Options& options, double min_fraction, Json& json,
                const std::function<void(Json&)>& root_fields) {
  Tree tree;
  for (const Folded& f : folded_stacks(view, options)) tree.add(f.names, f.weight);
  int64_t floor = static_cast<int64_t>(static_cast<double>(tree.nodes[0].value) * min_fraction);
  tree.write(0, std::max<int64_t>(floor, 1), json, root_fields);
}

}  // namespace

void write_flame_json(const RunView& view, const Options& options, double min_fraction,
                      Json& json) {
  write_tree(view, options, min_fraction, json, {});
}

void flame_command(const RunView& view, const Options& options, std::ostream& out,
                   std::ostream& err) {
  // Folded lines are data for other tools: the warning goes beside them, not among them.
  Drops drops = dropped_events(view.run, 0, none);
  if (drops.events > 0 && !options.json)
    err << "quorbel-report: warning: dropped events: "
        << drops_text(drops, view.run.snapshots.size())
        << "; a dropped free leaves its block live, so weights may be too high\n";
  if (options.json) {
    Json json(out);
    write_tree(view, options, 0, json, [&](Json& root) {
      root.field("group_by", grouping_name(view.model.grouping()));
      write_drops_json(drops, root);
    });
    out << "\n";
    return;
  }
  for (const Folded& f : folded_stacks(view, options)) out << f.line << " " << f.weight << "\n";
}

}  // namespace quorbel::report
