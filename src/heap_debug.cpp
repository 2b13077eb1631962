// The heap debugging switch: the one piece of state of the debugging layer (its debug
// stream, never established) and its set-up. No lock: nothing here changes.
#include "heap_debug.h"

FILE* _debug_stream = nullptr;

int configure_internal_memory_debugging(void) {
  return 0;
}
