// libFuzzer target for the AVL table. Input: pairs of bytes (operation, key), run against
// std::map on the same keys. Operations: insert (three in eight), delete with and without
// a data slot, search, a full walk, and an insertion whose node allocation fails (its
// result must be the side that an absent key's search reports: 1, 2 or 4).
//
// After every 64 operations and at the end: the self-check, the independent invariant
// walk, the walk against the model, and one live record per entry.
#include <cstdint>
#include <map>
#include <vector>

#include "base/aht_avl.h"
#include "base/aht_avl_walker.h"
#include "test_heap.h"

namespace {

int32_t compare_addresses(void* stored, void* given) {
  auto a = reinterpret_cast<uintptr_t>(stored);
  auto b = reinterpret_cast<uintptr_t>(given);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void* as_pointer(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

void check_whole(aht_avl_tree* tree, const std::map<uintptr_t, uintptr_t>& model) {
  aht_avl_check_consistency(tree);
  avl_walk walk = walk_avl_tree(tree);
  require(walk.fault.empty() && walk.in_order.size() == model.size());
  require(test_heap::live() == model.size() + 1);
  aht_avl_node* cursor = nullptr;
  for (const auto& [key, data] : model) {
    require(aht_avl_tree_iterate(tree, &cursor) == as_pointer(data));
    require(cursor->key == as_pointer(key));
  }
  require(aht_avl_tree_iterate(tree, &cursor) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test_heap::reset();
  set_aht_avl_memory(test_heap::allocate, test_heap::release);
  aht_avl_tree* tree = aht_alloc_avl_tree(compare_addresses, nullptr, nullptr);
  std::map<uintptr_t, uintptr_t> model;
  uintptr_t next_data = 1;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uintptr_t key = 1 + data[i + 1];
    void* slot = as_pointer(0xdead);
    switch (data[i] % 8) {
      case 0:
      case 1:
      case 2: {
        uintptr_t value = next_data++;
        require(aht_avl_insert(tree, as_pointer(key), as_pointer(value)) == 0);
        model[key] = value;
        break;
      }
      case 3:
      case 4: {
        bool with_slot = data[i] % 8 == 3;
        int result = aht_avl_delete(tree, as_pointer(key), with_slot ? &slot : nullptr);
        auto found = model.find(key);
        require(result == (found == model.end() ? 1 : 0));
        if (found != model.end()) {
          require(!with_slot || slot == as_pointer(found->second));
          model.erase(found);
        }
        break;
      }
      case 5: {
        int result = aht_avl_search(tree, as_pointer(key), &slot);
        auto found = model.find(key);
        if (found != model.end()) {
          require(result == 0 && slot == as_pointer(found->second));
        } else {
          require(model.empty() ? result == 1 : (result == 2 || result == 4));
          require(slot == as_pointer(0xdead));
        }
        break;
      }
      case 6:
        check_whole(tree, model);
        break;
      case 7: {
        int side = aht_avl_search(tree, as_pointer(key), &slot);
        test_heap::fail_from(test_heap::requests());
        int result = aht_avl_insert(tree, as_pointer(key), as_pointer(next_data));
        test_heap::fail_from(-1);
        if (side == 0) {
          require(result == 0);  // a replacement needs no record
          model[key] = next_data;
        } else {
          require(result == side);
        }
        ++next_data;
        break;
      }
    }
    if (i % 128 == 126) check_whole(tree, model);
  }
  check_whole(tree, model);
  aht_avl_free(tree);
  require(test_heap::live() == 0 && test_heap::bad_releases() == 0);
  set_aht_avl_memory(nullptr, nullptr);
  return 0;
}
