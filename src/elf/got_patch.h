// Relocation rewriting (part of src/memory_operations): makes this library the process's
// allocator when it was not preloaded, by storing replacement addresses into the relocation
// slots (jump slots, GLOB_DAT and absolute entries) through which every other loaded object
// reaches a named set of functions.
//
// Rewritten: every object of the loader's base namespace except the dynamic loader, the
// vDSO and the object holding this code. Objects loaded later through dlopen/dlmopen are
// rewritten before those calls return (the two are redirected themselves); objects that
// the C library loads on its own (iconv modules, NSS services, libgcc_s) are caught by
// got_patch_refresh, which start-up hooks into points off the allocation hot path.
//
// Threads: any. Passes are serialised by a module mutex, taken with trylock from the
// dlopen wrapper (a constructor may dlopen while another thread scans); a pass that finds
// the mutex busy leaves a note and the running pass repeats. Every byte comes from the
// private heap.
#ifndef QUORBEL_MEMORY_OPERATIONS_GOT_PATCH_H
#define QUORBEL_MEMORY_OPERATIONS_GOT_PATCH_H

#include <cstddef>
#include <cstdint>

// One redirected function: references to `name` (any version) get `replacement`.
struct got_replacement {
  const char* name;
  void* replacement;
  // Installation rewrites every object once per stage, stage 0 first, each time the entries
  // of that stage and the earlier ones: the order in which a family of functions changes
  // hands across the whole process (frees before allocations). Later objects are rewritten
  // whole.
  int stage;
};

// Installs the table (kept by reference: it must live until the process ends) and rewrites
// every loaded object. dlopen and dlmopen are added to the table internally, in the last
// stage. Returns 0, 1 when already installed, 2 when the record of objects cannot be
// allocated.
int got_patch_install(const got_replacement* table, size_t count);

// Rewrites the objects that appeared since the last pass, if the loader's counts of added
// and removed objects moved. When nothing moved it costs one dl_iterate_phdr step: cheap,
// but it takes the loader's lock, so it stays off the allocation hot path. No effect before
// got_patch_install.
void got_patch_refresh();

// Points the object loaded at `base` (its load bias) at `replacement` wherever it refers to
// the function `name`, and nowhere else; independent of the passes above. False when no
// such object is loaded or it cannot be read.
bool got_patch_symbol(uintptr_t base, const char* name, void* replacement);
// Whether the object loaded at `base` (its load bias, dlpi_addr) was rewritten by a pass.
bool got_patch_object_done(uintptr_t base);

// Number of relocation slots written so far (a slot that already held its replacement is
// not counted).
uint64_t got_patch_slots_written();

// The C library's own definition of `name` (its default version), read from libc.so.6's
// dynamic symbol table without dlsym: what glibc's `malloc`, `dlsym` and so on are whatever
// the process's other objects are bound to. Null when libc does not define it.
void* libc_definition(const char* name);

// The definition of `name` that the process's calls reach: the first object in load order
// (the program, the preloaded libraries, then the rest) that defines it. dlsym names
// something else in a program linked without position independence that takes the
// function's address: the program's own entry in its procedure linkage table, which stands
// for the definition and through which every object then calls. Null when none defines it.
void* bound_definition(const char* name);

#endif  // QUORBEL_MEMORY_OPERATIONS_GOT_PATCH_H
