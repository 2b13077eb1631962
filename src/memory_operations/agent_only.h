// Agent-only mode (part of src/memory_operations): see agent_only.cpp.
#ifndef QUORBEL_MEMORY_OPERATIONS_AGENT_ONLY_H
#define QUORBEL_MEMORY_OPERATIONS_AGENT_ONLY_H

#include <cstddef>

#include "memory_operations/memory_operations.h"

// When the process's malloc is not the library's, rewrites every other loaded object's
// references to the allocator family, dlsym, dlvsym and dlclose (and those of objects loaded
// later).
// Called once by hook installation, after the hooks are in. Returns 0 (also when nothing
// needed doing), or a non-zero number when the redirect could not be installed: 1 already
// installed, 2 or 3 out of memory, 4 when the process's malloc is neither glibc's nor ours
// (another allocator is interposed, whose blocks cannot be told apart).
int install_agent_only_mode();

// Picks up objects loaded since the last look (the C library loads some on its own). Cheap
// when nothing changed, but it takes the loader's lock: never on the allocation hot path.
void agent_only_refresh();

// The library's dlsym, dlvsym and dlclose (interpose_dlsym.cpp, libquorbel.so only), as redirect
// entries. Weak, like _interposed_function_table.
const interposed_function* _lookup_function_table(size_t* count) __attribute__((weak));

#endif  // QUORBEL_MEMORY_OPERATIONS_AGENT_ONLY_H
