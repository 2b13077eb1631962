// Launcher mode: the start at load, the environment the tree inherits, and the JVMs of the
// tree started with the agent (see launched.h for the variables and what each mode does).
#include "startup/launched.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/diagnostics.h"
#include "base/secure.h"
#include "elf/elf_image.h"
#include "event_processing/report.h"
#include "quorbel.h"
#include "startup/initialise.h"

static constexpr const char* kModeVariable = "QUORBEL_LAUNCHED";
static constexpr const char* kOptionsVariable = "QUORBEL_AGENT_OPTIONS";
static constexpr const char* kCommandPidVariable = "QUORBEL_COMMAND_PID";
static constexpr const char* kTraceCommandVariable = "QUORBEL_TRACE_COMMAND";
static constexpr const char* kPreloadBeforeVariable = "QUORBEL_PRELOAD_BEFORE";
static constexpr const char* kBannersVariable = "QUORBEL_BANNERS";

// ---- The environment, in place ---------------------------------------------------------

// The slot of environ that holds name=..., or null.
static char** _environment_slot(const char* name) {
  if (environ == nullptr || name == nullptr) return nullptr;
  size_t length = std::strlen(name);
  for (char** slot = environ; *slot != nullptr; ++slot) {
    if (std::strncmp(*slot, name, length) == 0 && (*slot)[length] == '=') return slot;
  }
  return nullptr;
}

const char* environment_value(const char* name) {
  char** slot = _environment_slot(name);
  return slot != nullptr ? *slot + std::strlen(name) + 1 : nullptr;
}

void environment_remove(const char* name) {
  char** slot;
  while ((slot = _environment_slot(name)) != nullptr) {
    do {
      slot[0] = slot[1];
    } while (*slot++ != nullptr);
  }
}

// Sets name to value by replacing (or adding) its slot; the entry is never released, as
// the C library's own setenv keeps its entries.
static void _environment_set(const char* name, const char* value) {
  size_t name_length = std::strlen(name);
  size_t value_length = std::strlen(value);
  auto* entry = static_cast<char*>(dlmalloc(name_length + value_length + 2));
  if (entry == nullptr) return;
  std::memcpy(entry, name, name_length);
  entry[name_length] = '=';
  std::memcpy(entry + name_length + 1, value, value_length + 1);
  if (char** slot = _environment_slot(name)) {
    *slot = entry;
    return;
  }
  // Not found (the launcher always sets LD_PRELOAD, so not expected): the array cannot
  // grow in place, and a copy would have to come from the heap.
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  auto* grown = static_cast<char**>(dlmalloc((count + 2) * sizeof(char*)));
  if (grown == nullptr) return;
  for (size_t i = 0; i < count; ++i) grown[i] = environ[i];
  grown[count] = entry;
  grown[count + 1] = nullptr;
  environ = grown;
}

// ---- Option text per process -----------------------------------------------------------

char* launched_option_text(const char* text, bool command, int32_t pid) {
  if (text == nullptr) text = "";
  if (command) return local_strdup(text);
  // The option that counts is the last one of that name, as start-up will find it; a text
  // that does not parse goes on unchanged, for start-up to report.
  config_option* list = nullptr;
  if (parse_config_string(text, &list) != 0) return local_strdup(text);
  config_option* output = find_option(&list, "output");
  while (list != nullptr) {
    config_option* next = list->next;
    free_config_option(&list);
    list = next;
  }
  const char* name = output != nullptr ? output->value : kDefaultReportName;
  char* result = nullptr;
  if (name[0] == '\0' || std::strstr(name, "%p") != nullptr) {
    result = local_strdup(text);  // an empty name is start-up's to refuse
  } else if (char* distinct = report_file_name_for_process(name, pid)) {
    // A later item of the same name wins: appending is enough.
    size_t length = std::strlen(text) + std::strlen(distinct) + 9;
    result = static_cast<char*>(dlmalloc(length));
    if (result != nullptr) {
      std::snprintf(result, length, "%s%soutput=%s", text, text[0] != '\0' ? "," : "", distinct);
    }
    dlfree(distinct);
  }
  free_config_option(&output);
  return result;
}

// ---- The JVMs of the tree --------------------------------------------------------------

// The JNI invocation structures, laid out as jni.h declares them.
struct java_vm_option {
  char* option_string;
  void* extra_info;
};
struct java_vm_init_args {
  int32_t version;
  int32_t option_count;
  java_vm_option* options;
  uint8_t ignore_unrecognized;
};
using create_java_vm_function = int32_t (*)(void** vm, void** env, void* args);

