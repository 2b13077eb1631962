// AVL table: shapes and result codes of the listed cases, the debugging print, the fatal
// fault reports, failed node allocation, and a randomized differential run against
// std::map with a full invariant walk after every batch.
#include "base/aht_avl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/aht_avl_walker.h"
#include "test_heap.h"

// The agent's own comparison for address keys, which the table applies inline.
int32_t _pointer_compare_function(void* a, void* b);

namespace {

// Orders keys as unsigned integers and returns just the sign. Subtracting instead could lose the
// high half of a 64-bit difference when narrowed to int32_t.
int32_t compare_addresses(void* stored, void* given) {
  auto a = reinterpret_cast<uintptr_t>(stored);
  auto b = reinterpret_cast<uintptr_t>(given);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Keys that compare by the number they point at, so equal keys can be distinct pointers.
int32_t compare_pointed(void* stored, void* given) {
  int a = *static_cast<int*>(stored);
  int b = *static_cast<int*>(given);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The small numbers used as keys and data are not real addresses: the tests compare, print or
// convert them back, but do not dereference them.
void* as_pointer(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}
uintptr_t as_number(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// Routes the table's allocations through the counting test heap, so each test can compare live
// records with entries, and TearDown catches a leak or a bad release in any test using the
// fixture.
class AvlTest : public testing::Test {
 protected:
  void SetUp() override {
    test_heap::reset();
    // The hooks go in before the tree is created, because the tree record itself is counted too.
    set_aht_avl_memory(test_heap::allocate, test_heap::release);
    tree_ = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
  }
  void TearDown() override {
    // The tree has to be freed while the test heap's hooks are still set, since its records came
    // from that heap; the hooks are dropped last.
    aht_avl_free(tree_);
    EXPECT_EQ(test_heap::live(), 0u) << "records left after aht_avl_free";
    EXPECT_EQ(test_heap::bad_releases(), 0);
    set_aht_avl_memory(nullptr, nullptr);
  }

  // Inserts each number as key, with data = key * 10.
  void insert_all(std::initializer_list<uintptr_t> keys) {
    // Key 5 gets data 50, so a test can tell which entry a result came from. A failed ASSERT here
    // leaves only this helper, not the calling test.
    for (uintptr_t key : keys)
      ASSERT_EQ(aht_avl_insert(tree_, as_pointer(key), as_pointer(key * 10)), 0);
  }
  // A null cursor starts at the first entry, and a null value ends the loop. An entry whose data
  // is null would therefore cut the walk short, which is why the tests that walk use nonzero data.
  std::vector<uintptr_t> walk_data() {
    std::vector<uintptr_t> data;
    aht_avl_node* cursor = nullptr;
    while (void* value = aht_avl_tree_iterate(tree_, &cursor)) data.push_back(as_number(value));
    return data;
  }
  // Checks the structure with the independent walker, then the record count: a tree of three
  // entries must have four live records, so a node that is unlinked but not released shows up
  // here.
  void expect_sound() {
    avl_walk walk = walk_avl_tree(tree_);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(test_heap::live(), walk.in_order.size() + 1) << "one record per entry plus the tree";
  }

  // Owned by the fixture. A test may swap in another tree if it frees the old one first; TearDown
  // frees whichever is current.
  aht_avl_tree* tree_ = nullptr;
};

TEST_F(AvlTest, EmptyTreeAnswersWithoutTouchingTheSlot) {
  // An arbitrary marker value: if it is still there afterwards, the failed lookup and the failed
  // delete did not write to the slot.
  void* slot = as_pointer(0xabc);
  EXPECT_EQ(aht_avl_search(tree_, as_pointer(1), &slot), 1);
  EXPECT_EQ(aht_avl_delete(tree_, as_pointer(1), &slot), 1);
  EXPECT_EQ(slot, as_pointer(0xabc));
  aht_avl_node* cursor = nullptr;
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  aht_avl_check_consistency(tree_);
}

TEST_F(AvlTest, AbsentKeyReportsTheLastStepOfTheDescent) {
  insert_all({5});
  void* slot = as_pointer(0xabc);
  // With 5 as the only node, 3 would belong on its left, giving 2, and 7 on its right, giving 4.
  // Delete does not make that distinction and answers 1 for a missing key.
  EXPECT_EQ(aht_avl_search(tree_, as_pointer(3), &slot), 2);
  EXPECT_EQ(aht_avl_search(tree_, as_pointer(7), &slot), 4);
  EXPECT_EQ(slot, as_pointer(0xabc));
  EXPECT_EQ(aht_avl_delete(tree_, as_pointer(7), &slot), 1);
  EXPECT_EQ(aht_avl_search(tree_, as_pointer(5), &slot), 0);
  EXPECT_EQ(slot, as_pointer(50));
}

TEST_F(AvlTest, ThreeKeysInAnyOrderEndBalancedAroundTheMiddle) {
  // The orders cover each way of restoring balance: 1,2,3 and 3,2,1 need a single rotation, 3,1,2
  // and 1,3,2 a double one, and 2,1,3 none.
  const std::vector<std::vector<uintptr_t>> orders = {
      {1, 2, 3}, {3, 1, 2}, {3, 2, 1}, {1, 3, 2}, {2, 1, 3}};
  for (const auto& order : orders) {
    // The previous tree goes first, because expect_sound allows for just one tree record among the
    // live ones.
    aht_avl_free(tree_);
    tree_ = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
    for (uintptr_t key : order)
      ASSERT_EQ(aht_avl_insert(tree_, as_pointer(key), as_pointer(key * 10)), 0);
    SCOPED_TRACE(testing::PrintToString(order));
    aht_avl_node* root = tree_->root;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->key, as_pointer(2));
    ASSERT_NE(root->left, nullptr);
    ASSERT_NE(root->right, nullptr);
    EXPECT_EQ(root->left->key, as_pointer(1));
    EXPECT_EQ(root->right->key, as_pointer(3));
    EXPECT_EQ(root->left_height, 1);
    EXPECT_EQ(root->right_height, 1);
    expect_sound();
    EXPECT_EQ(walk_data(), (std::vector<uintptr_t>{10, 20, 30}));
  }
}

TEST(AvlReplaceTest, EqualKeyReplacesDataAndKeepsKeyAndShape) {
  // Inserted in this order the keys need no rotation: 4 is the root, 2 and 6 are its children, and
  // 1 and 3 hang under 2.
  int values[] = {4, 2, 6, 1, 3};
  aht_avl_tree* tree = aht_alloc_avl_tree(compare_pointed, nullptr, nullptr);
  // The loop variable must be a reference: the tree keeps the key pointer, so a copy would leave
  // every node pointing at the same dead variable.
  for (int& value : values) ASSERT_EQ(aht_avl_insert(tree, &value, as_pointer(1)), 0);
  avl_walk before = walk_avl_tree(tree);
  ASSERT_EQ(before.fault, "");

  int again = 6;  // a different key pointer that compares equal to values[2]
  EXPECT_EQ(aht_avl_insert(tree, &again, as_pointer(2)), 0);
  avl_walk after = walk_avl_tree(tree);
  // Comparing node pointers, not just keys, shows that the replacement reused the existing node.
  EXPECT_EQ(after.in_order, before.in_order);
  // Sorted, the keys are 1, 2, 3, 4, 6, so index 4 is the entry for 6. It must still hold the
  // first key pointer, not the address of `again`.
  EXPECT_EQ(after.in_order[4]->key, &values[2]);
  EXPECT_EQ(tree->root->key, &values[0]);
  void* data = nullptr;
  EXPECT_EQ(aht_avl_search(tree, &again, &data), 0);
  EXPECT_EQ(data, as_pointer(2));

  // The replacing form hands out what it replaced, and null for a new entry.
  void* previous = as_pointer(0xdead);
  EXPECT_EQ(aht_avl_insert_replacing(tree, &again, as_pointer(3), &previous), 0);
  EXPECT_EQ(previous, as_pointer(2));
  int fresh = 5;
  // `previous` still holds 2 from the call before, so reading null afterwards proves that the call
  // wrote it.
  EXPECT_EQ(aht_avl_insert_replacing(tree, &fresh, as_pointer(4), &previous), 0);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(walk_avl_tree(tree).fault, "");
  EXPECT_EQ(aht_avl_search(tree, &fresh, &data), 0);
  EXPECT_EQ(data, as_pointer(4));
  aht_avl_free(tree);
}

TEST_F(AvlTest, DeletingTheRootLetsTheLeftChildTakeItsPlace) {
  insert_all({1, 2, 3});
  void* slot = nullptr;
  EXPECT_EQ(aht_avl_delete(tree_, as_pointer(2), &slot), 0);
  EXPECT_EQ(slot, as_pointer(20));
  ASSERT_NE(tree_->root, nullptr);
  // With two children to choose from, the left one moves up: 1 becomes the root and takes over 3
  // as its right child.
  EXPECT_EQ(tree_->root->key, as_pointer(1));
  EXPECT_EQ(tree_->root->left, nullptr);
  ASSERT_NE(tree_->root->right, nullptr);
  EXPECT_EQ(tree_->root->right->key, as_pointer(3));
  expect_sound();
  EXPECT_EQ(walk_data(), (std::vector<uintptr_t>{10, 30}));

  EXPECT_EQ(aht_avl_delete(tree_, as_pointer(3), nullptr), 0);
  // Only 1 is left, and 3 is greater, so the descent ends with a step to the right.
  EXPECT_EQ(aht_avl_search(tree_, as_pointer(3), &slot), 4);
  EXPECT_EQ(aht_avl_delete(tree_, as_pointer(1), nullptr), 0);
  EXPECT_EQ(tree_->root, nullptr);
  // The one remaining record is the tree itself.
  EXPECT_EQ(test_heap::live(), 1u);
}

// The cursor remembers the node returned last, so the next step follows that node's current
// successor instead of a snapshot taken when the walk began.
TEST_F(AvlTest, WalkStopsOnTheLastEntryAndSeesLaterInsertions) {
  insert_all({20, 10, 30});
  aht_avl_node* cursor = nullptr;
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), as_pointer(100));
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), as_pointer(200));
  insert_all({25, 5});  // 25 comes after the cursor, 5 before it
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), as_pointer(250));
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), as_pointer(300));
  // At the end the cursor stays on the last node. If it went back to null, the next call would
  // start the walk over instead of answering null again.
  aht_avl_node* last = cursor;
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), nullptr);
  EXPECT_EQ(aht_avl_tree_iterate(tree_, &cursor), nullptr);
  EXPECT_EQ(cursor, last);
  EXPECT_EQ(walk_data(), (std::vector<uintptr_t>{50, 100, 200, 250, 300}));
}

