// An independent checker for AVL tables: walks every node of a tree and reports the first
// broken invariant (search order, parent links, stored heights, balance, and the
// previous/next threads against the in-order sequence). Shared by the unit test and the
// fuzz target.
#ifndef QUORBEL_TESTS_AHT_AVL_WALKER_H
#define QUORBEL_TESTS_AHT_AVL_WALKER_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quorbel.h"

struct avl_walk {
  std::string fault;                    // empty when every invariant holds
  std::vector<aht_avl_node*> in_order;  // the nodes in key order
};

namespace avl_walker_detail {

inline std::string describe(const char* what, const aht_avl_node* node) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at node %p", what, static_cast<const void*>(node));
  return text;
}

// Returns the number of levels of the subtree, appending its nodes in order.
inline int levels(const aht_avl_node* node, const aht_avl_node* parent, avl_walk& walk) {
  if (node == nullptr || !walk.fault.empty()) return 0;
  if (node->parent != parent) {
    walk.fault = describe("parent link disagrees with child link", node);
    return 0;
  }
  int left = levels(node->left, node, walk);
  walk.in_order.push_back(const_cast<aht_avl_node*>(node));
  int right = levels(node->right, node, walk);
  if (!walk.fault.empty()) return 0;
  if (node->left_height != left || node->right_height != right) {
    walk.fault = describe("stored height differs from the subtree's levels", node);
  } else if (left - right > 1 || right - left > 1) {
    walk.fault = describe("unbalanced", node);
  }
  return 1 + std::max(left, right);
}

}  // namespace avl_walker_detail

inline avl_walk walk_avl_tree(const aht_avl_tree* tree) {
  avl_walk walk;
  avl_walker_detail::levels(tree->root, nullptr, walk);
  if (!walk.fault.empty()) return walk;
  const std::vector<aht_avl_node*>& nodes = walk.in_order;
  for (size_t i = 0; i < nodes.size(); ++i) {
    aht_avl_node* before = i > 0 ? nodes[i - 1] : nullptr;
    aht_avl_node* after = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
    if (before != nullptr && tree->compare(before->key, nodes[i]->key) >= 0) {
      walk.fault = avl_walker_detail::describe("keys out of order", nodes[i]);
    } else if (nodes[i]->previous != before || nodes[i]->next != after) {
      walk.fault = avl_walker_detail::describe("thread differs from key order", nodes[i]);
    }
    if (!walk.fault.empty()) break;
  }
  return walk;
}

#endif  // QUORBEL_TESTS_AHT_AVL_WALKER_H
