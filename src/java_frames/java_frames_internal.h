// What the files of the Java frames module share: the JVM TI environment, the key word
// encoding and the code map. One module with one state, kept in files by concern:
//   setup.cpp     the option, the environment, its capabilities and thread events
//   code_map.cpp  the code map: compiled methods, native wrappers, stubs
//   capture.cpp   AsyncGetCallTrace on the allocating thread, one answer per native call
//   native_entries.cpp  the entry stubs that count each thread's native calls
//   naming.cpp    keys, the method-name cache and frame entries (processing thread)
#ifndef QUORBEL_JAVA_FRAMES_INTERNAL_H
#define QUORBEL_JAVA_FRAMES_INTERNAL_H

#include <pthread.h>

// jvmti.h declares Agent_OnLoad and Agent_OnAttach with JNI types, quorbel.h with plain
// ones: the header's declarations go under other names here.
#define Agent_OnLoad quorbel_jvmti_h_Agent_OnLoad
#define Agent_OnAttach quorbel_jvmti_h_Agent_OnAttach
#include <jvmti.h>
#include <jvmticmlr.h>
#undef Agent_OnLoad
#undef Agent_OnAttach

#include <atomic>
#include <cstdint>

#include "java_frames/java_frames.h"

extern JavaVM* _java_vm;
extern jvmtiEnv* _jvmti;
extern int _java_mode;             // java_frames_mode, settled at set-up
extern std::atomic<int> _vm_live;  // between VMInit and VMDeath
// The processing threads' calls into the JVM (attaching, naming, detaching) happen between
// _enter_jvm, which refuses once VMDeath has begun, and _leave_jvm. VMDeath waits for the
// calls under way: past it the JVM may stop for good, and a call into it then never
// returns, which would hold up the final snapshot.
bool _enter_jvm();
void _leave_jvm();
extern pthread_mutex_t _code_map_mutex;  // the code map; never held with another lock

// ---- Key words ----------------------------------------------------------------------
// A Java frame is one word: bit 63 set, bits 47-62 the bytecode index + kBciBias (1 to
// 0xffff), bits 0-46 the jmethodID. A label (stub, interpreter) has 0 there and the
// address of its text, which lives as long as the process, in bits 0-46.
inline constexpr uint64_t kWordTag = uint64_t{1} << 63;
inline constexpr int kFieldShift = 47;
inline constexpr uint64_t kLowMask = (uint64_t{1} << kFieldShift) - 1;
inline constexpr int32_t kBciBias = 4;
inline constexpr int32_t kNativeBci = -3;  // AsyncGetCallTrace's mark of a native method
inline constexpr int32_t kUnknownBci = -1;

// The word of a method frame, or 0 when the method id does not fit.
inline uint64_t java_method_word(jmethodID method, int32_t bci) {
  uint64_t id = reinterpret_cast<uintptr_t>(method);
  if (id == 0 || (id & ~kLowMask) != 0) return 0;
  if (bci < kNativeBci) bci = kNativeBci;
  if (bci > 0xffff - kBciBias) bci = 0xffff - kBciBias;
  return kWordTag | (static_cast<uint64_t>(bci + kBciBias) << kFieldShift) | id;
}
inline uint64_t java_label_word(const char* label) {
  return kWordTag | (reinterpret_cast<uintptr_t>(label) & kLowMask);
}
inline bool java_word_is_label(uint64_t word) {
  return ((word >> kFieldShift) & 0xffff) == 0;
}
inline jmethodID java_word_method(uint64_t word) {
  return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(word & kLowMask));
}
inline int32_t java_word_bci(uint64_t word) {
  return static_cast<int32_t>((word >> kFieldShift) & 0xffff) - kBciBias;
}
inline const char* java_word_label(uint64_t word) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(word & kLowMask));
}

// Labels whose text is the module's own.
extern const char kInterpreterLabel[];
extern const char kUnknownMethodLabel[];

// ---- Code map (code_map.cpp) ----------------------------------------------------------

// The code cache as far as the map has seen it, and the interpreter: read without a lock
// by the allocating threads (relaxed; a stale range only changes which stacks get
// AsyncGetCallTrace).
extern std::atomic<uintptr_t> _code_low;
extern std::atomic<uintptr_t> _code_high;
extern std::atomic<uintptr_t> _interpreter_low;
extern std::atomic<uintptr_t> _interpreter_high;

inline bool in_code_cache(uintptr_t address) {
  return address >= _code_low.load(std::memory_order_relaxed) &&
         address < _code_high.load(std::memory_order_relaxed);
}
inline bool in_interpreter(uintptr_t address) {
  return address >= _interpreter_low.load(std::memory_order_relaxed) &&
         address < _interpreter_high.load(std::memory_order_relaxed);
}

int code_map_create();
void JNICALL code_map_compiled_load(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                                    const void* code_address, jint map_length,
                                    const jvmtiAddrLocationMap* map, const void* compile_info);
void JNICALL code_map_compiled_unload(jvmtiEnv* jvmti, jmethodID method, const void* code_address);
void JNICALL code_map_dynamic_code(jvmtiEnv* jvmti, const char* name, const void* address,
                                   jint length);
// Widens the code-cache range to the whole reservation that holds the interpreter, read
// from the process's mappings (once the interpreter is known).
void code_map_find_code_cache();
// Caller holds _code_map_mutex. Writes the key words of one code-cache address, innermost
// first, into out (room for room words); the number written, 0 when the map does not
// know the address.
uint32_t code_map_words(uintptr_t address, uint64_t* out, uint32_t room);

// ---- Naming (naming.cpp) --------------------------------------------------------------

// Tests: enters a method's name ("package.Class.method") into the cache, as the JVM would
// give it.
void java_frames_name_for_testing(jmethodID method, const char* name);

// ---- Native entries (native_entries.cpp) ------------------------------------------------

// Written by the entry stubs on each call of a native method: the calling thread's count of
// native entries, and the stack slot of the last one's return address and that address.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local uint64_t _native_entries;
extern
    __attribute__((tls_model("initial-exec"))) constinit thread_local uintptr_t _native_entry_slot;
extern __attribute__((
    tls_model("initial-exec"))) constinit thread_local uintptr_t _native_entry_return;
// True while every native method the JVM has bound goes through an entry stub: set by the
// set-up of a JVM that loads the agent at its start, before the binding event is on; false
// for good once a native could not get a stub.
extern std::atomic<bool> _native_entries_counted;
// The binding event: puts the native's entry stub in place of its function.
void JNICALL native_entries_bind(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method,
                                 void* address, void** new_address);
// The entry stub of a function (one per function); null when none could be made.
void* native_entry_stub(void* function);

// ---- Capture (capture.cpp) ------------------------------------------------------------

// Set once from setup; null where the JVM does not export it.
void capture_set_async_get_call_trace(void* function);
// The JNI environment of the calling thread, from the thread events.
void capture_thread_started(JNIEnv* env);
void capture_thread_ended();

#endif  // QUORBEL_JAVA_FRAMES_INTERNAL_H
