// Host program for agent-only mode: it is not linked with the library and does not preload
// it. It makes blocks with glibc, then opens libquorbel.so (the path in argv[1]) and calls
// initQuorbel, then allocates from known functions of itself, of a library it links, of a
// library it opens afterwards (and that library's dependency) and through the C library's
// own functions; it frees, resizes and sizes the blocks made before start-up; and it waits
// for a report snapshot. The test reads the report and checks the counters.
//
// Odd sizes name the sites: 1001 here, 1007/1011 in the linked library, 1019/1013 in the
// opened one.
#include <dirent.h>
#include <dlfcn.h>
#include <iconv.h>
#include <malloc.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" void early_churn(int count);
extern "C" void early_pointer_churn(int count);

#define SITE extern "C" __attribute__((noinline, visibility("default")))

namespace {
int failures = 0;
}

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

// Keeps a call from being the last thing a site does, so that the site stays in the stack.
#define KEEP_FRAME() __asm__ volatile("" ::: "memory")

SITE void agent_exe_allocate(void** blocks, int count) {
  for (int i = 0; i < count; ++i) blocks[i] = malloc(1001);
  KEEP_FRAME();
}

SITE void agent_exe_release(void** blocks, int count) {
  for (int i = 0; i < count; ++i) free(blocks[i]);
  KEEP_FRAME();
}

SITE void agent_exe_release_old(void* block) {
  free(block);
  KEEP_FRAME();
}

SITE void* agent_exe_resize_old(void* block, size_t size) {
  void* resized = realloc(block, size);
  KEEP_FRAME();
  return resized;
}

SITE size_t agent_exe_size_old(void* block) {
  size_t size = malloc_usable_size(block);
  KEEP_FRAME();
  return size;
}

SITE void agent_exe_strdup(int count) {
  for (int i = 0; i < count; ++i) free(strdup("0123456789"));
  KEEP_FRAME();
}

// The program's block, resized inside the C library, then freed here.
SITE void agent_exe_getline() {
  static char text[] = "a line longer than the two bytes the buffer starts with\n";
  FILE* stream = fmemopen(text, sizeof text - 1, "r");
  char* line = static_cast<char*>(malloc(2));
  size_t capacity = 2;
  CHECK(stream != nullptr && getline(&line, &capacity, stream) > 0);
  CHECK(strcmp(line, text) == 0);
  free(line);
  if (stream != nullptr) fclose(stream);
  KEEP_FRAME();
}

SITE void agent_exe_list_directory() {
  DIR* directory = opendir(".");
  CHECK(directory != nullptr);
  while (directory != nullptr && readdir(directory) != nullptr) {
  }
  if (directory != nullptr) closedir(directory);
  KEEP_FRAME();
}

SITE void agent_exe_resolve() {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  CHECK(getaddrinfo("127.0.0.1", "80", &hints, &result) == 0);
  freeaddrinfo(result);
  KEEP_FRAME();
}

// The C library loads its converter modules itself, not through dlopen: UTF-16.so is
// rewritten only when the processing thread next looks for new objects. The first
// converter's state comes from glibc (untraced); after enough events, the second one's is
// traced. Both are released through the module's free.
SITE void agent_exe_iconv_first() {
  iconv_t converter = iconv_open("UTF-16", "UTF-8");
  CHECK(converter != reinterpret_cast<iconv_t>(-1));
  if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
  KEEP_FRAME();
}

SITE void agent_exe_events(int count) {
  for (int i = 0; i < count; ++i) free(malloc(16));
  KEEP_FRAME();
}

SITE void agent_exe_iconv_second() {
  iconv_t converter = iconv_open("UTF-16", "UTF-8");
  CHECK(converter != reinterpret_cast<iconv_t>(-1));
  if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
  KEEP_FRAME();
}

// Whether p lies in the program break's area ("[heap]" in the process's mappings), which
// glibc's allocator grows here: the private heap must keep off it.
bool in_the_break(const void* p) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool inside = false;
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0, high = 0;
    if (strstr(line, "[heap]") != nullptr && sscanf(line, "%lx-%lx", &low, &high) == 2) {
      const auto address = reinterpret_cast<unsigned long>(p);
      inside = inside || (address >= low && address < high);
    }
  }
  fclose(maps);
  return inside;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  // glibc's blocks, from before the library exists in this process.
  char* old_free = static_cast<char*>(malloc(1021));
  char* old_resize = static_cast<char*>(malloc(1023));
  char* old_sized = strdup("made before start-up");
  memset(old_free, 'f', 1021);
  memset(old_resize, 'r', 1023);

  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto start = reinterpret_cast<void (*)()>(dlsym(library, "initQuorbel"));
  CHECK(start != nullptr);
  if (start == nullptr) return 1;
  start();

  void* blocks[3];
  agent_exe_allocate(blocks, 3);
  // Enough to grow the private heap more than once: none of it from the break, unless the
  // library serves the whole process (preloaded), where glibc's allocator is not in use.
  const char* preload = getenv("LD_PRELOAD");
  const bool preloaded = preload != nullptr && strstr(preload, "libquorbel") != nullptr;
  void* growth[64];
  for (void*& block : growth) block = malloc(20000);
  for (void* block : growth) CHECK(block != nullptr && (preloaded || !in_the_break(block)));
  for (void* block : growth) free(block);
  CHECK(preloaded || !in_the_break(blocks[0]));
  agent_exe_release(blocks, 3);
  early_churn(5);
  early_pointer_churn(4);
  void* late = dlopen("libagent_only_late.so", RTLD_NOW);
  CHECK(late != nullptr);
  if (late != nullptr) {
    reinterpret_cast<void (*)(int)>(dlsym(late, "late_churn"))(6);
    reinterpret_cast<void (*)(int)>(dlsym(late, "late_call_dependency"))(7);
    // Made by its constructor during dlopen, before the library was rewritten: glibc's.
    reinterpret_cast<void (*)()>(dlsym(late, "late_release_constructor_block"))();
  }

  CHECK(agent_exe_size_old(old_sized) >= strlen("made before start-up") + 1);
  CHECK(strcmp(old_sized, "made before start-up") == 0);
  agent_exe_release_old(old_sized);
  agent_exe_release_old(old_free);
  char* resized = static_cast<char*>(agent_exe_resize_old(old_resize, 5003));
  CHECK(resized != nullptr);
  for (int i = 0; resized != nullptr && i < 1023; ++i) {
    if (resized[i] != 'r') {
      CHECK(resized[i] == 'r');
      break;
    }
  }
  CHECK(agent_exe_size_old(resized) >= 5003);
  free(resized);

  agent_exe_strdup(3);
  agent_exe_getline();
  agent_exe_list_directory();
  agent_exe_resolve();

  agent_exe_iconv_first();
  agent_exe_events(4096);
  usleep(500 * 1000);
  agent_exe_iconv_second();

  // The report's write period is 1 second: let two snapshots pass. Then leave without
  // exit's stream clean-up, which could meet the writer thread in the middle of a snapshot.
  sleep(3);
  printf("agent host: %d failed checks\n", failures);
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
