// Set-up of Java frame naming: the java_frames option, the JVM TI environment with its
// capabilities and events, and the thread and class events that the other files need.
//
// Threads: configure_java_frames runs on the start-up thread inside Agent_OnLoad; the
// event callbacks run on the JVM's threads (VMInit on the main thread, ThreadStart and
// ThreadEnd on the thread itself, ClassPrepare on the loading thread). VMInit, or with a
// trigger file the polling thread once the file goes, starts a catch-up thread of the
// agent's, attached to the JVM, which turns Java frames on. Locks: none here.
#include <dlfcn.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "java_frames/java_frames_internal.h"

JavaVM* _java_vm = nullptr;
jvmtiEnv* _jvmti = nullptr;
int _java_mode = JAVA_FRAMES_OFF;
std::atomic<int> _vm_live{0};
std::atomic<int> _java_capture_mode{0};
std::atomic<int> _java_naming{0};

namespace {

constexpr int kUnknownModeLine = 40;
constexpr int kNoEnvironmentLine = 70;
constexpr int kCapabilitiesLine = 80;
constexpr int kNoAsyncTraceLine = 150;

// AsyncGetCallTrace reports only methods that have a jmethodID, and HotSpot makes those
// lazily: asking for a class's methods makes them for all of its methods.
void _make_method_ids(jvmtiEnv* jvmti, jclass klass) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) {
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
  }
}

void JNICALL _class_prepare(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
  _make_method_ids(jvmti, klass);
}

// AsyncGetCallTrace refuses to work unless class loads are posted to some agent.
void JNICALL _class_load(jvmtiEnv*, JNIEnv*, jthread, jclass) {}

void JNICALL _thread_start(jvmtiEnv*, JNIEnv* env, jthread) {
  capture_thread_started(env);
}

void JNICALL _thread_end(jvmtiEnv*, JNIEnv*, jthread) {
  capture_thread_ended();
}

// The JVM's own AsyncGetCallTrace, found in the object that holds its JNI functions.
void* _find_async_get_call_trace() {
  Dl_info info;
  const void* inside = reinterpret_cast<const void*>(_java_vm->functions->GetEnv);
  if (dladdr(inside, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* function = dlsym(handle, "AsyncGetCallTrace");
  dlclose(handle);  // RTLD_NOLOAD took one more reference; the JVM keeps its own
  return function;
}

template <size_t N>
bool _enable(jvmtiEnv* jvmti, const jvmtiEvent (&events)[N]) {
  for (jvmtiEvent event : events) {
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr) != JVMTI_ERROR_NONE) {
      return false;
    }
  }
  return true;
}

// The events the code map and AsyncGetCallTrace live on (AsyncGetCallTrace refuses to work
// unless class loads are posted to some agent). Off until the catch-up: a JVM's start-up
// posts thousands of them, and each costs the posting thread a call into the agent.
constexpr jvmtiEvent kLateEvents[] = {
    JVMTI_EVENT_CLASS_LOAD,
    JVMTI_EVENT_CLASS_PREPARE,
    JVMTI_EVENT_COMPILED_METHOD_LOAD,
    JVMTI_EVENT_COMPILED_METHOD_UNLOAD,
    JVMTI_EVENT_DYNAMIC_CODE_GENERATED,
};

