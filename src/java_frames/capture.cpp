// AsyncGetCallTrace on the allocating thread: the Java frames of a stack that meets the
// interpreter or whose walk stopped in the code cache (mode on), or of every stack of a
// Java thread (mode full). The frames replace the captured ones from the first address in
// the code cache on; when the call fails, the captured frames stay as they were.
//
// Threads: every traced thread, inside a traced allocation (the hooks' own flag makes any
// allocation made meanwhile untraced). No lock; nothing allocates unless the record has no
// room for the frames. The JNI environment of a thread comes from its ThreadStart event
// (VMInit for the main thread) and goes with its ThreadEnd event; a thread that had neither
// asks the JVM each time (GetEnv reads the JVM's thread-local, attaches nothing).
#include <ucontext.h>

#include "heap/heap.h"
#include "java_frames/java_frames_internal.h"
#include "stack_walk/stack_walk.h"

namespace {

struct call_frame {
  jint bci;  // the bytecode index; -3 for a native method
  jmethodID method;
};
struct call_trace {
  JNIEnv* env;
  jint frame_count;  // negative: why no frames could be given
  call_frame* frames;
};
using async_get_call_trace_function = void (*)(call_trace*, jint, void*);

std::atomic<async_get_call_trace_function> _async_get_call_trace{nullptr};

enum thread_state : int { kThreadUnknown = 0, kThreadStarted = 1, kThreadEnded = 2 };
__attribute__((tls_model("initial-exec"))) thread_local JNIEnv* _thread_env = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int _thread_state = kThreadUnknown;

// The thread's last answer of AsyncGetCallTrace given inside a counted native call (see
// native_entries.cpp), as key words: while the thread has made no native entry since, and
// a capture's first frame in the code cache returns from the same stack slot, the capture
// is inside that same native call, whose Java frames are still the ones given. (A thread
// that left the call and entered a native again has counted the entry; one that is back in
// an outer call of the same native returns from another slot.) Made when the thread
// starts, for as many words as a capture asks for.
struct kept_answer {
  uint64_t entries;  // the thread's native entries when it was given; the slot was theirs
  uintptr_t slot;
  jint wanted;
  uint32_t got;  // 0: none kept
  uint32_t room;
  uint64_t* words;
};
__attribute__((tls_model("initial-exec"))) thread_local kept_answer* _kept_answer = nullptr;

// A thread that calls malloc is in native or VM code, where AsyncGetCallTrace starts from
// the thread's last Java frame; it reads the context only for a thread running Java code,
// and an empty one makes it give up there.
const ucontext_t _empty_context{};

JNIEnv* _current_env() {
  if (_thread_state == kThreadStarted) return _thread_env;
  if (_thread_state == kThreadEnded || _vm_live.load(std::memory_order_relaxed) == 0) {
    return nullptr;
  }
  void* env = nullptr;
  if (_java_vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

// Whether the stack wants AsyncGetCallTrace; *prefix receives the number of its frames
// before the first one in the code cache. In mode on, every stack whose walk met the code
// cache: the code map may not hold code compiled a moment ago (its
// events come later, from another thread), and it knows no interpreted method, where
// AsyncGetCallTrace names every frame as the JVM itself sees it.
bool _wants_trace(const call_stack* stack, int32_t depth, int mode, uint32_t* prefix) {
  uint32_t first = stack->count;
  for (uint32_t i = 0; i < stack->count; ++i) {
    if (in_code_cache(reinterpret_cast<uintptr_t>(stack->addresses[i]))) {
      first = i;
      break;
    }
  }
  *prefix = first;
  if (first >= static_cast<uint32_t>(depth)) return false;  // native frames fill the depth
  if (mode == JAVA_FRAMES_FULL) return true;
  return first < stack->count;
}

// A record with room for count addresses: the given one when it has it, else a new one
// with the given one's first keep addresses (the given one is released, unless it is the
// caller's own storage: *in_place then turns false).
call_stack* _with_room(call_stack* stack, uint32_t count, uint32_t keep, bool* in_place) {
  if (*in_place && count <= kInlineFrames) return stack;
  if (!*in_place) {
    const size_t bytes = sizeof(call_stack) + count * sizeof(void*);
    void** inline_addresses = reinterpret_cast<void**>(stack + 1);
    if ((stack->addresses == inline_addresses || stack->addresses == nullptr) &&
        dlmalloc_usable_size(stack) >= bytes) {
      stack->addresses = inline_addresses;
      return stack;
    }
  }
  call_stack* bigger = new_stack_record(count);
  if (bigger == nullptr) return nullptr;
  for (uint32_t i = 0; i < keep; ++i) bigger->addresses[i] = stack->addresses[i];
  if (*in_place) {
    *in_place = false;
  } else {
    free_stack(stack);
  }
  return bigger;
}

// The thread's kept answer when the capture is inside the native call that the thread
// entered last: its first frame in the code cache is the return into the code that made
// that call, read from the slot where the call left it. Null otherwise (the JVM reached
// this code another way, the walk did not say where it read its frames, or native calls
// are not counted).
kept_answer* _counted_call(const call_stack* stack, uint32_t prefix) {
  kept_answer* kept = _kept_answer;
  if (kept == nullptr || prefix >= stack->count ||
      !_native_entries_counted.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const uintptr_t slot = stack_walk_slot(prefix);
  if (slot == 0 || slot != _native_entry_slot ||
      reinterpret_cast<uintptr_t>(stack->addresses[prefix]) != _native_entry_return) {
    return nullptr;
  }
  return kept;
}

}  // namespace

void capture_set_async_get_call_trace(void* function) {
  _async_get_call_trace.store(reinterpret_cast<async_get_call_trace_function>(function));
}

void capture_thread_started(JNIEnv* env) {
  _thread_env = env;
  _thread_state = kThreadStarted;
  if (_kept_answer != nullptr || !_native_entries_counted.load(std::memory_order_relaxed)) return;
  int32_t room = java_frames_budget(get_stack_depth());
  if (room > kMaxStackDepth) room = kMaxStackDepth;
  const size_t bytes = sizeof(kept_answer) + static_cast<size_t>(room) * sizeof(uint64_t);
  auto* kept = static_cast<kept_answer*>(dlmalloc(bytes));
  if (kept == nullptr) return;
  kept->got = 0;
  kept->room = static_cast<uint32_t>(room);
  kept->words = reinterpret_cast<uint64_t*>(kept + 1);
  _kept_answer = kept;
}

void capture_thread_ended() {
  _thread_env = nullptr;
  _thread_state = kThreadEnded;
  kept_answer* kept = _kept_answer;
  _kept_answer = nullptr;
  dlfree(kept);
}

int32_t java_frames_budget(int32_t depth) {
  return depth > kJavaFrameBudget ? depth : kJavaFrameBudget;
}

int32_t java_frames_capture_room(int32_t depth) {
  if (_java_mode == JAVA_FRAMES_OFF) return depth;
  const int32_t walked = depth < static_cast<int32_t>(kInlineFrames) ? kInlineFrames : depth;
  const int32_t room = walked + java_frames_budget(depth);
  return room < kMaxStackDepth ? room : kMaxStackDepth;
}

// A walk that got no Java frames keeps the depth's native frames, whatever it looked at
// beyond them.
call_stack* _native_only(call_stack* stack, int32_t depth) {
  if (depth > 0 && stack->count > static_cast<uint32_t>(depth)) {
    stack->count = static_cast<uint32_t>(depth);
  }
  return stack;
}

bool java_frames_walk_further_of(const call_stack* stack) {
  for (uint32_t i = 0; i < stack->count; ++i) {
    if (in_code_cache(reinterpret_cast<uintptr_t>(stack->addresses[i]))) return false;
  }
  return true;
}

call_stack* java_frames_complete(call_stack* stack, int32_t depth, bool* in_place) {
  const int mode = _java_capture_mode.load(std::memory_order_relaxed);
  uint32_t prefix = 0;
  const int32_t walked = java_frames_walk_depth(depth);
  if (mode == 0 || depth <= 0 || depth > kMaxStackDepth ||
      !_wants_trace(stack, walked, mode, &prefix)) {
    return _native_only(stack, depth);
  }
  async_get_call_trace_function trace_function =
      _async_get_call_trace.load(std::memory_order_relaxed);
  JNIEnv* env = _current_env();
  if (env == nullptr || trace_function == nullptr) return _native_only(stack, depth);
  // Java frames do not count against the depth: the processing thread cuts the key after
  // the first application frame (see naming.cpp), which lies within a few frames of the
  // native code in all but the deepest library paths.
  jint wanted = java_frames_budget(depth);
  if (wanted > kMaxStackDepth - static_cast<jint>(prefix)) {
    wanted = kMaxStackDepth - static_cast<jint>(prefix);
  }
  kept_answer* kept = _counted_call(stack, prefix);
  const uint64_t* words = nullptr;
  uint32_t got = 0;
  if (kept != nullptr && kept->got != 0 && kept->entries == _native_entries &&
      kept->slot == _native_entry_slot && kept->wanted == wanted) {
    words = kept->words;
    got = kept->got;
  } else {
    // On the thread's own stack, sized for this capture: no heap call unless the record
    // has no room.
    auto* frames = static_cast<call_frame*>(__builtin_alloca(wanted * sizeof(call_frame)));
    auto* given = static_cast<uint64_t*>(__builtin_alloca(wanted * sizeof(uint64_t)));
    call_trace trace = {env, 0, frames};
    trace_function(&trace, wanted, const_cast<ucontext_t*>(&_empty_context));
    if (trace.frame_count <= 0) return _native_only(stack, depth);
    got = static_cast<uint32_t>(trace.frame_count < wanted ? trace.frame_count : wanted);
    bool named = true;  // every method has its id: a later answer could give no more
    for (uint32_t i = 0; i < got; ++i) {
      named = named && frames[i].method != nullptr;
      given[i] = frames[i].method != nullptr ? java_method_word(frames[i].method, frames[i].bci)
                                             : java_label_word(kUnknownMethodLabel);
      if (given[i] == 0) return _native_only(stack, depth);  // an id beyond the word's bits
    }
    words = given;
    if (kept != nullptr && named && got <= kept->room) {
      for (uint32_t i = 0; i < got; ++i) kept->words[i] = given[i];
      kept->entries = _native_entries;
      kept->slot = _native_entry_slot;
      kept->wanted = wanted;
      kept->got = got;
    }
  }
  call_stack* completed = _with_room(stack, prefix + got, prefix, in_place);
  if (completed == nullptr) return _native_only(stack, depth);
  for (uint32_t i = 0; i < got; ++i) {
    completed->addresses[prefix + i] = reinterpret_cast<void*>(static_cast<uintptr_t>(words[i]));
  }
  completed->count = prefix + got;
  return completed;
}