TEST_F(AvlTest, FailedNodeAllocationLeavesTheTreeUnchanged) {
  // One failing insertion: the keys already present, the key to add, the result code expected, and
  // the line number expected in the error message. The result matches the point where the descent
  // stopped: 1 for an empty tree, 2 for left, 4 for right.
  struct attempt {
    std::vector<uintptr_t> present;
    uintptr_t key;
    int result;
    int line;
  };
  const attempt attempts[] = {{{}, 5, 1, 430}, {{5}, 3, 2, 473}, {{5}, 7, 4, 507}};
  for (const attempt& a : attempts) {
    // Freed before the reset, so that the old tree's records are released while the heap still
    // knows them.
    aht_avl_free(tree_);
    test_heap::reset();
    tree_ = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
    for (uintptr_t key : a.present) aht_avl_insert(tree_, as_pointer(key), as_pointer(key * 10));
    avl_walk before = walk_avl_tree(tree_);
    // The tree and the present keys have been allocated by now, so failing from the current
    // request count hits the new node's allocation.
    test_heap::fail_from(test_heap::requests());
    testing::internal::CaptureStderr();
    EXPECT_EQ(aht_avl_insert(tree_, as_pointer(a.key), as_pointer(1)), a.result);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "QUORBEL ERROR: Malloc failed!, File: src/aht_avl, Line: " + std::to_string(a.line) + "\n");
    EXPECT_EQ(walk_avl_tree(tree_).in_order, before.in_order);
    expect_sound();
    test_heap::fail_from(-1);
  }
  // Now the very first request fails too, so neither a tree nor a bare node can be made. The
  // result is not stored in tree_, which still holds the last attempt's tree for TearDown.
  test_heap::fail_from(0);
  EXPECT_EQ(aht_alloc_avl_tree(compare_addresses, nullptr, nullptr), nullptr);
  EXPECT_EQ(_allocate_node(), nullptr);
  test_heap::fail_from(-1);
}