// What the code map and AsyncGetCallTrace need once the JVM runs: the code made before the
// events were on (the interpreter, early stubs and compilations), the code cache's place,
// and ids for the methods of every class loaded so far; then Java frames go on. The caller
// is inside _enter_jvm throughout; a JVM that begins to die meanwhile stops the loop at the
// next class, and Java frames stay off (VMDeath turns them off again after its wait).
void _catch_up(jvmtiEnv* jvmti, JNIEnv* env) {
  if (!_enable(jvmti, kLateEvents)) return;
  jvmti->GenerateEvents(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  jvmti->GenerateEvents(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  code_map_find_code_cache();
  void* trace = _find_async_get_call_trace();
  if (trace == nullptr) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: This JVM has no AsyncGetCallTrace; Java frames are named "
                 "from compiled code only File: %s, Line %d\n",
                 kJavaFramesFile, kNoAsyncTraceLine);
    return;
  }
  jint count = 0;
  jclass* classes = nullptr;
  if (jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
  jint done = 0;
  for (; done < count && _vm_live.load() != 0; ++done) {
    _make_method_ids(jvmti, classes[done]);
    env->DeleteLocalRef(classes[done]);
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  if (done == count) {
    capture_set_async_get_call_trace(trace);
    _java_capture_mode.store(_java_mode);
  }
}

// The catch-up on a thread of its own: a JVM's start-up would otherwise wait milliseconds
// for it on its main thread (the ids of some ten thousand methods, the code made so far).
// Until it is done, stacks are captured and named as before VMInit, without Java frames.
// The thread is attached as a daemon, and counts as one call into the JVM from before it
// attaches until it has detached: VMDeath waits for it, and a JVM never ends with it
// attached (its exit would wait for a thread that is gone).
void* _catch_up_run(void*) {
  if (!_enter_jvm()) return nullptr;
  JavaVMAttachArgs arguments = {JNI_VERSION_1_6, const_cast<char*>("Quorbel start-up"), nullptr};
  void* env = nullptr;
  if (_java_vm->AttachCurrentThreadAsDaemon(&env, &arguments) == JNI_OK) {
    _catch_up(_jvmti, static_cast<JNIEnv*>(env));
    _java_vm->DetachCurrentThread();
  }
  _leave_jvm();
  return nullptr;
}

// Set while a catch-up waits for tracing to begin: a process whose trace is held back (a
// trigger file) pays nothing for Java frames until then.
std::atomic<bool> _catch_up_waiting{false};

void _start_catch_up(jvmtiEnv* jvmti, JNIEnv* env) {
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attributes, &_catch_up_run, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (started || env == nullptr || !_enter_jvm()) return;
  _catch_up(jvmti, env);  // here, then
  _leave_jvm();
}

// The catch-up starts once both the JVM runs and tracing has begun, whichever comes last:
// each side marks its own part, then looks at the other's, so that one of them starts it.
void JNICALL _vm_init(jvmtiEnv* jvmti, JNIEnv* env, jthread) {
  capture_thread_started(env);
  _vm_live.store(1);
  _catch_up_waiting.store(true);
  if (is_trace_enabled() != 0 && _catch_up_waiting.exchange(false)) _start_catch_up(jvmti, env);
}

// Calls into the JVM under way (see _enter_jvm).
std::atomic<int> _jvm_callers{0};

// How long VMDeath waits for them: a naming call takes microseconds; the bound only keeps a
// call stuck for another reason from holding up the JVM's exit.
constexpr int kDeathWaitPolls = 2000;
constexpr long kDeathPollNanoseconds = 500000;

std::atomic<void (*)()> _death_drain{nullptr};

void JNICALL _vm_death(jvmtiEnv*, JNIEnv*) {
  _java_capture_mode.store(0);
  // The last allocations of a short program reach a processing thread after the JVM began
  // to end; their methods could no longer be named, and would show as unknown methods.
  if (void (*drain)() = _death_drain.load()) drain();
  // Each side writes its own word, then reads the other's (both sequentially consistent):
  // a caller either sees the JVM dying and stays out, or is seen here and waited for.
  _vm_live.store(0);
  for (int poll = 0; poll < kDeathWaitPolls && _jvm_callers.load() != 0; ++poll) {
    struct timespec pause = {0, kDeathPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  _java_capture_mode.store(0);  // a catch-up that was under way may have turned them on
}

int _parse_mode(const char* value, int fallback) {
  if (value == nullptr) return fallback;
  if (strcasecmp(value, "off") == 0) return JAVA_FRAMES_OFF;
  if (strcasecmp(value, "on") == 0) return JAVA_FRAMES_ON;
  if (strcasecmp(value, "full") == 0) return JAVA_FRAMES_FULL;
  return -1;
}

int _enable_events(jvmtiEnv* jvmti) {
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.VMInit = _vm_init;
  callbacks.VMDeath = _vm_death;
  callbacks.ThreadStart = _thread_start;
  callbacks.ThreadEnd = _thread_end;
  callbacks.ClassLoad = _class_load;
  callbacks.ClassPrepare = _class_prepare;
  callbacks.CompiledMethodLoad = code_map_compiled_load;
  callbacks.CompiledMethodUnload = code_map_compiled_unload;
  callbacks.DynamicCodeGenerated = code_map_dynamic_code;
  callbacks.NativeMethodBind = native_entries_bind;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return 1;
  // The events of classes and code come on with the catch-up (see _catch_up).
  const jvmtiEvent events[] = {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_THREAD_START,
                               JVMTI_EVENT_THREAD_END};
  return _enable(jvmti, events) ? 0 : 2;
}

// Native calls are counted (native_entries.cpp) only where every native gets its stub: from
// the JVM's start on. A JVM that refuses the event counts none, and Java frames work as
// before.
void _count_native_entries(jvmtiEnv* jvmti) {
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_ONLOAD) return;
  jvmtiCapabilities wanted;
  std::memset(&wanted, 0, sizeof(wanted));
  wanted.can_generate_native_method_bind_events = 1;
  if (jvmti->AddCapabilities(&wanted) != JVMTI_ERROR_NONE) return;
  _native_entries_counted.store(true);
  if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr) !=
      JVMTI_ERROR_NONE) {
    _native_entries_counted.store(false);
  }
}

int _start_environment(void* vm) {
  _java_vm = static_cast<JavaVM*>(vm);
  void* env = nullptr;
  if (_java_vm->GetEnv(&env, JVMTI_VERSION_1_2) != JNI_OK || env == nullptr) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: No JVM TI environment; Java frames are not named File: %s, "
                 "Line %d\n",
                 kJavaFramesFile, kNoEnvironmentLine);
    return 1;
  }
  jvmtiEnv* jvmti = static_cast<jvmtiEnv*>(env);
  jvmtiCapabilities wanted;
  std::memset(&wanted, 0, sizeof(wanted));
  wanted.can_generate_compiled_method_load_events = 1;
  wanted.can_get_line_numbers = 1;
  wanted.can_get_source_file_name = 1;
  if (jvmti->AddCapabilities(&wanted) != JVMTI_ERROR_NONE || code_map_create() != 0 ||
      _enable_events(jvmti) != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: The JVM refused the events of compiled code; Java frames "
                 "are not named File: %s, Line %d\n",
                 kJavaFramesFile, kCapabilitiesLine);
    jvmti->DisposeEnvironment();
    return 2;
  }
  _jvmti = jvmti;
  _java_naming.store(1);
  _count_native_entries(jvmti);
  return 0;
}

}  // namespace

