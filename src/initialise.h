// Start-up (src/initialise, src/ti_interface): what the two entry points share. Both run on
// the thread that calls them; the claim below is the only state, an atomic flag.
#ifndef QUORBEL_INITIALISE_H
#define QUORBEL_INITIALISE_H

#include <atomic>

inline constexpr const char* kInitialiseFile = "src/initialise";
inline constexpr const char* kTiInterfaceFile = "src/ti_interface";

// The banner both entries print after a successful start-up.
void print_start_up_banner();

// 1 for the process's first start-up; otherwise prints the refusal (with the caller's file
// and line) and returns 0. A failed start-up still counts: it undoes nothing, so a second
// one would find half a pipeline.
int claim_start_up(const char* file, int line);

// When another copy of this library (another path) serves the process's allocator, the
// named entry point of that copy, which is the one to start; otherwise null.
void* allocator_owner_entry(const char* name);

// The launcher's start (libquorbel.so preloaded by `quorbel`): until it is settled, the
// allocator's entry points ask start_at_allocation on each allocation made while no hook
// is installed. It starts the agent (true) when the launcher asked for a start, none has
// happened, and the caller lies outside the C library and the dynamic loader; the
// library's constructor starts it otherwise. Allocations made meanwhile, start-up's own
// included, are served untraced as before.
enum : int { kLaunchUnknown = 0, kLaunchWaiting = 1, kLaunchClaimed = 2, kLaunchNever = 3 };
extern std::atomic<int> _launch_state;
inline bool start_pending() {
  int state = _launch_state.load(std::memory_order_relaxed);
  return state == kLaunchUnknown || state == kLaunchWaiting;
}
bool start_at_allocation(const void* caller);

#endif  // QUORBEL_INITIALISE_H
