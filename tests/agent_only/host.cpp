// Host program for the relocation-rewriting tests, run as a child by CTest with one
// scenario name:
//   redirect  exact counts of calls from the executable, a linked library, a library opened
//             after the rewriting and its dependency, and the C library's own allocations,
//             freed across those boundaries both ways
//   relro     the rewritten objects' read-only pages are read-only again; the loader, the
//             vDSO and the object holding the rewriting code are left byte for byte alone
//   refresh   an object the C library loads by itself is caught by the refresh; an object
//             closed and opened again is rewritten again
//   threads   dlopen/dlclose on several threads while others allocate and refresh
// Exit status 0 when every check held; each failed check is printed.
#include <dirent.h>
#include <dlfcn.h>
#include <iconv.h>
#include <link.h>
#include <malloc.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

#include <string>
#include <thread>
#include <vector>

#include "counting.h"

extern "C" void early_churn(int count);
extern "C" void early_pointer_churn(int count);
extern "C" void* early_open_late();

namespace {

int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

struct snapshot {
  uint64_t values[ORIGIN_COUNT][FN_COUNT];
};

snapshot take() {
  snapshot s;
  for (int o = 0; o < ORIGIN_COUNT; ++o) {
    for (int f = 0; f < FN_COUNT; ++f) {
      s.values[o][f] =
          counting_get(static_cast<counting_origin>(o), static_cast<counting_function>(f));
    }
  }
  return s;
}

uint64_t delta(const snapshot& before, counting_origin origin, counting_function function) {
  return counting_get(origin, function) - before.values[origin][function];
}

// Every function's count from `origin` moved by exactly `expected` (the rest by 0).
void expect_exact(const snapshot& before, counting_origin origin,
                  const uint64_t (&expected)[FN_COUNT], int line) {
  for (int f = 0; f < FN_COUNT; ++f) {
    uint64_t seen = delta(before, origin, static_cast<counting_function>(f));
    if (seen != expected[f]) {
      fprintf(stderr, "line %d: origin %d function %d: %llu calls, expected %llu\n", line, origin,
              f, static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(expected[f]));
      ++failures;
    }
  }
}

void register_common() {
  counting_register(ORIGIN_EXECUTABLE, reinterpret_cast<void*>(&take));
  counting_register(ORIGIN_EARLY, reinterpret_cast<void*>(&early_churn));
  counting_register(ORIGIN_LIBC, counting_libc_definition("strdup"));
}

void* open_late() {
  // The bare name is found through this program's run path only.
  void* handle = dlopen("libagent_only_late.so", RTLD_NOW);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return nullptr;
  }
  counting_register(ORIGIN_LATE, dlsym(handle, "late_churn"));
  counting_register(ORIGIN_LATE_DEPENDENCY, dlsym(handle, "late_dependency_churn"));
  return handle;
}

