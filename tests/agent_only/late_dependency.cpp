// Loaded with the late library as its dependency: rewritten in the same pass.
#include <stdlib.h>

extern "C" __attribute__((visibility("default"))) void late_dependency_churn(int count) {
  for (int i = 0; i < count; ++i) free(calloc(1, 1013));
}
