// First of two libraries defining next_probe: its RTLD_NEXT lookup must find the second's,
// whichever dlsym the process uses.
#include <dlfcn.h>

extern "C" {
__attribute__((visibility("default"))) int next_probe() {
  return 1;
}
__attribute__((visibility("default"))) int first_next_probe() {
  auto next = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "next_probe"));
  return next != nullptr ? next() : -1;
}
__attribute__((visibility("default"))) int first_versioned_next_probe() {
  auto next = reinterpret_cast<int (*)()>(dlvsym(RTLD_NEXT, "next_probe", "QUORBEL_TEST"));
  return next != nullptr ? next() : -1;
}
}
