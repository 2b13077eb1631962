// The frame the native whole-agent benchmarks share: THREADS threads each run one loop of
// STEPS steps from a seed of their own; the program prints the wall time of them all (the
// only line on standard output, which scripts/bench-agent reads) and a checksum of their
// results on standard error, which keeps the work from being optimised away.
#ifndef QUORBEL_BENCH_TIMED_THREADS_H
#define QUORBEL_BENCH_TIMED_THREADS_H

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

template <typename Loop>
int run_timed_threads(int threads, long steps, unsigned seed_step, Loop loop) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  std::vector<unsigned> checksums(threads);
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&checksums, &loop, i, steps, seed_step] {
      checksums[i] = loop(seed_step * static_cast<unsigned>(i + 1), steps);
    });
  }
  for (std::thread& worker : workers) worker.join();
  unsigned checksum = 0;
  for (unsigned value : checksums) checksum ^= value;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "checksum %08x\n", checksum);
  std::printf("%.4f\n", elapsed.count());
  return 0;
}

#endif  // QUORBEL_BENCH_TIMED_THREADS_H
