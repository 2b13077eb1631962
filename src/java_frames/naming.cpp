// Keys and names, on the processing threads. A stack's key has one word per Java frame
// (its method and bytecode index, from AsyncGetCallTrace or from the code map, inlined
// calls expanded) and one per label, so that the interpreted, compiled and recompiled
// forms of one Java path give one key. Methods are named through a cache that lives as
// long as the process; a method the cache lacks is named by JVM TI, for which the thread
// attaches itself to the JVM and stays attached only until it next pauses: an ending JVM
// waits for every attached thread that runs native code.
//
// Threads: the processing threads (tests call these on theirs); each has its own room for
// keys and attaches itself. Locks: _code_map_mutex while the code map is read;
// _naming_mutex around the method-name cache's slots (taken under _caller_table_mutex when
// a record is symbolised, never with _code_map_mutex); no JVM TI call is made under any
// lock.
#include <cstdio>
#include <cstring>

#include "heap/heap.h"
#include "java_frames/java_frames_internal.h"
#include "stack_walk/stack_walk.h"

namespace {

struct line_entry {
  int32_t bci;
  int32_t line;
};

// What the cache knows of one method.
struct method_names {
  jmethodID method;
  char* name;    // "package.Class.method"; null when the JVM could not say
  char* source;  // "File.java"; null when unknown
  uint32_t line_count;
  line_entry* lines;  // by ascending bytecode index
  bool application;   // a method of the application's code, not of the JDK's
};

// Open addressing, linear probing, at most half full.
method_names** _slots = nullptr;
uint32_t _capacity = 0;
uint32_t _used = 0;

uint32_t _hash(jmethodID method) {
  uint64_t value = reinterpret_cast<uintptr_t>(method);
  value *= 0x9e3779b97f4a7c15ull;
  return static_cast<uint32_t>(value >> 32);
}

method_names* _cached(jmethodID method) {
  if (_capacity == 0) return nullptr;
  for (uint32_t i = _hash(method) & (_capacity - 1);; i = (i + 1) & (_capacity - 1)) {
    if (_slots[i] == nullptr) return nullptr;
    if (_slots[i]->method == method) return _slots[i];
  }
}

bool _grow() {
  uint32_t capacity = _capacity == 0 ? 1024 : _capacity * 2;
  auto** slots = static_cast<method_names**>(dlcalloc(capacity, sizeof(method_names*)));
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < _capacity; ++i) {
    method_names* names = _slots[i];
    if (names == nullptr) continue;
    uint32_t at = _hash(names->method) & (capacity - 1);
    while (slots[at] != nullptr) at = (at + 1) & (capacity - 1);
    slots[at] = names;
  }
  dlfree(_slots);
  _slots = slots;
  _capacity = capacity;
  return true;
}

void _remember(method_names* names) {
  if ((_used + 1) * 2 > _capacity && !_grow()) return;
  uint32_t at = _hash(names->method) & (_capacity - 1);
  while (_slots[at] != nullptr) at = (at + 1) & (_capacity - 1);
  _slots[at] = names;
  ++_used;
}

// ---- Asking the JVM ------------------------------------------------------------------

pthread_mutex_t _naming_mutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((tls_model("initial-exec"))) thread_local JNIEnv* _attached = nullptr;

JNIEnv* _attach() {
  if (_attached != nullptr) return _attached;
  if (!_enter_jvm()) return nullptr;
  JavaVMAttachArgs arguments = {JNI_VERSION_1_6, const_cast<char*>("Quorbel naming"), nullptr};
  void* env = nullptr;
  if (_java_vm->AttachCurrentThreadAsDaemon(&env, &arguments) == JNI_OK) {
    _attached = static_cast<JNIEnv*>(env);
  }
  _leave_jvm();
  return _attached;
}

void _deallocate(void* memory) {
  if (memory != nullptr) _jvmti->Deallocate(static_cast<unsigned char*>(memory));
}