TEST_F(AvlTest, NewNodeHasNoLinksAndZeroHeights) {
  aht_avl_node* node = _allocate_node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(test_heap::size_of(node), sizeof(aht_avl_node));
  EXPECT_EQ(node->parent, nullptr);
  EXPECT_EQ(node->left, nullptr);
  EXPECT_EQ(node->right, nullptr);
  EXPECT_EQ(node->previous, nullptr);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->left_height, 0);
  EXPECT_EQ(node->right_height, 0);
  // This node was not linked into any tree, so aht_avl_free would not reach it and TearDown would
  // count it as left over.
  test_heap::release(node);
}

TEST_F(AvlTest, GetReferenceNamesTheLinkHoldingTheNode) {
  insert_all({2, 1, 3});
  aht_avl_node* root = tree_->root;
  // The result is the address of the link, not the node, so a caller can redirect whichever
  // pointer holds it: the tree's root field or a parent's left or right.
  EXPECT_EQ(_get_reference(tree_, root), &tree_->root);
  EXPECT_EQ(_get_reference(tree_, root->left), &root->left);
  EXPECT_EQ(_get_reference(tree_, root->right), &root->right);
}

// ---- Debugging print ---------------------------------------------------------------------

std::string format(const char* pattern, auto... values) {
  // Text beyond 511 characters would be cut; a node line with its nine pointers stays well below
  // that.
  char line[512];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}