static bool _trace_jvms = false;
static bool _is_command = false;
static const char* _options = nullptr;
static std::atomic<create_java_vm_function> _real_create_java_vm{nullptr};

// This file's path (as the loader holds it) and its last component.
static const char* _own_path() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&_own_path), &info) == 0) return nullptr;
  return info.dli_fname;
}

static const char* _last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

static bool _contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// Whether the JVM's own options (or the variables that the JVM reads itself) already
// start this agent: a second start would be refused and end the JVM.
static bool _names_this_agent(const java_vm_init_args* args, const char* own) {
  const char* own_name = _last_component(own);
  for (int32_t i = 0; i < args->option_count; ++i) {
    const char* option = args->options[i].option_string;
    if (option == nullptr) continue;
    if (std::strncmp(option, "-agentpath:", 11) == 0) {
      const char* path = option + 11;
      const char* end = std::strchr(path, '=');
      size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
      const char* slash = static_cast<const char*>(memrchr(path, '/', length));
      const char* name = slash != nullptr ? slash + 1 : path;
      size_t name_length = length - static_cast<size_t>(name - path);
      if (name_length == std::strlen(own_name) && std::strncmp(name, own_name, name_length) == 0) {
        return true;
      }
    } else if (std::strncmp(option, "-agentlib:quorbel", 17) == 0 &&
               (option[17] == '\0' || option[17] == '=')) {
      return true;
    }
  }
  return _contains(environment_value("JAVA_TOOL_OPTIONS"), own_name) ||
         _contains(environment_value("_JAVA_OPTIONS"), own_name);
}

// Whether the user chose the frame-pointer setting, either way.
static bool _sets_frame_pointer(const java_vm_init_args* args) {
  for (int32_t i = 0; i < args->option_count; ++i) {
    if (_contains(args->options[i].option_string, "PreserveFramePointer")) return true;
  }
  return _contains(environment_value("JAVA_TOOL_OPTIONS"), "PreserveFramePointer") ||
         _contains(environment_value("_JAVA_OPTIONS"), "PreserveFramePointer");
}

static char* _agent_option(const char* own) {
  char* text = launched_option_text(_options, _is_command, static_cast<int32_t>(getpid()));
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(own) + std::strlen(text) + 16;
  auto* option = static_cast<char*>(dlmalloc(length));
  if (option != nullptr) {
    std::snprintf(option, length, "-agentpath:%s%s%s", own, text[0] != '\0' ? "=" : "", text);
  }
  dlfree(text);
  return option;
}

static char kPreserveFramePointer[] = "-XX:+PreserveFramePointer";

// The virtual machine's start with the agent's options added at the end. The arrays stay
// allocated: the virtual machine may keep pointers into its options.
static int32_t _create_java_vm_traced(void** vm, void** env, void* raw) {
  create_java_vm_function real = _real_create_java_vm.load(std::memory_order_acquire);
  auto* args = static_cast<java_vm_init_args*>(raw);
  const char* own = _own_path();
  if (args == nullptr || args->option_count < 0 || own == nullptr) return real(vm, env, raw);
  // A process that started the agent at load (a program that embeds a JVM, under --all)
  // is traced already; its JVM still keeps frame pointers for the stacks.
  bool start_agent = agent_start_claimed() == 0 && !_names_this_agent(args, own);
  char* agent = start_agent ? _agent_option(own) : nullptr;
  bool frame_pointer = !_sets_frame_pointer(args);
  int32_t added = (agent != nullptr ? 1 : 0) + (frame_pointer ? 1 : 0);
  if (added == 0) return real(vm, env, raw);
  size_t count = static_cast<size_t>(args->option_count) + static_cast<size_t>(added);
  auto* options = static_cast<java_vm_option*>(dlmalloc(count * sizeof(java_vm_option)));
  if (options == nullptr) return real(vm, env, raw);
  std::memcpy(options, args->options, static_cast<size_t>(args->option_count) * sizeof *options);
  java_vm_option* next = options + args->option_count;
  if (frame_pointer) *next++ = {kPreserveFramePointer, nullptr};
  if (agent != nullptr) *next++ = {agent, nullptr};
  java_vm_init_args extended = *args;
  extended.options = options;
  extended.option_count = static_cast<int32_t>(count);
  return real(vm, env, &extended);
}

