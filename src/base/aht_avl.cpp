// The AVL table: a height-balanced binary search tree over opaque pointer-size keys, ordered
// by the creator's comparison, with every node also threaded into a doubly linked chain in
// key order so that a walk needs no recursion or stack and survives insertions.
//
// Each node stores the number of levels of both of its subtrees. After an insertion or a
// deletion, a walk from the changed place always continues to the root, refreshing heights
// and rotating wherever one side is more than one level taller than the other.
//
// No locks and no state besides the trees: callers serialise access to each table. Memory
// comes from the private heap. Internal faults (a corrupt link, a failed self-check) print
// the tree and abort the process.
#include "base/aht_avl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/diagnostics.h"

// Atomic only so that a thread reading them while another installs is well defined; each
// pair is installed before the tables it serves are changed.
static std::atomic<void* (*)(size_t)> _allocator{dlmalloc};
static std::atomic<void (*)(void*)> _releaser{dlfree};

static inline void* _allocate(size_t bytes) {
  return _allocator.load(std::memory_order_relaxed)(bytes);
}

static inline void _release(void* block) {
  _releaser.load(std::memory_order_relaxed)(block);
}

void set_aht_avl_memory(void* (*allocate)(size_t), void (*release)(void*)) {
  _allocator.store(allocate != nullptr ? allocate : dlmalloc, std::memory_order_relaxed);
  _releaser.store(release != nullptr ? release : dlfree, std::memory_order_relaxed);
}

static inline int32_t _max(int32_t a, int32_t b) {
  return a > b ? a : b;
}

// Levels of the subtree topped by node: 0 when empty.
static inline int32_t _levels(const aht_avl_node* node) {
  return node != nullptr ? 1 + _max(node->left_height, node->right_height) : 0;
}

[[noreturn]] static void _fatal_tree_fault(aht_avl_tree* tree) {
  aht_print_tree(tree);
  std::fflush(stderr);
  std::fflush(stdout);
  std::abort();
}

// ---- Records ---------------------------------------------------------------------------

aht_avl_tree* aht_alloc_avl_tree(aht_compare_function compare, aht_to_string_function key_to_string,
                                 aht_to_string_function data_to_string) {
  auto* tree = static_cast<aht_avl_tree*>(_allocate(sizeof(aht_avl_tree)));
  if (tree == nullptr) return nullptr;
  tree->compare = compare;
  tree->key_to_string = key_to_string;
  tree->data_to_string = data_to_string;
  tree->root = nullptr;
  return tree;
}

// The exported _allocate_node and _get_reference may be interposed, so calls to them
// cannot be inlined; the table's own paths use these static twins.
static inline aht_avl_node* _new_node() {
  auto* node = static_cast<aht_avl_node*>(_allocate(sizeof(aht_avl_node)));
  if (node == nullptr) return nullptr;
  node->parent = nullptr;
  node->left = nullptr;
  node->right = nullptr;
  node->previous = nullptr;
  node->next = nullptr;
  node->key = nullptr;
  node->data = nullptr;
  node->left_height = 0;
  node->right_height = 0;
  return node;
}

aht_avl_node* _allocate_node(void) {
  return _new_node();
}

static void _node_recursive_free(aht_avl_node* node) {
  if (node == nullptr) return;
  _node_recursive_free(node->left);
  _node_recursive_free(node->right);
  _release(node);
}

void aht_avl_free(aht_avl_tree* tree) {
  if (tree == nullptr) return;
  _node_recursive_free(tree->root);
  _release(tree);
}

// ---- Links and rotations ---------------------------------------------------------------

static inline aht_avl_node** _link_of(aht_avl_tree* tree, aht_avl_node* node) {
  aht_avl_node* parent = node->parent;
  if (parent == nullptr) return &tree->root;
  if (parent->left == node) return &parent->left;
  if (parent->right == node) return &parent->right;
  std::fprintf(stderr, "Corrupt tree detected. Node = %p\n", static_cast<void*>(node));
  _fatal_tree_fault(tree);
}

aht_avl_node** _get_reference(aht_avl_tree* tree, aht_avl_node* node) {
  return _link_of(tree, node);
}

static void _rotate_right(aht_avl_node** link);

