// quorbel: runs a command with the native-memory agent.
//
//   quorbel [--library=PATH] [--jvm | --all | --no-jvm] [--banners] [AGENT OPTION...] --
//           PROGRAM [ARG...]
//
// Agent options are the agent's option text (name=value items); several arguments are
// joined with commas, after the launcher's own default unwinder=libunwind (a later item of
// the same name wins). The library is preloaded into the whole process tree, so that it is
// each process's allocator from its first allocation, and the launcher's variables tell it
// what to trace (src/launched.h):
// - by default, every JVM of the tree, whatever starts it (a script, `env`, `exec`, another
//   program), and the command itself when it is a native program rather than a script, a
//   shell or a wrapper that only starts another program;
// - --jvm: the JVMs only; --all: every process of the tree, of which only the command
//   prints the agent's start-up lines (all of them with --banners);
// - --no-jvm: the command's own process only, started at load whatever it is; its children
//   inherit nothing of the agent.
// The command's process writes the report under the output name; any other traced process
// under that name with ".<pid>" before the extension. JVMs get -XX:+PreserveFramePointer
// unless their options set it. A process traced from load starts at the first allocation
// made outside the C library and the loader (in the constructor of a linked library, say),
// or else at load.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "attach.h"

namespace {

constexpr char kVersion[] = "1.0";

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: quorbel [--library=PATH] [--jvm | --all | --no-jvm] [--banners] [AGENT OPTION...] "
      "-- PROGRAM [ARGUMENT...]\n"
      "       quorbel [--library=PATH] attach PID [snapshot | stop | AGENT OPTION...]\n"
      "       quorbel [--library=PATH] --check [AGENT OPTION...]\n"
      "  AGENT OPTION  agent option text, e.g. output=app.log write_period_seconds=10\n"
      "                (several are joined with commas; unwinder=libunwind unless given)\n"
      "  (default)     trace every JVM the command starts, whatever starts it, and the\n"
      "                command itself when it is a native program (not a script, a shell\n"
      "                or a wrapper such as env)\n"
      "  --jvm         trace the JVMs only\n"
      "  --all         trace every program of the command's process tree (only the command\n"
      "                prints the agent's start-up lines)\n"
      "  --banners     with --all, every traced program prints its start-up lines\n"
      "  --no-jvm      trace the command's own process only, whatever it is; its children\n"
      "                inherit nothing of the agent\n"
      "  --library     libquorbel.so to use (default: beside the launcher)\n"
      "  --version     print the version\n"
      "  --check       say whether the agent would start with these options (and the\n"
      "                environment's PROFILER_* variables) and exit 0 or 1: the options are\n"
      "                read and the report opened and closed, as a start would (a report it\n"
      "                created is removed again; an existing one is left as it is)\n"
      "  attach PID    trace the running JVM PID from now on (prints its report's path);\n"
      "                with snapshot: have it write a snapshot now; with stop: end its trace\n"
      "The command's report is the output file (default native_memory.log); every other\n"
      "traced process writes NAME.<pid>.EXT beside it.\n");
}

bool readable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

std::string directory_of_self() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  path[length] = '\0';
  std::string self(path);
  return self.substr(0, self.rfind('/'));
}

