// The flame command: each allocating stack of the last snapshot, outermost frame first,
// weighted by its live bytes (or its allocated bytes), as folded lines
// "frame;frame;frame weight" that flame-graph tools read, or as a JSON tree. Stacks that
// fold to the same names are added up.
#include <algorithm>
#include <map>

#include "commands.h"

namespace quorbel::report {

namespace {

struct Weighted {
  uint32_t stack;
  int64_t weight;
};

std::vector<Weighted> weighted_stacks(const RunView& view, const Options& options) {
  std::vector<Weighted> out;
  for (const StackStats& s : view.model.stack_stats()) {
    if (!is_allocating(s.type) || !type_wanted(options, s.type, true)) continue;
    int64_t weight = options.weight_allocated ? static_cast<int64_t>(s.now.allocated) : s.value;
    if (weight <= 0 || (options.min_bytes && weight < *options.min_bytes)) continue;
    out.push_back({s.id, weight});
  }
  if (options.top) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Weighted& a, const Weighted& b) { return a.weight > b.weight; });
    out.resize(std::min(out.size(), *options.top));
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

  void write(uint32_t at, int64_t floor, Json& json) const {
    const Node& node = nodes[at];
    json.begin_object().field("name", node.name).field("value", node.value);
    json.key("children").begin_array();
    std::vector<uint32_t> order = node.children;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return nodes[a].value > nodes[b].value; });
    for (uint32_t child : order)
      if (nodes[child].value >= floor) write(child, floor, json);
    json.end_array().end_object();
  }
};

}  // namespace

void write_flame_json(const RunView& view, const Options& options, double min_fraction,
                      Json& json) {
  Tree tree;
  for (const Weighted& w : weighted_stacks(view, options))
    tree.add(flame_names(view, w.stack), w.weight);
  int64_t floor = static_cast<int64_t>(static_cast<double>(tree.nodes[0].value) * min_fraction);
  tree.write(0, std::max<int64_t>(floor, 1), json);
}

void flame_command(const RunView& view, const Options& options, std::ostream& out) {
  if (options.json) {
    Json json(out);
    write_flame_json(view, options, 0, json);
    out << "\n";
    return;
  }
  std::map<std::string, int64_t> folded;
  for (const Weighted& w : weighted_stacks(view, options)) {
    std::string line;
    for (const std::string& name : flame_names(view, w.stack)) {
      if (!line.empty()) line += ';';
      line += name;
    }
    if (line.empty()) line = "[no frames]";
    folded[line] += w.weight;
  }
  for (const auto& [line, weight] : folded) out << line << " " << weight << "\n";
}

}  // namespace quorbel::report