static void _rotate_left(aht_avl_node** link) {
  aht_avl_node* x = *link;
  aht_avl_node* y = x->right;
  if (y->left_height > y->right_height) {
    _rotate_right(&x->right);
    y = x->right;
  }
  y->parent = x->parent;
  x->parent = y;
  *link = y;
  x->right = y->left;
  if (x->right != nullptr) x->right->parent = x;
  y->left = x;
  x->left_height = _levels(x->left);
  x->right_height = _levels(x->right);
  y->left_height = 1 + _max(x->left_height, x->right_height);
  y->right_height = _levels(y->right);
}

static void _rotate_right(aht_avl_node** link) {
  aht_avl_node* x = *link;
  aht_avl_node* y = x->left;
  if (y->right_height > y->left_height) {
    _rotate_left(&x->left);
    y = x->left;
  }
  y->parent = x->parent;
  x->parent = y;
  *link = y;
  x->left = y->right;
  if (x->left != nullptr) x->left->parent = x;
  y->right = x;
  x->left_height = _levels(x->left);
  x->right_height = _levels(x->right);
  y->left_height = _levels(y->left);
  y->right_height = 1 + _max(x->left_height, x->right_height);
}

// Rotates at node's link until neither side of node is more than one level taller. The
// node that takes its place is examined by the caller's next step up.
static inline void _rebalance_node(aht_avl_tree* tree, aht_avl_node* node) {
  while (node->right_height - node->left_height > 1) _rotate_left(_link_of(tree, node));
  while (node->left_height - node->right_height > 1) _rotate_right(_link_of(tree, node));
}

// ---- Search and insertion --------------------------------------------------------------

int aht_avl_search(aht_avl_tree* tree, void* key, void** data) {
  aht_avl_node* node = tree->root;
  if (node == nullptr) return 1;
  aht_compare_function compare = tree->compare;
  for (;;) {
    int32_t order = compare(node->key, key);
    if (order == 0) {
      *data = node->data;
      return 0;
    }
    aht_avl_node* child = order < 0 ? node->right : node->left;
    if (child == nullptr) return order < 0 ? 4 : 2;
    node = child;
  }
}

static aht_avl_node* _new_entry(void* key, void* data, int line) {
  aht_avl_node* node = _new_node();
  if (node == nullptr) {
    report_fixed_error("Malloc failed!", kAhtAvlFile, line);
    return nullptr;
  }
  node->key = key;
  node->data = data;
  return node;
}

// The rebalancing walk from start upwards: each node's heights are refreshed from its
// children and the node is rebalanced. The walk ends at the root, or early once the
// height that a parent holds for the subtree just settled is already right: above that
// point every height is as it was and every node was balanced, so going on to the root
// would change nothing. That test is only sound where the parent's heights were right
// before the change and untouched by it: on an insertion's path; for a deletion, from the
// deleted node's former parent (settled_from) upwards; and never below the top of a
// rotation, whose own parent still holds the height from before the rotation.
static void _rebalance_upwards(aht_avl_tree* tree, aht_avl_node* start,
                               const aht_avl_node* settled_from, bool settled) {
  const aht_avl_node* rotated_top = nullptr;
  for (aht_avl_node* walk = start; walk != nullptr; walk = walk->parent) {
    if (walk == settled_from) settled = true;
    walk->left_height = _levels(walk->left);
    walk->right_height = _levels(walk->right);
    int32_t lean = walk->right_height - walk->left_height;
    if (lean > 1 || lean < -1) {
      aht_avl_node** link = _link_of(tree, walk);
      _rebalance_node(tree, walk);
      rotated_top = *link;  // walk has moved down; the walk climbs back through the top
      continue;
    }
    if (rotated_top != nullptr) {
      if (walk != rotated_top) continue;
      rotated_top = nullptr;
    }
    aht_avl_node* parent = walk->parent;
    if (settled && parent != nullptr) {
      int32_t held = parent->left == walk ? parent->left_height : parent->right_height;
      if (held == 1 + _max(walk->left_height, walk->right_height)) return;
    }
  }
}