// "Ljava/util/zip/Inflater;" and "run" as "java.util.zip.Inflater.run".
char* _dotted_name(const char* signature, const char* method) {
  size_t length = std::strlen(signature);
  if (length >= 2 && signature[0] == 'L' && signature[length - 1] == ';') {
    ++signature;
    length -= 2;
  }
  size_t method_length = std::strlen(method);
  auto* name = static_cast<char*>(dlmalloc(length + 1 + method_length + 1));
  if (name == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) name[i] = signature[i] == '/' ? '.' : signature[i];
  name[length] = '.';
  std::memcpy(name + length + 1, method, method_length + 1);
  return name;
}

// The JDK's own packages; a method of any other class is the application's.
constexpr const char* kPlatformPackages[] = {"java.", "javax.", "jdk.", "sun.", "com.sun."};

bool _is_application(const char* name) {
  if (name == nullptr) return false;
  for (const char* package : kPlatformPackages) {
    if (std::strncmp(name, package, std::strlen(package)) == 0) return false;
  }
  return true;
}

void _read_lines(jmethodID method, method_names* names) {
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  if (_jvmti->GetLineNumberTable(method, &count, &table) != JVMTI_ERROR_NONE) return;
  if (count > 0) {
    names->lines = static_cast<line_entry*>(dlmalloc(count * sizeof(line_entry)));
  }
  if (names->lines != nullptr) {
    for (jint i = 0; i < count; ++i) {
      line_entry entry = {static_cast<int32_t>(table[i].start_location), table[i].line_number};
      jint at = i;
      for (; at > 0 && names->lines[at - 1].bci > entry.bci; --at) {
        names->lines[at] = names->lines[at - 1];
      }
      names->lines[at] = entry;
    }
    names->line_count = static_cast<uint32_t>(count);
  }
  _deallocate(table);
}

void _ask_jvm_entered(JNIEnv* env, jmethodID method, method_names* names) {
  jclass owner = nullptr;
  if (_jvmti->GetMethodDeclaringClass(method, &owner) != JVMTI_ERROR_NONE) return;
  char* signature = nullptr;
  char* method_name = nullptr;
  if (_jvmti->GetClassSignature(owner, &signature, nullptr) == JVMTI_ERROR_NONE &&
      _jvmti->GetMethodName(method, &method_name, nullptr, nullptr) == JVMTI_ERROR_NONE) {
    names->name = _dotted_name(signature, method_name);
    names->application = _is_application(names->name);
  }
  _deallocate(signature);
  _deallocate(method_name);
  char* source = nullptr;
  if (_jvmti->GetSourceFileName(owner, &source) == JVMTI_ERROR_NONE) {
    names->source = local_strdup(source);
  }
  _deallocate(source);
  env->DeleteLocalRef(owner);
  _read_lines(method, names);
}

// Names the method, unless the JVM has begun to die: past its VMDeath it may have stopped
// for good, and a call that enters it (JNI calls do, JVM TI calls refuse first) would then
// wait forever.
void _ask_jvm(JNIEnv* env, jmethodID method, method_names* names) {
  if (!_enter_jvm()) return;
  _ask_jvm_entered(env, method, names);
  _leave_jvm();
}

// The cache's entry for the method, made when missing. Null only when nothing can be
// made now; a JVM that cannot answer yet (not yet started, or no longer) is asked again
// the next time.
// Two threads that miss the same method both ask; the entry made first is kept, and the
// other is released.
method_names* _names_of(jmethodID method) {
  pthread_mutex_lock(&_naming_mutex);
  method_names* names = _cached(method);
  pthread_mutex_unlock(&_naming_mutex);
  if (names != nullptr) return names;
  JNIEnv* env = _attach();
  if (env == nullptr) return nullptr;
  names = static_cast<method_names*>(dlcalloc(1, sizeof(method_names)));
  if (names == nullptr) return nullptr;
  names->method = method;
  _ask_jvm(env, method, names);
  pthread_mutex_lock(&_naming_mutex);
  method_names* first = _cached(method);
  if (first == nullptr) _remember(names);
  pthread_mutex_unlock(&_naming_mutex);
  if (first == nullptr) return names;
  dlfree(names->name);
  dlfree(names->source);
  dlfree(names->lines);
  dlfree(names);
  return first;
}

// ---- Keys -------------------------------------------------------------------------------

