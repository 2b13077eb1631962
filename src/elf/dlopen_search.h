// dlopen on behalf of another object (part of src/memory_operations). The loader searches a
// bare file name in the RPATH or RUNPATH of the object that called dlopen; a wrapper that
// calls dlopen itself would have its own lists searched instead. This repeats the caller's
// part of the search before handing the name to dlopen.
#ifndef QUORBEL_MEMORY_OPERATIONS_DLOPEN_SEARCH_H
#define QUORBEL_MEMORY_OPERATIONS_DLOPEN_SEARCH_H

// dlopen(file, mode) as if called from the object holding `caller` (a return address): for a
// bare name and a caller with an RPATH (or RUNPATH), an object already loaded under that name
// is taken as it is; otherwise the caller's RPATH (or LD_LIBRARY_PATH, then its RUNPATH) is
// searched, with $ORIGIN expanded, before the usual search. The RPATHs of the caller's own
// loaders are not searched.
void* dlopen_as_caller(const void* caller, const char* file, int mode);

#endif  // QUORBEL_MEMORY_OPERATIONS_DLOPEN_SEARCH_H