// An installed tree keeps the library in ../lib; a build tree has its own location.
std::string find_library(const std::string& given) {
  std::vector<std::string> candidates;
  if (!given.empty()) {
    candidates.push_back(given);
  } else {
    if (const char* variable = getenv("QUORBEL_LIBRARY")) candidates.push_back(variable);
    std::string here = directory_of_self();
    candidates.push_back(here + "/libquorbel.so");
    candidates.push_back(here + "/../lib/libquorbel.so");
#ifdef QUORBEL_BUILD_LIBRARY
    candidates.push_back(QUORBEL_BUILD_LIBRARY);
#endif
  }
  for (const std::string& candidate : candidates) {
    char resolved[PATH_MAX];
    if (readable(candidate) && realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  return {};
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file execvp would run, or empty.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Programs whose process only starts another: tracing them would give their own report
// (or, for those that exec, a second run in the command's report) and nothing of use.
bool only_starts_others(const std::string& program) {
  static const char* const kStarters[] = {
      "sh",      "bash",    "dash",    "zsh",   "ksh",     "mksh",    "ash",   "fish",
      "csh",     "tcsh",    "env",     "nohup", "nice",    "ionice",  "chrt",  "taskset",
      "setsid",  "stdbuf",  "timeout", "time",  "sudo",    "doas",    "su",    "runuser",
      "setpriv", "unshare", "nsenter", "flock", "numactl", "busybox", "xargs", "exec"};
  std::string name = last_component(program);
  for (const char* starter : kStarters) {
    if (name == starter) return true;
  }
  std::string file = resolve_program(program);
  if (file.empty()) return false;
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  return in.gcount() == 2 && magic[0] == '#' && magic[1] == '!';
}

// --check: the library's own start-up checks, run in this process through the exported
// quorbel_check_options, which installs nothing and starts no thread.
int check_main(const std::string& library, const std::string& options) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  using check_function = int (*)(const char*);
  auto check = handle != nullptr
                   ? reinterpret_cast<check_function>(dlsym(handle, "quorbel_check_options"))
                   : nullptr;
  if (check == nullptr) {
    std::fprintf(stderr, "quorbel: %s cannot check options: %s\n", library.c_str(), dlerror());
    return 2;
  }
  if (check(options.c_str()) != 0) {
    std::fprintf(stderr, "quorbel: the agent would not start with these options\n");
    return 1;
  }
  std::fprintf(stderr, "quorbel: the agent would start with these options\n");
  return 0;
}

enum class scope { standard, jvm, all, self };

}  // namespace

int main(int argc, char** argv) {
  std::string library_option;
  std::string options = "unwinder=libunwind";
  scope mode = scope::standard;
  bool banners = false;
  bool has_separator = false;
  for (int i = 1; i < argc; ++i) has_separator = has_separator || std::strcmp(argv[i], "--") == 0;
  int index = 1;
  for (; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--") break;
    if (argument == "attach" && !has_separator) {
      std::string library = find_library(library_option);
      if (library.empty()) {
        std::fprintf(stderr, "quorbel: libquorbel.so not found (use --library=PATH)\n");
        return 2;
      }
      return attach_main(std::vector<std::string>(argv + index + 1, argv + argc), library, options);
    }
    if (argument == "--check" && !has_separator) {
      std::string library = find_library(library_option);
      if (library.empty()) {
        std::fprintf(stderr, "quorbel: libquorbel.so not found (use --library=PATH)\n");
        return 2;
      }
      for (int i = index + 1; i < argc; ++i) options += std::string(",") + argv[i];
      return check_main(library, options);
    }
    if (argument == "-h" || argument == "--help") {
      usage(stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("quorbel %s\n", kVersion);
      return 0;
    }
    if (argument.rfind("--library=", 0) == 0) {
      library_option = argument.substr(10);
    } else if (argument == "--jvm") {
      mode = scope::jvm;
    } else if (argument == "--all") {
      mode = scope::all;
    } else if (argument == "--no-jvm") {
      mode = scope::self;
    } else if (argument == "--banners") {
      banners = true;
    } else if (argument.rfind("-", 0) == 0 && has_separator) {
      std::fprintf(stderr, "quorbel: unknown option %s\n", argv[index]);
      usage(stderr);
      return 2;
    } else if (!has_separator) {
      break;
    } else {
      options += ',';
      options += argument;
    }
  }
  if (!has_separator && argc > 1) {
    // Without "--" every word was taken as agent option text, the program included.
    std::fprintf(stderr,
                 "quorbel: '--' is missing before the program: quorbel [OPTION...] -- PROGRAM "
                 "[ARGUMENT...]\n");
    usage(stderr);
    return 2;
  }
  if (index + 1 >= argc) {
    usage(stderr);
    return 2;
  }
  char** program = argv + index + 1;
  std::string library = find_library(library_option);
  if (library.empty()) {
    std::fprintf(stderr, "quorbel: libquorbel.so not found (use --library=PATH)\n");
    return 2;
  }

  // The library puts back what the launcher found, for children that must inherit nothing.
  if (const char* before = getenv("LD_PRELOAD")) {
    setenv("QUORBEL_PRELOAD_BEFORE", before, 1);
    setenv("LD_PRELOAD", (library + ":" + before).c_str(), 1);
  } else {
    unsetenv("QUORBEL_PRELOAD_BEFORE");
    setenv("LD_PRELOAD", library.c_str(), 1);
  }
  static const char* const kModes[] = {"jvm", "jvm", "all", "self"};
  setenv("QUORBEL_LAUNCHED", kModes[static_cast<int>(mode)], 1);
  setenv("QUORBEL_AGENT_OPTIONS", options.c_str(), 1);
  if (banners) {
    setenv("QUORBEL_BANNERS", "1", 1);
  } else {
    unsetenv("QUORBEL_BANNERS");
  }
  // execvp keeps the process id: it names the command's process, also after its own exec.
  setenv("QUORBEL_COMMAND_PID", std::to_string(getpid()).c_str(), 1);
  bool trace_command = mode == scope::standard && last_component(program[0]) != "java" &&
                       !only_starts_others(program[0]);
  if (trace_command) {
    setenv("QUORBEL_TRACE_COMMAND", "1", 1);
  } else {
    unsetenv("QUORBEL_TRACE_COMMAND");
  }
  execvp(program[0], program);
  std::fprintf(stderr, "quorbel: cannot run %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