template <typename T>
T symbol(void* handle, const char* name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

void exercise_executable() {
  snapshot before = take();
  void* blocks[10];
  for (int i = 0; i < 3; ++i) blocks[i] = malloc(1001);
  blocks[3] = calloc(3, 335);
  blocks[4] = calloc(1, 1);
  blocks[0] = realloc(blocks[0], 4001);
  blocks[5] = memalign(64, 1003);
  CHECK(posix_memalign(&blocks[6], 128, 1005) == 0);
  blocks[7] = aligned_alloc(256, 1024);
  blocks[8] = valloc(1009);
  blocks[9] = pvalloc(1011);
  CHECK(malloc_usable_size(blocks[1]) >= 1001);
  for (void* block : blocks) {
    CHECK(counting_owns(block));
    free(block);
    CHECK(!counting_owns(block));
  }
  expect_exact(before, ORIGIN_EXECUTABLE, {3, 10, 2, 1, 1, 1, 1, 1, 1, 1}, __LINE__);
}

void exercise_libraries() {
  snapshot before = take();
  early_churn(5);
  early_pointer_churn(4);
  expect_exact(before, ORIGIN_EARLY, {9, 9, 0, 0, 0, 0, 0, 0, 0, 0}, __LINE__);
  expect_exact(before, ORIGIN_EXECUTABLE, {}, __LINE__);

  void* late = open_late();
  CHECK(late != nullptr);
  if (late == nullptr) return;
  // Its constructor ran before the rewriting: that block is the C library's.
  CHECK(!counting_owns(symbol<void* (*)()>(late, "late_constructor_block")()));
  before = take();
  symbol<void (*)(int)>(late, "late_churn")(6);
  symbol<void (*)(int)>(late, "late_call_dependency")(7);
  symbol<void (*)()>(late, "late_release_constructor_block")();
  expect_exact(before, ORIGIN_LATE, {6, 7, 0, 0, 0, 0, 0, 0, 0, 0}, __LINE__);
  expect_exact(before, ORIGIN_LATE_DEPENDENCY, {0, 7, 7, 0, 0, 0, 0, 0, 0, 0}, __LINE__);
}

// Blocks of the C library's own functions freed by the program, and the program's blocks
// resized inside the C library.
void exercise_libc() {
  snapshot before = take();
  char* copy = strdup("agent only");
  CHECK(counting_owns(copy));
  CHECK(delta(before, ORIGIN_LIBC, FN_MALLOC) == 1);
  free(copy);
  CHECK(delta(before, ORIGIN_EXECUTABLE, FN_FREE) == 1);

  static char text[] = "a line of the stream\nand a second, longer line of the same stream\n";
  FILE* stream = fmemopen(text, sizeof text - 1, "r");
  CHECK(stream != nullptr);
  char* line = nullptr;
  size_t capacity = 0;
  before = take();
  CHECK(getline(&line, &capacity, stream) > 0);
  CHECK(delta(before, ORIGIN_LIBC, FN_MALLOC) + delta(before, ORIGIN_LIBC, FN_REALLOC) >= 1);
  CHECK(counting_owns(line));
  free(line);
  char* small = static_cast<char*>(malloc(2));
  capacity = 2;
  before = take();
  CHECK(getline(&small, &capacity, stream) > 0);
  CHECK(delta(before, ORIGIN_LIBC, FN_REALLOC) >= 1);  // the program's block, resized
  CHECK(counting_owns(small));
  free(small);
  fclose(stream);

  before = take();
  DIR* directory = opendir(".");
  CHECK(directory != nullptr);
  uint64_t opened = delta(before, ORIGIN_LIBC, FN_MALLOC) + delta(before, ORIGIN_LIBC, FN_CALLOC);
  CHECK(opened >= 1);
  closedir(directory);
  CHECK(delta(before, ORIGIN_LIBC, FN_FREE) >= opened);

  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  before = take();
  CHECK(getaddrinfo("127.0.0.1", "80", &hints, &result) == 0);
  CHECK(counting_owns(result));
  uint64_t made = delta(before, ORIGIN_LIBC, FN_MALLOC) + delta(before, ORIGIN_LIBC, FN_CALLOC);
  CHECK(made >= 1);
  freeaddrinfo(result);
  CHECK(delta(before, ORIGIN_LIBC, FN_FREE) >= made);  // the C library also frees null
  CHECK(!counting_owns(result));
}

int redirect() {
  register_common();
  void* before_block = malloc(1021);
  char* before_copy = strdup("made before");
  snapshot nothing = take();
  for (int o = 0; o < ORIGIN_COUNT; ++o) {
    expect_exact(nothing, static_cast<counting_origin>(o), {}, __LINE__);
  }
  CHECK(nothing.values[ORIGIN_EXECUTABLE][FN_MALLOC] == 0);
  CHECK(counting_install() == 0);
  CHECK(counting_install() == 1);
  exercise_executable();
  exercise_libraries();
  exercise_libc();
  // Blocks made before the rewriting are the C library's; they pass through the wrappers.
  CHECK(!counting_owns(before_block) && !counting_owns(before_copy));
  before_copy = static_cast<char*>(realloc(before_copy, 5000));
  CHECK(strcmp(before_copy, "made before") == 0);
  free(before_copy);
  free(before_block);
  return failures;
}

// ---- read-only pages and untouched objects ------------------------------------------------

struct object_view {
  std::string name;
  uintptr_t base = 0;
  uintptr_t relro_start = 0;
  uintptr_t relro_end = 0;
  uintptr_t text = 0;  // an address inside the object
};

std::vector<object_view> list_objects() {
  std::vector<object_view> objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        object_view view;
        view.name = info->dlpi_name;
        view.base = info->dlpi_addr;
        uintptr_t page = getauxval(AT_PAGESZ);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type == PT_GNU_RELRO) {
            view.relro_start = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
            view.relro_end = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
          }
          if (header.p_type == PT_LOAD && view.text == 0)
            view.text = info->dlpi_addr + header.p_vaddr;
        }
        static_cast<std::vector<object_view>*>(data)->push_back(view);
        return 0;
      },
      &objects);
  return objects;
}

const object_view* find(const std::vector<object_view>& objects, const char* part) {
  for (const object_view& view : objects) {
    if (view.name.find(part) != std::string::npos) return &view;
  }
  return nullptr;
}

// The permissions of the mapping holding `address`, from /proc/self/maps.
std::string permissions(uintptr_t address) {
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[512];
  std::string found;
  while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && address >= start &&
        address < end) {
      found = perms;
    }
  }
  if (maps != nullptr) fclose(maps);
  return found;
}

std::string bytes(const object_view& view) {
  return std::string(reinterpret_cast<const char*>(view.relro_start),
                     view.relro_end - view.relro_start);
}