bool _enter_jvm() {
  _jvm_callers.fetch_add(1);
  if (_vm_live.load() != 0) return true;
  _jvm_callers.fetch_sub(1);
  return false;
}

void _leave_jvm() {
  _jvm_callers.fetch_sub(1, std::memory_order_release);
}

void java_frames_trace_began() {
  if (_catch_up_waiting.exchange(false)) _start_catch_up(_jvmti, nullptr);
}

void java_frames_catch_up_attached() {
  if (_jvmti == nullptr || _java_mode == JAVA_FRAMES_OFF) return;
  // No VMInit comes to an agent loaded into a running JVM: it runs already.
  _vm_live.store(1);
  void* env = nullptr;
  if (_java_vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK || env == nullptr || !_enter_jvm()) return;
  _catch_up(_jvmti, static_cast<JNIEnv*>(env));
  _leave_jvm();
}

void java_frames_set_death_drain(void (*drain)()) {
  _death_drain.store(drain);
}

int32_t configure_java_frames(config_option** options, void* vm) {
  config_option* option = find_option(options, "java_frames");
  const int mode = _parse_mode(option != nullptr ? option->value : nullptr,
                               vm != nullptr ? JAVA_FRAMES_ON : JAVA_FRAMES_OFF);
  if (mode < 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Unknown java_frames value %s. Use off, on or full File: %s, "
                 "Line %d\n",
                 option->value, kJavaFramesFile, kUnknownModeLine);
    free_config_option(&option);
    return 1;
  }
  if (option != nullptr) free_config_option(&option);
  // A run after a stop keeps the environment, its callbacks and the code map of the first:
  // its catch-up turns the events on again.
  if (_jvmti != nullptr) {
    _java_mode = vm != nullptr ? mode : JAVA_FRAMES_OFF;
    return 0;
  }
  if (mode == JAVA_FRAMES_OFF || vm == nullptr) return 0;
  _java_mode = mode;
  if (_start_environment(vm) != 0) _java_mode = JAVA_FRAMES_OFF;
  return 0;
}

void java_frames_stop() {
  _java_capture_mode.store(0);
  if (_jvmti == nullptr) return;
  for (jvmtiEvent event : kLateEvents) {
    _jvmti->SetEventNotificationMode(JVMTI_DISABLE, event, nullptr);
  }
}