// Adds an entry, or replaces the data of the entry with an equal key; *previous gets the
// data replaced, or null for a new entry.
static int _insert(aht_avl_tree* tree, void* key, void* data, void** previous) {
  static constexpr int kRootLine = 430;
  static constexpr int kLeftLine = 473;
  static constexpr int kRightLine = 507;

  *previous = nullptr;
  aht_avl_node* node = tree->root;
  if (node == nullptr) {
    aht_avl_node* entry = _new_entry(key, data, kRootLine);
    if (entry == nullptr) return 1;
    tree->root = entry;
    return 0;
  }
  aht_compare_function compare = tree->compare;
  int32_t order;
  for (;;) {
    order = compare(node->key, key);
    if (order == 0) {
      *previous = node->data;
      node->data = data;
      return 0;
    }
    aht_avl_node* child = order < 0 ? node->right : node->left;
    if (child == nullptr) break;
    node = child;
  }
  aht_avl_node* entry;
  if (order < 0) {
    entry = _new_entry(key, data, kRightLine);
    if (entry == nullptr) return 4;
    entry->parent = node;
    node->right = entry;
    entry->previous = node;
    entry->next = node->next;
    if (node->next != nullptr) node->next->previous = entry;
    node->next = entry;
  } else {
    entry = _new_entry(key, data, kLeftLine);
    if (entry == nullptr) return 2;
    entry->parent = node;
    node->left = entry;
    entry->next = node;
    entry->previous = node->previous;
    if (node->previous != nullptr) node->previous->next = entry;
    node->previous = entry;
  }
  _rebalance_upwards(tree, entry, nullptr, true);
  return 0;
}

int aht_avl_insert(aht_avl_tree* tree, void* key, void* data) {
  void* previous;
  return _insert(tree, key, data, &previous);
}

int aht_avl_insert_replacing(aht_avl_tree* tree, void* key, void* data, void** previous) {
  return _insert(tree, key, data, previous);
}

// ---- Deletion --------------------------------------------------------------------------

// Takes doomed out of the tree: its taller child takes its place, and that child's inner
// subtree moves to the nearest free end on the other side. Returns where the rebalancing
// walk starts (null when the tree became empty).
static aht_avl_node* _splice_out(aht_avl_tree* tree, aht_avl_node* doomed) {
  aht_avl_node** link = _link_of(tree, doomed);
  if (doomed->left == nullptr && doomed->right == nullptr) {
    *link = nullptr;
    return doomed->parent;
  }
  aht_avl_node* start;
  // By the heights, the taller child takes the place (the left one on a tie); a missing
  // child is never chosen, whatever a damaged tree's heights say.
  bool right_heir = doomed->left == nullptr ||
                    (doomed->right != nullptr && doomed->left_height < doomed->right_height);
  if (right_heir) {
    aht_avl_node* heir = doomed->right;
    aht_avl_node* inner = heir->left;
    // Balance guarantees a left side to take the inner subtree; without one (a damaged
    // tree) the inner subtree simply stays where it is.
    if (inner != nullptr && doomed->left != nullptr) {
      aht_avl_node* greatest = doomed->left;
      while (greatest->right != nullptr) greatest = greatest->right;
      greatest->right = inner;
      inner->parent = greatest;
      heir->left = doomed->left;
      start = inner;
    } else {
      if (doomed->left != nullptr) heir->left = doomed->left;
      start = heir;
    }
    *link = heir;
    if (heir->left != nullptr) heir->left->parent = heir;
    heir->parent = doomed->parent;
  } else {
    aht_avl_node* heir = doomed->left;
    aht_avl_node* inner = heir->right;
    if (inner != nullptr && doomed->right != nullptr) {
      aht_avl_node* smallest = doomed->right;
      while (smallest->left != nullptr) smallest = smallest->left;
      smallest->left = inner;
      inner->parent = smallest;
      heir->right = doomed->right;
      start = inner;
    } else {
      if (doomed->right != nullptr) heir->right = doomed->right;
      start = heir;
    }
    *link = heir;
    if (heir->right != nullptr) heir->right->parent = heir;
    heir->parent = doomed->parent;
  }
  return start;
}

int aht_avl_delete(aht_avl_tree* tree, void* key, void** data) {
  aht_avl_node* node = tree->root;
  aht_compare_function compare = tree->compare;
  for (;;) {
    if (node == nullptr) return 1;
    int32_t order = compare(node->key, key);
    if (order == 0) break;
    node = order < 0 ? node->right : node->left;
  }
  if (data != nullptr) *data = node->data;
  if (node->previous != nullptr) node->previous->next = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;

  const aht_avl_node* former_parent = node->parent;
  aht_avl_node* walk = _splice_out(tree, node);
  _release(node);
  _rebalance_upwards(tree, walk, former_parent, false);
  return 0;
}

// ---- Walk ------------------------------------------------------------------------------

