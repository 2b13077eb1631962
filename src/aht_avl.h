// Ordered tables (src/aht_avl): the aht_ functions and the two node helpers are declared in
// quorbel.h. This header adds the module's path for messages and a test seam for node and
// tree records.
#ifndef QUORBEL_AHT_AVL_H
#define QUORBEL_AHT_AVL_H

#include <cstddef>

#include "quorbel.h"

inline constexpr const char* kAhtAvlFile = "src/aht_avl";

// Test seam: tree and node records come from allocate and go back through release. Null
// for either restores the private heap (dlmalloc, dlfree). Not thread-safe; tests call it
// while no table is in use.
void set_aht_avl_memory_for_testing(void* (*allocate)(size_t), void (*release)(void*));

#endif  // QUORBEL_AHT_AVL_H
