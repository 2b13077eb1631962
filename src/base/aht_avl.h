// Ordered tables (src/aht_avl): the aht_ functions and the two node helpers are declared in
// quorbel.h. This header adds the module's path for messages and a test seam for node and
// tree records.
#ifndef QUORBEL_AHT_AVL_H
#define QUORBEL_AHT_AVL_H

#include <cstddef>

#include "quorbel.h"

inline constexpr const char* kAhtAvlFile = "src/aht_avl";

// Where tree and node records come from and go back to: the private heap (dlmalloc,
// dlfree) unless this installs others; null for either restores the heap's. The event
// processing thread installs its pool as it starts; tests install failing or counting
// functions. Not synchronised: called while no table is being changed.
void set_aht_avl_memory(void* (*allocate)(size_t), void (*release)(void*));

// As aht_avl_insert, and *previous receives the data that an entry with an equal key held
// (the entry keeps its key and takes the new data), or null when the entry is new: one
// descent where a search and an insertion would take two.
int aht_avl_insert_replacing(aht_avl_tree* tree, void* key, void* data, void** previous);

#endif  // QUORBEL_AHT_AVL_H
