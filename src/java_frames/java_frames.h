// Java frames (src/java_frames): names the Java code in the call stacks of a JVM.
//
// A code map, kept from the JVM TI events for compiled methods and generated code, says
// which method (with its chain of inlined calls and bytecode indices), stub or interpreter
// code each return address of the code cache belongs to. Stacks that meet the code cache
// (mode on) or every stack of a Java thread (mode full) also get AsyncGetCallTrace's Java
// frames on the allocating thread, the code map naming only what it could not walk. The
// processing thread turns each stack into its key, in which every Java frame is one word
// for its method and bytecode index, cut after the first application frame's caller, so
// that one Java path is one stack whatever the JIT made of it, and names the methods
// through a cache.
//
// The hooks into the rest of the agent are the inline functions below: each costs one
// relaxed load when the module is idle (no JVM, or java_frames=off).
#ifndef QUORBEL_JAVA_FRAMES_H
#define QUORBEL_JAVA_FRAMES_H

#include <atomic>
#include <cstdint>

#include "quorbel.h"
#include "stack_walk/stack_walk.h"

inline constexpr const char* kJavaFramesFile = "src/java_frames";

enum java_frames_mode : int { JAVA_FRAMES_OFF = 0, JAVA_FRAMES_ON = 1, JAVA_FRAMES_FULL = 2 };

// Pipeline set-up: takes the `java_frames` option (off, on or full; on by default when vm
// is a virtual machine, off without one) and, unless off, sets up the JVM TI environment.
// 0, or 1 for an unknown value (after a message). A JVM that refuses the environment
// leaves the agent running with frames off (after a message).
int32_t configure_java_frames(config_option** options, void* vm);

// For an agent loaded into a running JVM (Agent_OnAttach), on the attaching thread, before
// tracing begins: the catch-up that VMInit starts otherwise (code made so far, method ids
// of the classes loaded so far), done here, so that Java frames are named from the first
// traced allocation. Nothing when Java frames are off.
void java_frames_catch_up_attached();
// The end of a run (an attached JVM's stop): no more Java frames for captures, and the
// events of classes and code off. A later run's catch-up turns them on again, the code map
// replayed over what it still holds.
void java_frames_stop();

// Non-zero (the mode) once the JVM runs and AsyncGetCallTrace is at hand.
extern std::atomic<int> _java_capture_mode;
// Non-zero once a code map exists.
extern std::atomic<int> _java_naming;

// How deep an allocation's walk may go: in a JVM whose Java frames are on, to
// kInlineFrames at least, so that native code a few frames deeper than the depth (zstd's
// compression workspace, seven frames below its JNI method) still meets the Java code that
// called it; java_frames_complete cuts a walk that met none back to the depth.
inline int32_t java_frames_walk_depth(int32_t depth) {
  if (_java_capture_mode.load(std::memory_order_relaxed) == 0) return depth;
  return depth < static_cast<int32_t>(kInlineFrames) ? static_cast<int32_t>(kInlineFrames) : depth;
}
// Whether a walk of the depth should be made again to java_frames_walk_depth: it filled
// the depth and met no Java code (most walks that reach Java meet it well within the depth,
// and pay nothing more).
bool java_frames_walk_further_of(const call_stack* stack);
inline bool java_frames_walk_further(const call_stack* stack, int32_t depth) {
  if (_java_capture_mode.load(std::memory_order_relaxed) == 0) return false;
  if (depth >= static_cast<int32_t>(kInlineFrames) || stack->count != static_cast<uint32_t>(depth))
    return false;
  return java_frames_walk_further_of(stack);
}

// Allocating thread, inside a traced allocation: may replace the stack's frames from the
// first one in the code cache on with AsyncGetCallTrace's Java frames, up to
// java_frames_budget(depth) of them. Returns the record to post: the given one, or a
// larger one when it had no room. A record in the caller's own storage (*in_place: a
// capture of walk_stack_into, room for kInlineFrames addresses) is never released: when
// the frames do not fit there, a record is taken and *in_place turns false.
call_stack* java_frames_complete(call_stack* stack, int32_t depth, bool* in_place);
inline call_stack* java_frames_on_capture(call_stack* stack, bool* in_place) {
  if (_java_capture_mode.load(std::memory_order_relaxed) == 0 || stack == nullptr) return stack;
  return java_frames_complete(stack, get_stack_depth(), in_place);
}

// Java frames a capture asks AsyncGetCallTrace for beyond the native ones: enough to reach
// the application's code from the JDK's deepest common paths, and at least the depth.
inline constexpr int32_t kJavaFrameBudget = 32;
int32_t java_frames_budget(int32_t depth);
// The most addresses a capture of the given depth may hold once completed: for sizing the
// threads' record reserves at set-up, after configure_java_frames.
int32_t java_frames_capture_room(int32_t depth);

// Where a processing thread has a stack's key made: one for each thread.
struct java_key {
  call_stack stack;
  void* addresses[kMaxStackDepth];
  // The methods this thread met lately, with their cache entries (naming.cpp): most keys
  // are made without the cache's lock.
  static constexpr uint32_t kRecentMethods = 256;
  const void* recent_methods[kRecentMethods];
  const void* recent_names[kRecentMethods];
};

// Processing threads, before a caller record is looked up: the stack's key (the stack
// itself when it holds no Java code, else the key made in the given room, valid until
// the room's next use). Resolves the names of its methods, so that symbolising never waits
// for the JVM. The key keeps the native frames, then the Java frames up to the first
// application frame (a method of a class outside java., javax., jdk., sun. and com.sun.)
// and the one that called it; a stack without an application frame keeps at most the
// depth of Java frames. So one path from the application's code into native code is one
// key, whatever the JIT made of it and however deep the thread's stack went on.
call_stack* java_frames_key_of(call_stack* stack, java_key* room);
inline call_stack* java_frames_key(call_stack* stack, java_key* room) {
  if (_java_naming.load(std::memory_order_relaxed) == 0) return stack;
  return java_frames_key_of(stack, room);
}

// A key word that stands for a Java frame or a label rather than an address: user-space
// addresses never have the top bit set.
inline bool java_frame_word(const void* word) {
  return (reinterpret_cast<uintptr_t>(word) >> 63) != 0;
}
// Names a Java key word: the method's name with its source line (a label for stubs and the
// interpreter) as *symbol, a copy from local_strdup (null when it could not be made), and
// the bytecode index as *offset. False when the JVM could not name the method now: a later
// look may.
bool java_frames_symbolise(const void* word, char** symbol, uint64_t* offset);

// Tracing has just begun after being held back (a trigger file): the catch-up that waited for
// it starts, if Java frames are on. Called by the trigger's polling thread.
void java_frames_trace_began();

// Pipeline set-up: what VMDeath calls, before the JVM stops answering, to have the events
// posted so far handled (and so their methods named). Bounded by the caller.
void java_frames_set_death_drain(void (*drain)());

// Processing thread, before it pauses: it must not stay attached to the JVM while idle,
// where an ending JVM would wait for it.
void java_frames_pause();

#endif  // QUORBEL_JAVA_FRAMES_H
