// A program that knows nothing of the agent: the launcher preloads the library and starts
// the agent at load. Allocation sites are functions of their own with odd sizes.
//
//   plain_host sites      traced allocations from the executable
//   plain_host children   a command started through the shell and a forked child
//   plain_host copy PATH  starts the agent through Agent_OnLoad of another copy of the
//                         library (PATH), as -agentpath naming another file would
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define SITE extern "C" __attribute__((noinline, used))

SITE void* site_plain_malloc() {
  return malloc(1103);
}
SITE void* site_plain_calloc() {
  return calloc(3, 369);
}
SITE void site_plain_free(void* block) {
  free(block);
}

static void* kept[8];

static int sites() {
  for (int i = 0; i < 4; ++i) kept[i] = site_plain_malloc();
  site_plain_free(kept[0]);
  kept[4] = site_plain_calloc();
  sleep(3);
  return 0;
}

// The shell shows what a child inherits; the forked child leaves through exit(), which
// flushes every stream it inherited.
static int children() {
  int status = system(
      "echo \"child sees LD_PRELOAD=[$LD_PRELOAD] options=[${QUORBEL_AGENT_OPTIONS-unset}] "
      "launched=[${QUORBEL_LAUNCHED-unset}]\"");
  if (status != 0) return 10;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    void* block = malloc(5555);
    free(block);
    exit(0);
  }
  int child_status = 0;
  if (waitpid(pid, &child_status, 0) != pid || child_status != 0) return 11;
  sleep(3);
  printf("children done\n");
  return 0;
}

static int copy(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 20;
  using entry = int32_t (*)(void*, char*, void*);
  auto agent_on_load = reinterpret_cast<entry>(dlsym(library, "Agent_OnLoad"));
  if (agent_on_load == nullptr) return 21;
  char options[] = "output=report.log,write_period_seconds=1";
  if (agent_on_load(nullptr, options, nullptr) != 0) return 22;
  return sites();
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "sites") == 0) return sites();
  if (argc > 1 && strcmp(argv[1], "children") == 0) return children();
  if (argc > 2 && strcmp(argv[1], "copy") == 0) return copy(argv[2]);
  return 64;
}
