// Agent-only mode (part of src/memory_operations): when the library was loaded without a
// preload (-agentpath alone, or initQuorbel in a program that loaded it later), the global
// malloc is glibc's and the entry points of interpose.cpp serve nobody. Installation then
// rewrites every other object's references to the allocator family, dlsym and dlvsym so
// that they reach the library's entry points (got_patch.h).
//
// Threads: install_agent_only_mode runs once, on the start-up thread, after the hooks are
// in; agent_only_refresh runs on the event processing threads (the rewriting takes its own
// lock). State: the redirect table, built once in the private heap and never released (the
// rewriting keeps it by reference).
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "elf/got_patch.h"
#include "memory_operations/agent_only.h"
#include "memory_operations/memory_operations.h"
#include "quorbel.h"

namespace {

std::atomic<bool> _agent_only{false};

// Results besides got_patch_install's 1 (already installed) and 2 (no memory for the record).
constexpr int kNoMemory = 3;
constexpr int kOtherAllocator = 4;

void* _replacement(const interposed_function* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].name, name) == 0) return table[i].replacement;
  }
  return nullptr;
}

// While the objects are rewritten one after another, some still call glibc. Our entry points
// take glibc's blocks (they hand them back), glibc's take only its own: so the functions that
// release or size a block change hands everywhere first, realloc (which releases and makes)
// next, and those that make blocks last. Before the last stage the only private blocks are
// the ones our realloc moved out of glibc's heap; while the realloc stage runs, such a block
// could still reach an object whose realloc is glibc's (a window of one pass, about a
// millisecond, and only for threads that run meanwhile).
constexpr int kLastStage = 2;

int _stage_of(const char* name) {
  if (std::strcmp(name, "free") == 0 || std::strcmp(name, "malloc_usable_size") == 0) return 0;
  if (std::strcmp(name, "realloc") == 0) return 1;
  return kLastStage;
}

}  // namespace

int install_agent_only_mode() {
  if (_interposed_function_table == nullptr) return 0;  // a program without the entry points
  size_t count = 0;
  const interposed_function* table = _interposed_function_table(&count);
  void* own_malloc = _replacement(table, count, "malloc");
  // Preloaded, or linked ahead of libc: the process already calls our malloc (through the
  // program's own linkage entry, in a program linked without position independence).
  void* global_malloc = bound_definition("malloc");
  if (global_malloc == own_malloc) return 0;
  // Another allocator took glibc's place: its blocks would be handed to glibc as foreign.
  if (global_malloc != libc_definition("malloc")) return kOtherAllocator;
  size_t lookups = 0;
  const interposed_function* lookup_table =
      _lookup_function_table != nullptr ? _lookup_function_table(&lookups) : nullptr;
  auto* redirects =
      static_cast<got_replacement*>(dlmalloc((count + lookups) * sizeof(got_replacement)));
  if (redirects == nullptr) return kNoMemory;
  for (size_t i = 0; i < count; ++i) {
    redirects[i] = {table[i].name, table[i].replacement, _stage_of(table[i].name)};
  }
  for (size_t i = 0; i < lookups; ++i) {
    redirects[count + i] = {lookup_table[i].name, lookup_table[i].replacement, kLastStage};
  }
  int result = got_patch_install(redirects, count + lookups);
  if (result != 0) return result;
  _agent_only.store(true, std::memory_order_release);
  return 0;
}

void agent_only_refresh() {
  if (_agent_only.load(std::memory_order_relaxed)) got_patch_refresh();
}