int relro() {
  register_common();
  std::vector<object_view> objects = list_objects();
  const object_view* loader = find(objects, "ld-linux");
  const object_view* self = find(objects, "libagent_only_counting.so");
  const object_view* libc = find(objects, "libc.so.6");
  const object_view* early = find(objects, "libagent_only_early.so");
  const object_view* executable = &objects[0];
  CHECK(loader && self && libc && early && loader->relro_end > loader->relro_start &&
        self->relro_end > self->relro_start);
  if (failures != 0) return failures;
  std::string loader_bytes = bytes(*loader);
  std::string self_bytes = bytes(*self);
  CHECK(counting_install() == 0);
  CHECK(counting_slots_written() > 0);
  for (const object_view* view : {executable, libc, early}) {
    CHECK(counting_object_done(reinterpret_cast<void*>(view->text)));
    if (view->relro_end > view->relro_start) CHECK(permissions(view->relro_start) == "r--p");
  }
  for (const object_view* view : {loader, self}) {
    CHECK(!counting_object_done(reinterpret_cast<void*>(view->text)));
    CHECK(permissions(view->relro_start) == "r--p");
  }
  CHECK(bytes(*loader) == loader_bytes);
  CHECK(bytes(*self) == self_bytes);
  void* vdso = reinterpret_cast<void*>(getauxval(AT_SYSINFO_EHDR));
  CHECK(vdso != nullptr && !counting_object_done(vdso));
  // Nothing new: a refresh writes nothing.
  uint64_t written = counting_slots_written();
  counting_refresh();
  CHECK(counting_slots_written() == written);
  // The executable's own jump slot for malloc (in its read-only pages) now counts.
  snapshot before = take();
  free(malloc(1));
  CHECK(delta(before, ORIGIN_EXECUTABLE, FN_MALLOC) == 1);
  return failures;
}

// ---- objects that appear by other ways ------------------------------------------------------

int refresh() {
  register_common();
  CHECK(counting_install() == 0);
  // The C library loads its character-set converters itself, not through dlopen.
  iconv_t converter = iconv_open("ISO-8859-2", "UTF-8");
  CHECK(converter != reinterpret_cast<iconv_t>(-1));
  std::vector<object_view> objects = list_objects();
  const object_view* module = find(objects, "ISO8859-2");
  CHECK(module != nullptr);
  if (module == nullptr) return failures;
  CHECK(!counting_object_done(reinterpret_cast<void*>(module->text)));
  counting_refresh();
  CHECK(counting_object_done(reinterpret_cast<void*>(module->text)));
  iconv_close(converter);

  // A bare name opened by a library whose RPATH is $ORIGIN, while nothing else would find it.
  void* from_early = early_open_late();
  CHECK(from_early != nullptr);
  if (from_early != nullptr) {
    counting_register(ORIGIN_LATE, dlsym(from_early, "late_churn"));
    snapshot before = take();
    symbol<void (*)(int)>(from_early, "late_churn")(3);
    CHECK(delta(before, ORIGIN_LATE, FN_MALLOC) == 3);
    symbol<void (*)()>(from_early, "late_release_constructor_block")();
    CHECK(dlclose(from_early) == 0);
  }

  // Closed and opened again (perhaps at the same address): rewritten again.
  for (int round = 0; round < 3; ++round) {
    void* late = open_late();
    CHECK(late != nullptr);
    if (late == nullptr) return failures;
    snapshot before = take();
    symbol<void (*)(int)>(late, "late_churn")(round + 2);
    CHECK(delta(before, ORIGIN_LATE, FN_MALLOC) == static_cast<uint64_t>(round + 2));
    symbol<void (*)()>(late, "late_release_constructor_block")();
    CHECK(dlclose(late) == 0);
  }
  return failures;
}

int threads() {
  register_common();
  CHECK(counting_install() == 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 40; ++i) {
        void* late = dlopen("libagent_only_late.so", RTLD_NOW);
        if (late == nullptr) continue;
        symbol<void (*)(int)>(late, "late_churn")(3);
        dlclose(late);
      }
    });
    workers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        free(malloc(static_cast<size_t>(i) + 1));
        if (i % 100 == 0) counting_refresh();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  void* late = open_late();
  CHECK(late != nullptr);
  if (late == nullptr) return failures;
  snapshot before = take();
  symbol<void (*)(int)>(late, "late_churn")(5);
  expect_exact(before, ORIGIN_LATE, {5, 5, 0, 0, 0, 0, 0, 0, 0, 0}, __LINE__);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  int result = scenario == "redirect"  ? redirect()
               : scenario == "relro"   ? relro()
               : scenario == "refresh" ? refresh()
               : scenario == "threads" ? threads()
                                       : -1;
  if (result < 0) {
    fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
    return 2;
  }
  printf("%s: %d failed checks\n", scenario.c_str(), result);
  return result == 0 ? 0 : 1;
}
