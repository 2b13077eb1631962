// A native allocation churn for the whole-agent benchmark (scripts/bench-agent): each
// thread keeps 1,024 live blocks and replaces a pseudo-random one per step with a block of
// 16 to 1,040 bytes (one step in eight a realloc). Knows nothing of the agent: the
// benchmark runs it bare, under the launcher and under heaptrack.
//
//   native_churn THREADS STEPS_PER_THREAD     prints the loop's wall time in seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

static void churn(unsigned seed, long steps) {
  constexpr size_t kLive = 1024;
  void* live[kLive] = {};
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
    static_cast<char*>(live[slot])[0] = static_cast<char>(step);
  }
  for (void* block : live) free(block);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: native_churn THREADS STEPS_PER_THREAD\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  long steps = std::atol(argv[2]);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(churn, 17u * (i + 1), steps);
  for (std::thread& worker : workers) worker.join();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", elapsed.count());
  return 0;
}