// Counts the printer's calls so a test can show how many texts one print asks for.
int key_text_calls = 0;
const char* key_text(void* value) {
  ++key_text_calls;
  // One shared buffer, as a printer might keep: the print must copy each text at once.
  static char buffer[32];
  // Key 2 gives "key-000000000002". The print keeps ten characters, so every number used here
  // comes out as "key-000000".
  std::snprintf(buffer, sizeof buffer, "key-%012lu", static_cast<unsigned long>(as_number(value)));
  return buffer;
}
const char* data_text(void* value) {
  // The value 99 stands for data whose printer has no text. The other text has 16 characters, and
  // the print keeps the first ten, "data-text-".
  return value == as_pointer(99) ? nullptr : "data-text-longer";
}

TEST_F(AvlTest, PrintOfAnEmptyTreeIsOneLine) {
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), format("Tree %p is empty\n", tree_));
}

TEST_F(AvlTest, PrintListsNodesInPreOrderInEachPrinterForm) {
  insert_all({2, 1, 3});
  aht_avl_node* top = tree_->root;
  aht_avl_node* low = top->left;
  aht_avl_node* high = top->right;
  void* null = nullptr;
  // Without printers, keys and data appear as pointers, and the root shows a null pointer for its
  // missing parent's key.
  auto raw = [&](aht_avl_node* n) {
    return format("Node,%p,%d,%d,%p,%p,%p,%p,%p,%p,%p,%p\n", n, n->left_height, n->right_height,
                  n->left, n->right, n->parent, n->parent ? n->parent->key : null, n->key, n->data,
                  n->previous, n->next);
  };
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Start Print Tree\n" + raw(top) + raw(low) + raw(high) + "End Print Tree\n");

  // With only this printer set, the data becomes text while the node's key and its parent's key
  // remain pointers.
  tree_->data_to_string = data_text;
  auto data_form = [&](aht_avl_node* n) {
    return format("Node,%p,%d,%d,%p,%p,%p,%p,%p,%s,%p,%p\n", n, n->left_height, n->right_height,
                  n->left, n->right, n->parent, n->parent ? n->parent->key : null, n->key,
                  "data-text-", n->previous, n->next);
  };
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Start Print Tree\n" + data_form(top) +
                                                        data_form(low) + data_form(high) +
                                                        "End Print Tree\n");

  tree_->key_to_string = key_text;  // converts the data too, whatever data_to_string says
  auto key_form = [&](aht_avl_node* n, const char* parent_text, const char* self_text,
                      const char* data) {
    return format("Node,%p,%d,%d,%p,%p,%p,%s,%s,%s,%p,%p\n", n, n->left_height, n->right_height,
                  n->left, n->right, n->parent, parent_text, self_text, data, n->previous, n->next);
  };
  key_text_calls = 0;
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Start Print Tree\n" + key_form(top, "", "key-000000", "key-000000") +
                key_form(low, "key-000000", "key-000000", "key-000000") +
                key_form(high, "key-000000", "key-000000", "key-000000") + "End Print Tree\n");
  // The root asks for two texts, its key and its data; each child asks for three, its parent's key
  // as well. That makes 2 + 3 + 3 = 8.
  EXPECT_EQ(key_text_calls, 8) << "no text is asked for the root's missing parent";
}

