// dlopen on behalf of another object (see dlopen_search.h). Called from any thread; keeps no
// state. Paths are built in buffers on the calling thread's stack.
#include "elf/dlopen_search.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "elf/elf_image.h"

namespace {

constexpr size_t kPathBytes = 4096;

// Builds dir/file into `out`, with $ORIGIN expanded; false when the entry holds another
// dynamic string token or does not fit.
bool _join(const char* dir, size_t dir_length, const char* origin, const char* file, char* out) {
  size_t used = 0;
  auto append = [&](const char* text, size_t length) {
    if (used + length + 1 > kPathBytes) return false;
    std::memcpy(out + used, text, length);
    used += length;
    return true;
  };
  for (size_t i = 0; i < dir_length;) {
    if (dir[i] != '$') {
      if (!append(dir + i, 1)) return false;
      ++i;
      continue;
    }
    size_t rest = dir_length - i;
    size_t token = rest >= 9 && std::strncmp(dir + i, "${ORIGIN}", 9) == 0 ? 9
                   : rest >= 7 && std::strncmp(dir + i, "$ORIGIN", 7) == 0 ? 7
                                                                           : 0;
    if (token == 0 || origin == nullptr || !append(origin, std::strlen(origin))) return false;
    i += token;
  }
  return append("/", 1) && append(file, std::strlen(file) + 1);
}

// Tries each entry of a colon-separated search list.
void* _open_in(const char* list, const char* origin, const char* file, int mode) {
  char path[kPathBytes];
  while (list != nullptr && *list != 0) {
    const char* end = std::strchr(list, ':');
    size_t length = end != nullptr ? static_cast<size_t>(end - list) : std::strlen(list);
    if (length > 0 && _join(list, length, origin, file, path) && access(path, F_OK) == 0) {
      if (void* handle = dlopen(path, mode)) return handle;
    }
    list = end != nullptr ? end + 1 : nullptr;
  }
  return nullptr;
}

// The directory of the calling object, for $ORIGIN.
bool _origin_of(const struct link_map* map, char* out) {
  if (map->l_name != nullptr && map->l_name[0] != 0) {
    std::strncpy(out, map->l_name, kPathBytes - 1);
    out[kPathBytes - 1] = 0;
  } else {
    ssize_t length = readlink("/proc/self/exe", out, kPathBytes - 1);
    if (length <= 0) return false;
    out[length] = 0;
  }
  char* slash = std::strrchr(out, '/');
  if (slash == nullptr) return false;
  *slash = 0;
  return true;
}

// The loader searches a bare name in the calling object's RPATH or RUNPATH, and the call
// now comes from this library: search the caller's lists first, in the loader's order
// (RPATH, or LD_LIBRARY_PATH then RUNPATH), unless the object is already loaded.
}  // namespace

void* dlopen_as_caller(const void* caller, const char* file, int mode) {
  if (file == nullptr || std::strchr(file, '/') != nullptr) return dlopen(file, mode);
  Dl_info info;
  struct link_map* map = nullptr;
  elf_image image;
  if (dladdr1(caller, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || !elf_image_read_dynamic(map->l_addr, map->l_ld, &image) ||
      (image.rpath == nullptr && image.runpath == nullptr)) {
    return dlopen(file, mode);
  }
  if (void* loaded = dlopen(file, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    return dlopen(file, mode);
  }
  char origin_buffer[kPathBytes];
  const char* origin = _origin_of(map, origin_buffer) ? origin_buffer : nullptr;
  void* handle = nullptr;
  if (image.runpath != nullptr) {
    handle = _open_in(secure_getenv("LD_LIBRARY_PATH"), nullptr, file, mode);
    if (handle == nullptr) handle = _open_in(image.runpath, origin, file, mode);
  } else {
    handle = _open_in(image.rpath, origin, file, mode);
  }
  return handle != nullptr ? handle : dlopen(file, mode);
}
