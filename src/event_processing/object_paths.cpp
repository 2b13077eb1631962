// Names of loaded objects as the report writes them. dladdr hands back the name the loader
// was given: the main program's argv[0] ("./server", or a bare "server" found on PATH), and
// for other objects whatever path reached dlopen or the search ("./libx.so" through
// LD_LIBRARY_PATH=.). Such names mean nothing to a reader in another directory, so a
// relative name becomes absolute: the main program's is /proc/self/exe's target, others are
// joined to the working directory at start-up. Absolute names and bare names without a
// slash (the vDSO's) are kept as given.
//
// Threads: set-up notes the paths before the pipeline threads start; the processing threads
// read them while they make library records.
#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "event_processing/internal.h"

const char* _program_path = nullptr;
void* _program_base = nullptr;
const char* _start_directory = nullptr;

static bool _same_file(const char* a, const char* b) {
  struct stat first;
  struct stat second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void _note_program_paths() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) != nullptr) _start_directory = local_strdup(buffer);
  void* entry = reinterpret_cast<void*>(getauxval(AT_ENTRY));
  Dl_info info;
  if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return;
  _program_base = info.dli_fbase;
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return;
  buffer[length] = '\0';
  // Started through the dynamic loader (ld.so ./server), /proc/self/exe names the loader:
  // the program's own relative name is then joined like any other.
  if (strchr(info.dli_fname, '/') != nullptr && !_same_file(info.dli_fname, buffer)) return;
  _program_path = local_strdup(buffer);
}

char* _copy_object_name(const char* name, void* base) {
  if (name[0] == '/') return local_strdup(name);
  if (base == _program_base && _program_path != nullptr) return local_strdup(_program_path);
  if (strchr(name, '/') == nullptr || _start_directory == nullptr) return local_strdup(name);
  while (name[0] == '.' && name[1] == '/') {
    name += 2;
    while (name[0] == '/') ++name;
  }
  char joined[2 * PATH_MAX];
  int length = snprintf(joined, sizeof joined, "%s/%s",
                        strcmp(_start_directory, "/") == 0 ? "" : _start_directory, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof joined) return local_strdup(name);
  return local_strdup(joined);
}