TEST_F(AvlTest, PrintCutsEachTextAndCopesWithANullText) {
  ASSERT_EQ(aht_avl_insert(tree_, as_pointer(7), as_pointer(99)), 0);
  // Both key 7 and data 99 go through this printer: the key's 16 characters are cut to
  // "0123456789", while "short" is printed whole.
  tree_->key_to_string = [](void* value) -> const char* {
    return value == as_pointer(7) ? "0123456789abcdef" : "short";
  };
  aht_avl_node* n = tree_->root;
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            format("Start Print Tree\nNode,%p,0,0,%p,%p,%p,,0123456789,short,%p,%p\nEnd Print "
                   "Tree\n",
                   n, n->left, n->right, n->parent, n->previous, n->next));
  // The key printer has to be cleared first, because while it is set it converts the data too and
  // data_text would not be called.
  tree_->key_to_string = nullptr;
  tree_->data_to_string = data_text;
  testing::internal::CaptureStdout();
  aht_print_tree(tree_);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(format(",%p,(null),", n->key)), std::string::npos) << printed;
}

// ---- Fatal faults ------------------------------------------------------------------------

// Death tests fork (the default style), so node addresses in the child match the parent's.
// The fault report writes the tree to standard output; sending it to standard error lets
// the death test see both, in the order they were flushed.
void stdout_to_stderr() {
  // Flushing first sends text already buffered to the old standard output; otherwise it would come
  // out on standard error and break the anchored patterns. This runs inside the death statement,
  // so only the child's output is redirected.
  std::fflush(stdout);
  dup2(2, 1);
}

