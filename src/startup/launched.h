// Launcher mode (src/launched): what the library does in a process of a tree that the
// `quorbel` launcher started. Only the launcher sets the variables below; without them the
// library never starts by itself and none of this acts.
//
//   QUORBEL_LAUNCHED        "self": start in this process at load, and take every variable
//                           of the launcher out of the environment (children inherit
//                           nothing); "jvm": trace the JVMs of the tree; "all": trace every
//                           process of the tree. In the last two the variables stay, so
//                           that descendants see them.
//   QUORBEL_AGENT_OPTIONS   the option text
//   QUORBEL_COMMAND_PID     the process id of the launcher's command (exec keeps it)
//   QUORBEL_TRACE_COMMAND   set when the command's own process is traced from load
//   QUORBEL_PRELOAD_BEFORE  LD_PRELOAD as the launcher found it
//   QUORBEL_BANNERS         set when under "all" every process, not the command alone, is to
//                           print the start-up lines
//
// A JVM of the tree is traced through its own start: the library answers the java
// launcher's lookup of JNI_CreateJavaVM with a wrapper that adds -agentpath (this file, the
// option text) and -XX:+PreserveFramePointer to the virtual machine's options, unless the
// command line already names them. Every process but the command's writes its report under
// the output name with ".<pid>" before the extension.
//
// Threads: the constructor runs on the loader's thread before main; the wrapper on the
// thread that creates the virtual machine. State: set once by the constructor.
//
// include-order: up
// The one header that interception includes from start-up: in a process traced from load,
// the allocator's entry points must ask, at the first allocations, whether this is the
// moment to start, before any start-up has run that could register a callback instead.
#ifndef QUORBEL_LAUNCHED_H
#define QUORBEL_LAUNCHED_H

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr const char* kLaunchedFile = "src/launched";

// Whether the library wants to answer a dlsym of this name itself (JNI_CreateJavaVM in a
// tree whose JVMs are traced).
bool launched_wants_lookup(const char* name);
// What dlsym answers for such a name, given what the C library found.
void* launched_lookup_answer(void* found);

// The environment as the C library holds it (environ), read and changed in place, so that
// a program that exports functions of these names (bash does) cannot stand in between.
const char* environment_value(const char* name);
void environment_remove(const char* name);

// Option text for this process: text itself for the launcher's command; for any other
// process, text with its output name made distinct by ".<pid>" before the extension (a
// name holding %p is distinct already). In the private heap; null when memory runs out.
char* launched_option_text(const char* text, bool command, int32_t pid);

// The start of a process traced from load: until it is settled, the allocator's entry
// points ask start_at_allocation on each allocation made while no hook is installed. It
// starts the agent (true) when the launcher asked for a start in this process, none has
// happened, and the caller lies outside the C library and the dynamic loader; the
// library's constructor starts it otherwise. Allocations made meanwhile, start-up's own
// included, are served untraced.
// kLaunchSettling: one thread is reading the environment (the others wait for nothing).
enum : int {
  kLaunchUnknown = 0,
  kLaunchWaiting = 1,
  kLaunchClaimed = 2,
  kLaunchNever = 3,
  kLaunchSettling = 4,
};
extern std::atomic<int> launched_state;
inline bool start_pending() {
  int state = launched_state.load(std::memory_order_relaxed);
  return state == kLaunchUnknown || state == kLaunchWaiting || state == kLaunchSettling;
}
bool start_at_allocation(const void* caller);

// Tests: settles again from kLaunchUnknown, calling while_settling once this thread holds
// the settling and before anything is published; the state it settled on.
int launched_resettle_for_testing(void (*while_settling)());

#endif  // QUORBEL_LAUNCHED_H
