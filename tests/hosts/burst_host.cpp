// Bursts of allocations from many threads at once after idle periods, through thousands of
// distinct call stacks: what makes a processing thread fall behind (new records to make and
// name while events pile up) and what finds it asleep (the first burst after idle).
//
//   burst_host THREADS ROUNDS EACH IDLE_MS HOGS [FORKS]
//
// Each round waits IDLE_MS, then starts THREADS threads that each allocate EACH blocks at
// site_burst_malloc through one of 4096 paths of four frames, free every other one at once
// and the rest before they end, all at site_burst_free. HOGS threads spin all along without
// allocating, as the other work of a busy machine would: the processing threads then wait
// for a processor too. With FORKS, the main thread forks that many children in each round
// while the bursts run; each allocates, frees and leaves through exit().
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SITE extern "C" __attribute__((noinline, used))

SITE void* site_burst_malloc(size_t size) {
  return malloc(size);
}
SITE void site_burst_free(void* block) {
  free(block);
}

// Eight steps; a path takes four of them, one per three bits of its key, so that each key
// below 4096 reaches the site through frames of its own.
using step_function = void* (*)(uint32_t key, int left);
extern step_function steps[8];
#define STEP(n)                                                                    \
  SITE void* step_##n(uint32_t key, int left) {                                    \
    void* block = left == 0 ? site_burst_malloc(16 + key % 200)                    \
                            : steps[key & 7](key >> 3 | (key & 7) << 9, left - 1); \
    __asm__ volatile("" ::: "memory");                                             \
    return block;                                                                  \
  }
STEP(0)
STEP(1)
STEP(2)
STEP(3)
STEP(4)
STEP(5)
STEP(6)
STEP(7)
step_function steps[8] = {step_0, step_1, step_2, step_3, step_4, step_5, step_6, step_7};

struct burst {
  uint32_t thread;
  uint32_t round;
  uint32_t each;
};

static volatile bool bursts_done = false;

static void* run_hog(void*) {
  while (!bursts_done) {
  }
  return nullptr;
}

static void* run_burst(void* argument) {
  const burst* job = static_cast<const burst*>(argument);
  void** kept = static_cast<void**>(calloc(job->each, sizeof(void*)));
  for (uint32_t i = 0; i < job->each; ++i) {
    const uint32_t key = (job->thread * 7919u + i * 31u + job->round) % 4096u;
    void* block = steps[key & 7](key >> 3, 3);
    if (i % 2 == 0) {
      site_burst_free(block);
    } else {
      kept[i] = block;
    }
  }
  for (uint32_t i = 1; i < job->each; i += 2) site_burst_free(kept[i]);
  free(kept);
  return nullptr;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return 2;
  const uint32_t forks = argc == 7 ? static_cast<uint32_t>(atoi(argv[6])) : 0;
  const uint32_t threads = static_cast<uint32_t>(atoi(argv[1]));
  const uint32_t rounds = static_cast<uint32_t>(atoi(argv[2]));
  const uint32_t each = static_cast<uint32_t>(atoi(argv[3]));
  const long idle_ms = atol(argv[4]);
  const uint32_t hogs = static_cast<uint32_t>(atoi(argv[5]));
  pthread_t* hog_ids = static_cast<pthread_t*>(calloc(hogs + 1, sizeof(pthread_t)));
  for (uint32_t h = 0; h < hogs; ++h) {
    if (pthread_create(&hog_ids[h], nullptr, run_hog, nullptr) != 0) return 3;
  }
  pthread_t* ids = static_cast<pthread_t*>(calloc(threads, sizeof(pthread_t)));
  burst* jobs = static_cast<burst*>(calloc(threads, sizeof(burst)));
  for (uint32_t round = 0; round < rounds; ++round) {
    struct timespec idle = {idle_ms / 1000, (idle_ms % 1000) * 1000000};
    nanosleep(&idle, nullptr);
    for (uint32_t t = 0; t < threads; ++t) {
      jobs[t] = {t, round, each};
      if (pthread_create(&ids[t], nullptr, run_burst, &jobs[t]) != 0) return 3;
    }
    for (uint32_t f = 0; f < forks; ++f) {
      const pid_t child = fork();
      if (child < 0) return 4;
      if (child == 0) {
        void* block = site_burst_malloc(100);
        site_burst_free(block);
        exit(0);
      }
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 5;
      }
    }
    for (uint32_t t = 0; t < threads; ++t) pthread_join(ids[t], nullptr);
  }
  bursts_done = true;
  for (uint32_t h = 0; h < hogs; ++h) pthread_join(hog_ids[h], nullptr);
  printf("bursts done: %llu allocations\n",
         static_cast<unsigned long long>(threads) * rounds * each);
  return 0;
}
