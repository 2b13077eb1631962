// A request loop like a compression service's for the whole-agent benchmark
// (scripts/bench-agent): each request takes a workspace of 1 to 6 MB, touches a byte in
// every 64 KiB of it, works through 64 KiB of it (fills it and reads it back into a
// checksum), makes a few small allocations on the way and frees everything again. The
// allocator's part is how it serves a multi-megabyte block that comes and goes all the
// time: a mapping, page faults and an unmapping per request, or memory it keeps. Knows
// nothing of the agent.
//
//   native_workspace THREADS REQUESTS_PER_THREAD     prints the loop's wall time in seconds
#include <cstdio>
#include <cstdlib>

#include "timed_threads.h"

static unsigned serve(unsigned seed, long requests) {
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kStride = 64 * 1024;
  constexpr size_t kWork = 64 * 1024;
  constexpr int kSmall = 8;
  unsigned checksum = 0;
  for (long request = 0; request < requests; ++request) {
    seed = seed * 1664525u + 1013904223u;
    size_t size = kMiB + (seed >> 8) % (5 * kMiB);
    auto* workspace = static_cast<unsigned char*>(malloc(size));
    void* small[kSmall];
    for (int i = 0; i < kSmall; ++i) {
      small[i] = malloc(16 + ((seed >> (i * 3)) & 1023));
      static_cast<unsigned char*>(small[i])[0] = static_cast<unsigned char>(i);
    }
    for (size_t offset = 0; offset < size; offset += kStride) workspace[offset] = 1;
    size_t start = ((seed >> 4) % (size - kWork)) & ~size_t{63};
    for (size_t i = 0; i < kWork; ++i) workspace[start + i] = static_cast<unsigned char>(seed + i);
    for (size_t i = 0; i < kWork; i += 8) checksum = checksum * 31 + workspace[start + i];
    for (int i = kSmall - 1; i >= 0; --i) free(small[i]);
    free(workspace);
  }
  return checksum;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: native_workspace THREADS REQUESTS_PER_THREAD\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  long requests = std::atol(argv[2]);
  return run_timed_threads(threads, requests, 29u, serve);
}
