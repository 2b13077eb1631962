// Opens the plugin named by its argument, has it allocate, and unloads it at once: the
// blocks stay live, and the report must still name the plugin's functions for them.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static void* kept[64];
  for (int round = 0; round < 4; ++round) {
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    auto allocate = reinterpret_cast<int (*)(void**)>(dlsym(plugin, "plugin_allocate"));
    if (allocate == nullptr || allocate(kept) != 64) return 1;
    if (dlclose(plugin) != 0) return 1;
  }
  return 0;
}