TEST_F(AvlTest, CorruptLinkPrintsTheTreeAndAborts) {
  insert_all({2, 1, 3});
  aht_avl_node* stray = tree_->root->left;
  // The damage is done in the forked child, so the parent's tree stays whole for TearDown. The
  // pattern expects two node lines, for 2 and 3, because the print can no longer reach the
  // detached 1.
  EXPECT_DEATH(
      {
        stdout_to_stderr();
        tree_->root->left = nullptr;  // the parent no longer holds its child
        _get_reference(tree_, stray);
      },
      format("^Corrupt tree detected. Node = %p\nStart Print Tree\n(Node,[^\n]*\n){2}End Print "
             "Tree\n$",
             stray));
}

TEST_F(AvlTest, SelfCheckFaultsPrintTheTreeAndAbort) {
  insert_all({2, 1, 3, 4});
  aht_avl_node* root = tree_->root;
  aht_avl_node* high = root->right;  // 3, with 4 as its right child
  // Each death statement starts from the undamaged tree, as the changes die with its child
  // process. Here the left subtree is the single node 1, so the true height is 1 against the 2
  // that was set.
  EXPECT_DEATH(
      {
        stdout_to_stderr();
        root->left_height = 2;
        aht_avl_check_consistency(tree_);
      },
      format("^Inconsistent left height calculated. Ptr = %p, actual = 1, set = 2\nStart Print "
             "Tree\n(Node,[^\n]*\n){4}End Print Tree\n$",
             root));
  EXPECT_DEATH(
      {
        stdout_to_stderr();
        high->right_height = 0;
        aht_avl_check_consistency(tree_);
      },
      format("^Inconsistent right height calculated. Ptr = %p, actual = 1, set = 0\nStart", high));
  // A hand-made chain 3 -> 4 -> 5 with true heights but no balance.
  EXPECT_DEATH(
      {
        stdout_to_stderr();
        aht_avl_node* four = high->right;
        aht_avl_node* five = _allocate_node();
        five->key = as_pointer(5);
        five->parent = four;
        four->right = five;
        four->right_height = 1;
        high->right_height = 2;
        root->right_height = 3;
        aht_avl_check_consistency(tree_);
      },
      format("^Node %p is unbalanced\nStart Print Tree\n(Node,[^\n]*\n){5}End Print Tree\n$",
             high));
}

// ---- Randomized differential run ---------------------------------------------------------

// Keys come from a range that changes with the phase (small, medium, wide), so the table
// grows to thousands of entries, shrinks, and is emptied entirely every so often.
// Run with this file's comparison and with the agent's, which takes the inline path.
class AvlModelTest : public AvlTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AvlTest::SetUp();
    if (GetParam()) {
      // The base class has already made a tree with the test's comparison. It is freed first, so
      // that the live count still allows for one tree record only.
      aht_avl_free(tree_);
      tree_ = aht_alloc_avl_tree(_pointer_compare_function, nullptr, nullptr);
      ASSERT_NE(tree_, nullptr);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Comparisons, AvlModelTest, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AgentAddresses" : "TestFunction");
});

