// The heap debugging switch establishes no debug stream, on every call.
#include <gtest/gtest.h>

#include "heap_debug.h"

TEST(HeapDebug, SwitchAnswersZeroAndEstablishesNoStream) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(configure_internal_memory_debugging(), 0);
    EXPECT_EQ(_debug_stream, nullptr);
  }
}
