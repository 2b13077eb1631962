// Large blocks that come and go, for the whole-agent benchmark (scripts/bench-agent): each
// thread keeps 8 blocks of 5 to 25 MiB and replaces a pseudo-random one per step, writing a
// byte in every 256 KiB of the new block. The allocator's part is what a block far above
// any fixed mapping threshold costs: a mapping, page faults and an unmapping per step, or
// memory it keeps for the next one. Knows nothing of the agent.
//
//   native_large THREADS STEPS_PER_THREAD     prints the loop's wall time in seconds
#include <cstdio>
#include <cstdlib>

#include "timed_threads.h"

static unsigned churn(unsigned seed, long steps) {
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kLive = 8;
  constexpr size_t kStride = 256 * 1024;
  void* live[kLive] = {};
  unsigned checksum = 0;
  for (long step = 0; step < steps; ++step) {
    seed = seed * 1664525u + 1013904223u;
    size_t slot = (seed >> 4) % kLive;
    size_t size = 5 * kMiB + (seed >> 8) % (20 * kMiB);
    free(live[slot]);
    auto* block = static_cast<unsigned char*>(malloc(size));
    for (size_t offset = 0; offset < size; offset += kStride)
      block[offset] = static_cast<unsigned char>(step);
    block[size - 1] = static_cast<unsigned char>(seed);
    checksum = checksum * 31 + block[size - 1];
    live[slot] = block;
  }
  for (void* block : live) free(block);
  return checksum;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: native_large THREADS STEPS_PER_THREAD\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  long steps = std::atol(argv[2]);
  return run_timed_threads(threads, steps, 31u, churn);
}