bool _has_java_code(const call_stack* stack) {
  for (uint32_t i = 0; i < stack->count; ++i) {
    uintptr_t word = reinterpret_cast<uintptr_t>(stack->addresses[i]);
    if (java_frame_word(stack->addresses[i]) || in_code_cache(word)) return true;
  }
  return false;
}

bool _has_traced_frames(const call_stack* stack) {
  for (uint32_t i = 0; i < stack->count; ++i) {
    if (java_frame_word(stack->addresses[i])) return true;
  }
  return false;
}

// Writes the key's words: native frames as they are, Java frames as words (from
// AsyncGetCallTrace, or from the code map for the code cache's addresses, inlined calls
// expanded). At most room words.
uint32_t _build_key(const call_stack* stack, uint32_t room, uint64_t* words) {
  // AsyncGetCallTrace's frames stand for all of the stack's Java code; an address of the
  // code cache before them is code whose events came late (the JVM posts them from
  // another thread), which the capture could not yet tell from native code.
  const bool traced = _has_traced_frames(stack);
  uint32_t count = 0;
  bool locked = false;
  for (uint32_t i = 0; i < stack->count && count < room; ++i) {
    uintptr_t word = reinterpret_cast<uintptr_t>(stack->addresses[i]);
    if (!java_frame_word(stack->addresses[i]) && in_code_cache(word)) {
      if (traced) continue;
      if (!locked) {
        pthread_mutex_lock(&_code_map_mutex);
        locked = true;
      }
      uint32_t got = code_map_words(word, words + count, room - count);
      if (got > 0) {
        count += got;
        continue;
      }
    }
    words[count++] = word;
  }
  if (locked) pthread_mutex_unlock(&_code_map_mutex);
  return count;
}

// The method's cache entry through the thread's recent methods; null when none could be
// made now.
const method_names* _recent_names_of(java_key* room, jmethodID method) {
  const uint64_t mixed = reinterpret_cast<uintptr_t>(method) * 0x9E3779B97F4A7C15ull;
  const uint32_t at = static_cast<uint32_t>(mixed >> 56) & (java_key::kRecentMethods - 1);
  if (room->recent_methods[at] == method) {
    return static_cast<const method_names*>(room->recent_names[at]);
  }
  const method_names* names = _names_of(method);
  if (names != nullptr) {
    room->recent_methods[at] = method;
    room->recent_names[at] = names;
  }
  return names;
}

// The code base of a method's class: the first two parts of its package ("io.netty." of
// io.netty.buffer.Unpooled.directBuffer), its one part, or for a class without a package
// the class itself. The length of the prefix that names it.
size_t _code_base(const char* name) {
  size_t dots[3];
  size_t found = 0;
  size_t length = std::strlen(name);
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '.' && found < 3) dots[found++] = i;
  }
  // Parts: package..., class, method. Without a package, the class up to its first '$'.
  if (found >= 3) return dots[1] + 1;
  if (found == 2) return dots[0] + 1;
  const char* end = std::strpbrk(name, "$.");
  return end != nullptr ? static_cast<size_t>(end - name) : length;
}

bool _same_base(const char* base, size_t length, const char* name) {
  if (std::strncmp(base, name, length) != 0) return false;
  // A class without a package: its nested classes are its own, other names are not.
  const char last = base[length - 1];
  return last == '.' || name[length] == '.' || name[length] == '$';
}

// Frames kept after the first application frame, at most: a library's calls from its entry
// point down to its native code (netty's take about ten).
constexpr uint32_t kCodeBaseFrames = 16;

// Where the key ends: after the first application frame, the frames of its code base and
// of the JDK that called it, and the first frame of another code base (the application's
// method that called a library), at most kCodeBaseFrames of them; else after depth Java
// frames (labels count as frames here). Names every method it passes.
uint32_t _key_end(java_key* room, const uint64_t* words, uint32_t count, uint32_t depth) {
  uint32_t java_frames = 0;
  uint32_t cut = count;  // after depth Java frames
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t word = words[i];
    if (!java_frame_word(reinterpret_cast<void*>(word))) continue;
    if (java_frames++ == depth) cut = i;
    if (java_word_is_label(word)) continue;
    const method_names* names = _recent_names_of(room, java_word_method(word));
    if (names == nullptr || !names->application) continue;
    const size_t base = _code_base(names->name);
    uint32_t same = 0;
    for (uint32_t j = i + 1; j < count; ++j) {
      const uint64_t outer = words[j];
      if (!java_frame_word(reinterpret_cast<void*>(outer))) continue;  // native code between
      if (java_word_is_label(outer)) return j + 1;
      const method_names* caller = _recent_names_of(room, java_word_method(outer));
      if (caller == nullptr || caller->name == nullptr || ++same > kCodeBaseFrames) return j + 1;
      // The JDK's own frames between a library's (a stream's write) are passed as well.
      if (caller->application && !_same_base(names->name, base, caller->name)) return j + 1;
    }
    return count;
  }
  return cut;
}