TEST_P(AvlModelTest, MatchesStdMapOverManyMixedOperations) {
  // The fixed seed makes the same sequence of operations come back on every run, so a failure can
  // be repeated.
  std::mt19937_64 random(20240611);
  std::map<uintptr_t, uintptr_t> model;
  const uintptr_t ranges[] = {16, 600, 20000};
  constexpr int kBatches = 240;
  constexpr int kBatchSize = 2000;
  long rotations_seen = 0;
  // Data starts at 1 because a null value would end walk_data early, and each insertion gets a new
  // number so that stale data is noticed.
  uintptr_t next_data = 1;
  for (int batch = 0; batch < kBatches; ++batch) {
    // The range changes every eight batches: 0 to 7 use 16 keys, 8 to 15 use 600, 16 to 23 use
    // 20000, then it starts over. Within each stretch the first four batches insert 55%, delete
    // 35% and search 10%; the next four insert 25%, delete 35% and search 40%.
    uintptr_t range = ranges[(batch / 8) % 3];
    // Insert-heavy, then delete-heavy, in alternating stretches of batches.
    int insert_share = (batch / 4) % 2 == 0 ? 55 : 25;
    for (int op = 0; op < kBatchSize; ++op) {
      // Keys run from 1 to `range`, so a null key does not occur.
      uintptr_t key = 1 + random() % range;
      int choice = static_cast<int>(random() % 100);
      void* slot = as_pointer(0xdead);
      if (choice < insert_share) {
        uintptr_t data = next_data++;
        aht_avl_node* root_before = tree_->root;
        ASSERT_EQ(aht_avl_insert(tree_, as_pointer(key), as_pointer(data)), 0);
        // Counts only rotations that change the root; those lower down go unnoticed. The null
        // check leaves out the first insertion into an empty tree, which sets the root without
        // rotating.
        rotations_seen += root_before != nullptr && tree_->root != root_before;
        model[key] = data;
      } else if (choice < insert_share + 35) {
        // Odd choices ask for the removed data and even ones pass null, so both forms of the call
        // are exercised.
        int result = aht_avl_delete(tree_, as_pointer(key), choice % 2 ? &slot : nullptr);
        auto found = model.find(key);
        if (found == model.end()) {
          ASSERT_EQ(result, 1) << "key " << key;
        } else {
          ASSERT_EQ(result, 0) << "key " << key;
          if (choice % 2) {
            ASSERT_EQ(slot, as_pointer(found->second));
          }
          model.erase(found);
        }
      } else {
        int result = aht_avl_search(tree_, as_pointer(key), &slot);
        auto found = model.find(key);
        if (found != model.end()) {
          ASSERT_EQ(result, 0);
          ASSERT_EQ(slot, as_pointer(found->second));
        } else {
          // An empty tree answers 1. Otherwise the code depends on the side where the descent
          // stopped, which the model cannot predict, so either 2 or 4 is accepted.
          if (model.empty()) {
            ASSERT_EQ(result, 1);
          } else {
            ASSERT_TRUE(result == 2 || result == 4) << "key " << key << ": " << result;
          }
          ASSERT_EQ(slot, as_pointer(0xdead));
        }
      }
    }
    // Happens after batches 29, 59 and so on up to 239, which is eight times in all.
    if (batch % 30 == 29) {  // empty the table in a random order
      std::vector<uintptr_t> keys;
      for (const auto& [key, data] : model) keys.push_back(key);
      std::shuffle(keys.begin(), keys.end(), random);
      for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(aht_avl_delete(tree_, as_pointer(keys[i]), nullptr), 0);
        // A walk visits the whole tree, so checking after every deletion would make the cost grow
        // with the square of the size.
        if (i % 97 == 0) {
          ASSERT_EQ(walk_avl_tree(tree_).fault, "");
        }
      }
      model.clear();
      ASSERT_EQ(tree_->root, nullptr);
    }

    SCOPED_TRACE("batch " + std::to_string(batch) + ", size " + std::to_string(model.size()));
    // This is the table's own check, which aborts on a fault; the walker below judges the same
    // tree independently and reports the fault as text.
    aht_avl_check_consistency(tree_);
    avl_walk walk = walk_avl_tree(tree_);
    ASSERT_EQ(walk.fault, "");
    ASSERT_EQ(walk.in_order.size(), model.size());
    ASSERT_EQ(test_heap::live(), model.size() + 1);
    std::vector<uintptr_t> expected;
    // The map iterates in ascending key order, so the table's walk must give the same data in the
    // same sequence.
    for (const auto& [key, data] : model) expected.push_back(data);
    ASSERT_EQ(walk_data(), expected);
    // Stepping the two sequences together is sound because their sizes were found equal above.
    auto node = walk.in_order.begin();
    for (const auto& [key, data] : model) ASSERT_EQ((*node++)->key, as_pointer(key));
  }
  // Guards the test itself: if no insertion had ever moved the root, the run would have said
  // little about balancing.
  EXPECT_GT(rotations_seen, 0);
}

}  // namespace
