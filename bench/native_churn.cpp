// A native allocation churn for the whole-agent benchmark (scripts/bench-agent): each
// thread keeps 1,024 live blocks and replaces a pseudo-random one per step with a block of
// 16 to 1,040 bytes (one step in eight a realloc). Knows nothing of the agent: the
// benchmark runs it bare, under the launcher and under heaptrack.
//
// As it stands the churn does nothing but allocate, the worst case for any tracer: every
// cost of the allocator and the tracer shows undiluted. With "use", each step also works
// in the block it got, as code that allocates buffers does: it fills the block and reads
// it back into a checksum, byte by byte.
//
//   native_churn THREADS STEPS_PER_THREAD [use]     prints the loop's wall time in seconds
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timed_threads.h"

static bool use_blocks = false;

// Fills the block and folds it into a checksum, which the caller keeps so that the work
// cannot be optimised away.
static unsigned use_block(unsigned char* block, size_t size, unsigned seed) {
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(seed + i);
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum = sum * 31 + block[i];
  return sum;
}

static unsigned churn(unsigned seed, long steps) {
  constexpr size_t kLive = 1024;
  void* live[kLive] = {};
  unsigned checksum = 0;
  for (long step = 0; step < steps; ++step) {
    seed = seed * 1664525u + 1013904223u;
    size_t slot = (seed >> 10) % kLive;
    size_t size = 16 + ((seed >> 20) & 1023);
    if ((seed & 7) == 0 && live[slot] != nullptr) {
      live[slot] = realloc(live[slot], size);
    } else {
      free(live[slot]);
      live[slot] = malloc(size);
    }
    auto* block = static_cast<unsigned char*>(live[slot]);
    if (use_blocks) {
      checksum += use_block(block, size, seed);
    } else {
      block[0] = static_cast<unsigned char>(step);
    }
  }
  for (void* block : live) free(block);
  return checksum;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "use") != 0)) {
    std::fprintf(stderr, "usage: native_churn THREADS STEPS_PER_THREAD [use]\n");
    return 2;
  }
  use_blocks = argc == 4;
  int threads = std::atoi(argv[1]);
  long steps = std::atol(argv[2]);
  return run_timed_threads(threads, steps, 17u, churn);
}