int32_t _line_of(const method_names* names, int32_t bci) {
  int32_t line = -1;
  for (uint32_t i = 0; i < names->line_count && names->lines[i].bci <= bci; ++i) {
    line = names->lines[i].line;
  }
  return line;
}

}  // namespace

call_stack* java_frames_key_of(call_stack* stack, java_key* room) {
  if (!_has_java_code(stack)) return stack;
  int32_t depth = get_stack_depth();
  if (depth <= 0 || depth > kMaxStackDepth) depth = kMaxStackDepth;
  static_assert(sizeof(uint64_t) == sizeof(void*), "key words are addresses");
  auto* words = reinterpret_cast<uint64_t*>(room->addresses);
  uint32_t count = _build_key(stack, kMaxStackDepth, words);
  count = _key_end(room, words, count, static_cast<uint32_t>(depth));
  // Methods past the end are never named: the ones kept are, for the records to come.
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t word = words[i];
    if (java_frame_word(reinterpret_cast<void*>(word)) && !java_word_is_label(word)) {
      _recent_names_of(room, java_word_method(word));
    }
  }
  room->stack.count = count;
  room->stack.addresses = room->addresses;
  return &room->stack;
}

bool java_frames_symbolise(const void* address, char** symbol, uint64_t* offset) {
  const uint64_t word = reinterpret_cast<uintptr_t>(address);
  *offset = 0;
  if (java_word_is_label(word)) {
    *symbol = local_strdup(java_word_label(word));
    return true;
  }
  const int32_t bci = java_word_bci(word);
  // An entry, once made, never changes and lives as long as the process; the lock guards
  // the cache's slots, which another thread may be growing.
  pthread_mutex_lock(&_naming_mutex);
  const method_names* names = _cached(java_word_method(word));
  pthread_mutex_unlock(&_naming_mutex);
  if (names == nullptr || names->name == nullptr) {
    *symbol = local_strdup(kUnknownMethodLabel);
    return names != nullptr;  // an entry without a name: the JVM had none to give
  }
  if (bci > 0) *offset = static_cast<uint64_t>(bci);
  char text[512];
  const int32_t line = bci >= 0 ? _line_of(names, bci) : -1;
  if (bci == kNativeBci) {
    std::snprintf(text, sizeof(text), "%s(Native Method)", names->name);
  } else if (names->source == nullptr) {
    std::snprintf(text, sizeof(text), "%s(Unknown Source)", names->name);
  } else if (line < 0) {
    std::snprintf(text, sizeof(text), "%s(%s)", names->name, names->source);
  } else {
    std::snprintf(text, sizeof(text), "%s(%s:%d)", names->name, names->source, line);
  }
  *symbol = local_strdup(text);
  return true;
}

void java_frames_name_for_testing(jmethodID method, const char* name) {
  auto* names = static_cast<method_names*>(dlcalloc(1, sizeof(method_names)));
  if (names == nullptr) return;
  names->method = method;
  names->name = local_strdup(name);
  names->application = _is_application(names->name);
  pthread_mutex_lock(&_naming_mutex);
  if (_cached(method) == nullptr) _remember(names);
  pthread_mutex_unlock(&_naming_mutex);
}

void java_frames_pause() {
  if (_attached == nullptr) return;
  // After VMDeath the JVM is ending; detaching would enter it (see _ask_jvm).
  if (_enter_jvm()) {
    _java_vm->DetachCurrentThread();
    _leave_jvm();
  }
  _attached = nullptr;
}
