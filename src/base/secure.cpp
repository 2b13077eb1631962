// The process's AT_SECURE (see secure.h). Read once per call: it never changes.
#include "base/secure.h"

#include <sys/auxv.h>

#include <atomic>

static std::atomic<int> _secure_for_testing{-1};

bool process_is_secure() {
  int forced = _secure_for_testing.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  return getauxval(AT_SECURE) != 0;
}

void set_process_secure_for_testing(int secure) {
  _secure_for_testing.store(secure, std::memory_order_relaxed);
}
