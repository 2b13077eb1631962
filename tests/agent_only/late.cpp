// A library the host opens with dlopen after the rewriting, by its bare name (found through
// the host's run path only). Its constructor allocates before it can have been rewritten.
#include <stdlib.h>

extern "C" void late_dependency_churn(int count);

static void* _constructor_block;

// Exported, so that a report can name it.
extern "C" __attribute__((constructor, visibility("default"))) void late_construct() {
  _constructor_block = malloc(1017);
}

extern "C" {
__attribute__((visibility("default"))) void* late_constructor_block() {
  return _constructor_block;
}
__attribute__((visibility("default"))) void late_release_constructor_block() {
  free(_constructor_block);
  _constructor_block = nullptr;
}
__attribute__((visibility("default"))) void late_churn(int count) {
  for (int i = 0; i < count; ++i) free(malloc(1019));
}
__attribute__((visibility("default"))) void late_call_dependency(int count) {
  late_dependency_churn(count);
}
}