bool launched_wants_lookup(const char* name) {
  return _trace_jvms && name != nullptr && std::strcmp(name, "JNI_CreateJavaVM") == 0;
}

void* launched_lookup_answer(void* found) {
  if (found == nullptr || found == reinterpret_cast<void*>(&_create_java_vm_traced)) return found;
  _real_create_java_vm.store(reinterpret_cast<create_java_vm_function>(found),
                             std::memory_order_release);
  return reinterpret_cast<void*>(&_create_java_vm_traced);
}

// ---- At load ---------------------------------------------------------------------------

static int _is_launcher_library(dl_phdr_info* info, size_t, void*) {
  return info->dlpi_name != nullptr &&
         std::strcmp(_last_component(info->dlpi_name), "libjli.so") == 0;
}

// A JDK launcher (java, and javac, jar, jshell... which share its launcher library) starts
// its virtual machine, and with it the agent, later. Every object the program needs is
// mapped before the first constructor runs.
static bool _is_java_launcher() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    if (std::strcmp(_last_component(path), "java") == 0) return true;
  }
  return dl_iterate_phdr(_is_launcher_library, nullptr) != 0;
}

static constexpr int kOwnAllocatorLine = 322;
static constexpr int kUnknownModeLine = 336;

// A program that serves its allocations itself (it defines malloc, and the loader binds
// every object to its definition ahead of the preloaded one's) cannot be traced: the agent
// would see none of its blocks. It runs untraced, as it would without the launcher.
static void _start_here(const char* text) {
  if (!serves_the_process_allocator()) {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    std::fprintf(stderr,
                 "QUORBEL WARNING: %s has an allocator of its own and runs untraced File: %s, "
                 "Line %d\n",
                 path, kLaunchedFile, kOwnAllocatorLine);
    return;
  }
  if (text == nullptr || Agent_OnLoad(nullptr, const_cast<char*>(text), nullptr) != 0) exit(1);
}

// "self": the program's children run exactly as they would have without the launcher.
static void _start_alone() {
  const char* before = environment_value(kPreloadBeforeVariable);
  if (before != nullptr) {
    _environment_set("LD_PRELOAD", before);
  } else {
    environment_remove("LD_PRELOAD");
  }
  char* text = local_strdup(environment_value(kOptionsVariable));
  for (const char* name : {kModeVariable, kOptionsVariable, kCommandPidVariable,
                           kTraceCommandVariable, kPreloadBeforeVariable, kBannersVariable}) {
    environment_remove(name);
  }
  _start_here(text);
}

// ---- When to start ---------------------------------------------------------------------
// A process traced from load (mode "self", every process under "all", the command under
// "jvm" when it is traced) would start in the constructor above, but that runs late: the
// loader initialises every object after the objects it depends on, and a preloaded library
// is nobody's dependency, so the constructors of the libraries the program links run first,
// and what they allocate would be served untraced (counted as unmatched once resized or
// freed). So such a process starts inside the first allocation that code outside the C
// library and the dynamic loader makes; the constructor starts it only when no such
// allocation came first. Those two are left out because they allocate while holding locks
// of their own that start-up takes too (the exit-handler table, the loader's lists half-way
// through loading an object). Deciding takes no lock and allocates nothing until the caller
// is known to be safe: the auxiliary vector, the loader's program headers and
// _dl_find_object, which reads the loader's lists without a lock.

extern "C" void __libc_free(void* block);

std::atomic<int> launched_state{kLaunchUnknown};