void* aht_avl_tree_iterate(aht_avl_tree* tree, aht_avl_node** cursor) {
  aht_avl_node* node = *cursor;
  if (node == nullptr) {
    // The first entry is the leftmost node, the one without a previous entry. Reaching it
    // by left links takes a logarithmic number of steps; by previous links it would take
    // one step for every entry that orders before the root (half the table).
    node = tree->root;
    if (node == nullptr) return nullptr;
    while (node->left != nullptr) node = node->left;
  } else {
    node = node->next;
    if (node == nullptr) return nullptr;
  }
  *cursor = node;
  return node->data;
}

// ---- Debugging print and self-check ----------------------------------------------------

// A printer's text cut to its first 10 characters, copied at once so that a printer that
// reuses one buffer for every call still prints each value's own text.
struct _node_text {
  char bytes[11];
};

static _node_text _text_of(aht_to_string_function to_string, void* value) {
  _node_text text{};
  const char* source = to_string(value);
  if (source == nullptr) source = "(null)";
  for (size_t i = 0; i < sizeof(text.bytes) - 1 && source[i] != '\0'; ++i) {
    text.bytes[i] = source[i];
  }
  return text;
}

static void _print_node(aht_avl_tree* tree, aht_avl_node* node) {
  void* self = node;
  void* left = node->left;
  void* right = node->right;
  void* parent = node->parent;
  void* previous = node->previous;
  void* next = node->next;
  void* parent_key = node->parent != nullptr ? node->parent->key : nullptr;
  if (tree->key_to_string != nullptr) {
    _node_text parent_text{};
    if (node->parent != nullptr) parent_text = _text_of(tree->key_to_string, parent_key);
    _node_text key_text = _text_of(tree->key_to_string, node->key);
    _node_text data_text = _text_of(tree->key_to_string, node->data);
    std::printf("Node,%p,%d,%d,%p,%p,%p,%s,%s,%s,%p,%p\n", self, node->left_height,
                node->right_height, left, right, parent, parent_text.bytes, key_text.bytes,
                data_text.bytes, previous, next);
  } else if (tree->data_to_string != nullptr) {
    _node_text data_text = _text_of(tree->data_to_string, node->data);
    std::printf("Node,%p,%d,%d,%p,%p,%p,%p,%p,%s,%p,%p\n", self, node->left_height,
                node->right_height, left, right, parent, parent_key, node->key, data_text.bytes,
                previous, next);
  } else {
    std::printf("Node,%p,%d,%d,%p,%p,%p,%p,%p,%p,%p,%p\n", self, node->left_height,
                node->right_height, left, right, parent, parent_key, node->key, node->data,
                previous, next);
  }
}

static void _print_subtree(aht_avl_tree* tree, aht_avl_node* node) {
  if (node == nullptr) return;
  _print_node(tree, node);
  _print_subtree(tree, node->left);
  _print_subtree(tree, node->right);
}

void aht_print_tree(aht_avl_tree* tree) {
  if (tree->root == nullptr) {
    std::printf("Tree %p is empty\n", static_cast<void*>(tree));
    return;
  }
  std::printf("Start Print Tree\n");
  _print_subtree(tree, tree->root);
  std::printf("End Print Tree\n");
}

// Post-order check of stored heights and balance; returns the larger of node's heights.
static int32_t _node_check_consistency(aht_avl_tree* tree, aht_avl_node* node) {
  int32_t left = node->left != nullptr ? 1 + _node_check_consistency(tree, node->left) : 0;
  int32_t right = node->right != nullptr ? 1 + _node_check_consistency(tree, node->right) : 0;
  void* self = node;
  if (node->left_height != left) {
    std::fprintf(stderr, "Inconsistent left height calculated. Ptr = %p, actual = %d, set = %d\n",
                 self, left, node->left_height);
    _fatal_tree_fault(tree);
  }
  if (node->right_height != right) {
    std::fprintf(stderr, "Inconsistent right height calculated. Ptr = %p, actual = %d, set = %d\n",
                 self, right, node->right_height);
    _fatal_tree_fault(tree);
  }
  if (left - right > 1 || right - left > 1) {
    std::fprintf(stderr, "Node %p is unbalanced\n", self);
    _fatal_tree_fault(tree);
  }
  return _max(left, right);
}

void aht_avl_check_consistency(aht_avl_tree* tree) {
  if (tree->root == nullptr) return;
  _node_check_consistency(tree, tree->root);
}
