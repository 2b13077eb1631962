// A producer and its consumers for the whole-agent benchmark (scripts/bench-agent): one
// thread allocates blocks of 16 to 1,040 bytes, writes into each and hands them over in
// batches of 256; the consumer threads take the batches, read each block and free it. No
// consumer ever allocates a block, and the producer never frees one: every block is
// released on another thread than the one that made it, as in a pipeline of work queues.
// Knows nothing of the agent.
//
//   native_handoff CONSUMERS BLOCKS     prints the loop's wall time in seconds
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBatch = 256;
constexpr size_t kMostQueued = 64;  // batches waiting; the producer waits beyond

struct batch {
  void* blocks[kBatch];
  size_t count;
};

std::mutex queue_lock;
std::condition_variable queue_changed;
std::deque<batch*> queue;
bool produced_all = false;

void produce(long blocks) {
  unsigned seed = 12345;
  while (blocks > 0) {
    auto* b = new batch;
    b->count = blocks < static_cast<long>(kBatch) ? static_cast<size_t>(blocks) : kBatch;
    for (size_t i = 0; i < b->count; ++i) {
      seed = seed * 1664525u + 1013904223u;
      auto* block = static_cast<unsigned char*>(malloc(16 + ((seed >> 12) & 1023)));
      block[0] = static_cast<unsigned char>(seed);
      b->blocks[i] = block;
    }
    blocks -= static_cast<long>(b->count);
    std::unique_lock<std::mutex> hold(queue_lock);
    queue_changed.wait(hold, [] { return queue.size() < kMostQueued; });
    queue.push_back(b);
    queue_changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(queue_lock);
  produced_all = true;
  queue_changed.notify_all();
}

unsigned consume() {
  unsigned checksum = 0;
  for (;;) {
    batch* b;
    {
      std::unique_lock<std::mutex> hold(queue_lock);
      queue_changed.wait(hold, [] { return !queue.empty() || produced_all; });
      if (queue.empty()) return checksum;
      b = queue.front();
      queue.pop_front();
      queue_changed.notify_all();
    }
    for (size_t i = 0; i < b->count; ++i) {
      checksum += static_cast<unsigned char*>(b->blocks[i])[0];
      free(b->blocks[i]);
    }
    delete b;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: native_handoff CONSUMERS BLOCKS\n");
    return 2;
  }
  int consumers = std::atoi(argv[1]);
  long blocks = std::atol(argv[2]);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<unsigned> checksums(consumers);
  for (int i = 0; i < consumers; ++i)
    threads.emplace_back([&checksums, i] { checksums[i] = consume(); });
  produce(blocks);
  for (std::thread& thread : threads) thread.join();
  unsigned checksum = 0;
  for (unsigned value : checksums) checksum += value;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "checksum %08x\n", checksum);
  std::printf("%.4f\n", elapsed.count());
  return 0;
}