namespace {

struct loader_extent {
  bool known;
  bool read;
  uintptr_t base;
  const Elf64_Phdr* headers;
  size_t header_count;
  const void* libc_map;  // the C library's link map, once known
};
loader_extent _loader{};

// The loader's extent, from its ELF image. False when it is not known (the loader run as
// the program: no early start).
bool _read_loader() {
  if (_loader.read) return _loader.known;
  _loader.read = true;
  uintptr_t base = getauxval(AT_BASE);
  if (base == 0) return false;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  _loader.base = base;
  _loader.headers = reinterpret_cast<const Elf64_Phdr*>(base + header->e_phoff);
  _loader.header_count = header->e_phnum;
  _loader.known = true;
  return true;
}

// Code of the loader or the C library may hold their locks: not a caller to start from.
// Nor is one that the loader cannot place (generated code, the vDSO).
bool _caller_may_start(const void* caller) {
  if (!_read_loader()) return false;
  const auto address = reinterpret_cast<uintptr_t>(caller);
  // Checked first: inside the loader, its lists may not be set up yet.
  if (elf_headers_contain(_loader.base, _loader.headers, _loader.header_count, address)) {
    return false;
  }
  struct dl_find_object found;
  if (_loader.libc_map == nullptr) {
    if (_dl_find_object(reinterpret_cast<void*>(&__libc_free), &found) != 0) return false;
    _loader.libc_map = found.dlfo_link_map;
  }
  if (_dl_find_object(const_cast<void*>(caller), &found) != 0) return false;
  return found.dlfo_link_map != _loader.libc_map;
}

bool _self_mode = false;
void (*_while_settling)() = nullptr;  // tests only

// Reads the launcher's request once the C library has set up the environment: whether
// this process is traced from load (kLaunchWaiting) or not (kLaunchNever); kLaunchUnknown
// while the environment is not there yet, or another thread is reading it. The first to
// settle reads it and publishes the state last (release), after the fields it goes with,
// so that whoever sees the state sees them too.
int _settle() {
  if (environ == nullptr) return kLaunchUnknown;
  int expected = kLaunchUnknown;
  if (!launched_state.compare_exchange_strong(expected, kLaunchSettling,
                                              std::memory_order_acquire)) {
    return expected == kLaunchSettling ? kLaunchUnknown : expected;
  }
  if (_while_settling != nullptr) _while_settling();
  // A set-user-ID or set-group-ID program is never traced, and says nothing.
  const char* mode = process_is_secure() ? nullptr : environment_value(kModeVariable);
  int wanted = kLaunchNever;
  bool self = false;
  bool is_command = false;
  const char* options = nullptr;
  if (mode != nullptr && std::strcmp(mode, "self") == 0) {
    self = true;
    wanted = kLaunchWaiting;
  } else if (mode != nullptr && std::strcmp(mode, "jvm") != 0 && std::strcmp(mode, "all") != 0) {
    // Set by hand, most likely: saying nothing would look like a trace that found nothing.
    std::fprintf(stderr,
                 "QUORBEL WARNING: QUORBEL_LAUNCHED=%s is none of self, jvm and all; nothing is "
                 "traced File: %s, Line %d\n",
                 mode, kLaunchedFile, kUnknownModeLine);
  } else if (mode != nullptr) {
    const char* command_pid = environment_value(kCommandPidVariable);
    is_command = command_pid != nullptr && std::atol(command_pid) == getpid();
    options = local_strdup(environment_value(kOptionsVariable));
    if (options != nullptr && !_is_java_launcher() &&
        (std::strcmp(mode, "all") == 0 ||
         (is_command && environment_value(kTraceCommandVariable) != nullptr))) {
      wanted = kLaunchWaiting;
    }
  }
  _self_mode = self;
  _is_command = is_command;
  // Under --all only the command says that it started, unless the launcher was asked for
  // every banner: the other programs' standard error is often read by their parents.
  quiet_start_up = mode != nullptr && std::strcmp(mode, "all") == 0 && !is_command &&
                   environment_value(kBannersVariable) == nullptr;
  _options = options;
  _trace_jvms = options != nullptr;
  launched_state.store(wanted, std::memory_order_release);
  return wanted;
}

void _start_traced() {
  if (_self_mode) {
    _start_alone();
  } else {
    _start_here(launched_option_text(_options, _is_command, getpid()));
  }
}

// Takes the start from kLaunchWaiting; false when another took it first.
bool _claim_launch() {
  int expected = kLaunchWaiting;
  return launched_state.compare_exchange_strong(expected, kLaunchClaimed,
                                                std::memory_order_acq_rel);
}

}  // namespace

int launched_resettle_for_testing(void (*while_settling)()) {
  launched_state.store(kLaunchUnknown);
  _while_settling = while_settling;
  const int state = _settle();
  _while_settling = nullptr;
  return state;
}

bool start_at_allocation(const void* caller) {
  int state = launched_state.load(std::memory_order_acquire);
  if ((state != kLaunchUnknown && state != kLaunchWaiting) || !_caller_may_start(caller)) {
    return false;
  }
  if (state == kLaunchUnknown) state = _settle();
  if (state != kLaunchWaiting || !_claim_launch()) return false;
  _start_traced();
  return true;
}

__attribute__((constructor)) static void _start_at_load() {
  int state = launched_state.load(std::memory_order_acquire);
  if (state == kLaunchUnknown) state = _settle();
  if (state == kLaunchWaiting && _claim_launch()) _start_traced();
}
