// quorbel: runs a program with the native-memory agent.
//
//   quorbel [--library=PATH] [--jvm | --no-jvm] [AGENT OPTION...] -- PROGRAM [ARGUMENT...]
//
// Agent options are the agent's option text (name=value items); several arguments are
// joined with commas. Both modes preload the library, so that it is the process's allocator
// from the first allocation:
// - a JVM (PROGRAM named `java`, or --jvm) also gets -agentpath on the same file with the
//   option text, and the virtual machine starts the agent through Agent_OnLoad;
// - any other program gets the option text in QUORBEL_AGENT_OPTIONS, with which the library
//   starts the agent at the first allocation made outside the C library and the loader (in
//   the constructor of a linked library, say), or else at load.
// The library takes the launcher's variables out of the environment at load, so children of
// the traced program run without the agent, as they would without the launcher.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: quorbel [--library=PATH] [--jvm | --no-jvm] [AGENT OPTION...] -- "
               "PROGRAM [ARGUMENT...]\n"
               "  AGENT OPTION  agent option text, e.g. output=app.log write_period_seconds=10\n"
               "                (several are joined with commas)\n"
               "  --library     libquorbel.so to use (default: beside the launcher)\n"
               "  --jvm         treat PROGRAM as a Java launcher (default: when named java)\n"
               "  --no-jvm      start the agent at load, whatever PROGRAM is called\n");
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

bool named_java(const char* program) {
  const char* slash = std::strrchr(program, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : program, "java") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library_option;
  std::string options;
  int mode = 0;  // 0: by the program's name, 1: JVM, -1: start at load
  int index = 1;
  for (; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--") break;
    if (argument == "-h" || argument == "--help") {
      usage(stdout);
      return 0;
    }
    if (argument.rfind("--library=", 0) == 0) {
      library_option = argument.substr(10);
    } else if (argument == "--jvm") {
      mode = 1;
    } else if (argument == "--no-jvm") {
      mode = -1;
    } else if (argument.rfind("--", 0) == 0) {
      std::fprintf(stderr, "quorbel: unknown option %s\n", argv[index]);
      usage(stderr);
      return 2;
    } else {
      if (!options.empty()) options += ',';
      options += argument;
    }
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

  // The library puts back what the launcher found, for the program's children.
  if (const char* before = getenv("LD_PRELOAD")) {
    setenv("QUORBEL_PRELOAD_BEFORE", before, 1);
    setenv("LD_PRELOAD", (library + ":" + before).c_str(), 1);
  } else {
    unsetenv("QUORBEL_PRELOAD_BEFORE");
    setenv("LD_PRELOAD", library.c_str(), 1);
  }
  setenv("QUORBEL_LAUNCHED", "1", 1);

  std::vector<char*> command;
  std::string agent_path = "-agentpath:" + library + (options.empty() ? "" : "=" + options);
  bool jvm = mode == 1 || (mode == 0 && named_java(program[0]));
  command.push_back(program[0]);
  if (jvm) {
    unsetenv("QUORBEL_AGENT_OPTIONS");
    command.push_back(agent_path.data());
  } else {
    setenv("QUORBEL_AGENT_OPTIONS", options.c_str(), 1);
  }
  for (char** argument = program + 1; *argument != nullptr; ++argument) {
    command.push_back(*argument);
  }
  command.push_back(nullptr);
  execvp(program[0], command.data());
  std::fprintf(stderr, "quorbel: cannot run %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
