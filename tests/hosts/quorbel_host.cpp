// A host program with the agent linked in ahead of libc (its objects are part of this
// executable, which exports the allocator entry points like a preloaded library would).
// Each scenario is one command; the `child` tests run them and read their reports.
//
// Allocation sites are functions of their own with odd sizes, so that the report's blocks
// can be found by the symbol at index 0 and their counters checked exactly.
//
//   quorbel_host families        every entry point of the allocator family, traced
//   quorbel_host early           blocks allocated before start-up, freed/resized after
//   quorbel_host gate            one traced site, for runs with a closed trace gate
//   quorbel_host threads         traced allocations on fresh threads (HOST_OPTIONS picks
//                                the unwinder)
//   quorbel_host profiler        an allocation on a thread taken for a pipeline thread
//   quorbel_host shutdown        removal of the hooks
//   quorbel_host agent TEXT|-    Agent_OnLoad(TEXT or null); prints "result=N"
//   quorbel_host init            initQuorbel(); prints "returned"
//   quorbel_host twice           two start-ups; prints both results
//   quorbel_host hooks-kept      a failing start-up leaves the hook table as it was
//   quorbel_host fork N          N forks and N _Forks while threads allocate and print
//   quorbel_host fork-exit       children of fork and _Fork that end with exit()
//   quorbel_host final HOW       allocations, then the end (return, exit-thread, signal,
//                                _exit) long before the first period
//   quorbel_host partial         periodic snapshots, then one allocation and the end
//   quorbel_host hold N          holds the report N seconds; prints its pid
//   quorbel_host fill LIMIT      the report under a file size limit of LIMIT bytes for three
//                                periods (a full disk), then without one for two
//   quorbel_host fill-dir DIR    the report in DIR (a small file system), filled by another
//                                file for three periods, then freed for two
//   quorbel_host secure TEXT     Agent_OnLoad(TEXT) as if started set-user-ID; prints
//                                "result=N"
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

// glibc's <malloc.h> declares the statistics records here.
#define QUORBEL_OMIT_MALLINFO
#include "event_processing/internal.h"
#include "memory_operations/memory_operations.h"

extern "C" {
int32_t Agent_OnLoad(void* vm, char* options, void* reserved);
void initQuorbel(void);
void shutdown_memory_operation_hooking(void);
}

#define SITE extern "C" __attribute__((noinline, used))

namespace {

// The options of the scenarios that trace: short period, so that a snapshot follows soon.
char kOptions[] = "output=report.log,write_period_seconds=1,stack_depth=4";

// HOST_OPTIONS, when set, adds to the options (unwinder=libunwind, for one).
void start() {
  static char options[512];
  const char* extra = getenv("HOST_OPTIONS");
  snprintf(options, sizeof(options), "%s%s%s", kOptions, extra ? "," : "", extra ? extra : "");
  if (Agent_OnLoad(nullptr, options, nullptr) != 0) exit(90);
}

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "host check failed: %s\n", what);
    exit(91);
  }
}

// Keeps blocks reachable so that nothing frees them behind the test's back.
std::vector<void*> kept;

}  // namespace

// ---- families ----------------------------------------------------------------------------
SITE void* site_malloc() {
  return malloc(1001);
}
SITE void site_free(void* block) {
  free(block);
}
SITE void* site_calloc() {
  return calloc(7, 143);
}
SITE void* site_realloc_source() {
  return malloc(1013);
}
SITE void* site_realloc(void* block) {
  return realloc(block, 5003);
}
SITE void* site_realloc_null() {
  return realloc(nullptr, 1019);
}
SITE void* site_memalign() {
  return memalign(64, 1021);
}
SITE void* site_aligned_alloc() {
  return aligned_alloc(256, 1031);
}
SITE int site_posix_memalign(void** block, size_t alignment) {
  return posix_memalign(block, alignment, 1033);
}
SITE void* site_valloc() {
  return valloc(1039);
}
SITE void* site_pvalloc() {
  return pvalloc(1049);
}
SITE void* site_zero_source() {
  return malloc(1051);
}
SITE void* site_realloc_zero(void* block) {
  return realloc(block, 0);
}
SITE void site_free_null() {
  free(nullptr);
}
SITE void* site_failing_malloc() {
  return malloc(SIZE_MAX / 2);
}
SITE void* site_shrink_source() {
  return malloc(4099);
}
SITE void* site_shrink(void* block) {
  return realloc(block, 1063);
}

static int families() {
  start();
  void* first = site_malloc();
  kept.push_back(site_malloc());
  kept.push_back(site_malloc());
  memset(first, 1, 1001);
  check(malloc_usable_size(first) >= 1001, "usable size");
  site_free(first);

  for (int i = 0; i < 2; ++i) {
    unsigned char* block = static_cast<unsigned char*>(site_calloc());
    for (int byte = 0; byte < 1001; ++byte) check(block[byte] == 0, "calloc zeroed");
    kept.push_back(block);
  }

  char* grown = static_cast<char*>(site_realloc_source());
  memset(grown, 'g', 1013);
  grown = static_cast<char*>(site_realloc(grown));
  for (int byte = 0; byte < 1013; ++byte) check(grown[byte] == 'g', "realloc kept bytes");
  kept.push_back(grown);

  char* shrunk = static_cast<char*>(site_shrink_source());
  memset(shrunk, 's', 4099);
  char* before_shrink = shrunk;
  shrunk = static_cast<char*>(site_shrink(shrunk));
  // Counted like a move: the free of the old block and an allocation at the new stack.
  check(shrunk == before_shrink, "a shrink stays in place");
  for (int byte = 0; byte < 1063; ++byte) check(shrunk[byte] == 's', "shrink kept bytes");
  kept.push_back(shrunk);

  kept.push_back(site_realloc_null());
  for (int i = 0; i < 2; ++i) {
    void* block = site_memalign();
    check(reinterpret_cast<uintptr_t>(block) % 64 == 0, "memalign alignment");
    kept.push_back(block);
  }
  void* aligned = site_aligned_alloc();
  check(reinterpret_cast<uintptr_t>(aligned) % 256 == 0, "aligned_alloc alignment");
  kept.push_back(aligned);

  void* posix = nullptr;
  check(site_posix_memalign(&posix, 128) == 0, "posix_memalign result");
  check(reinterpret_cast<uintptr_t>(posix) % 128 == 0, "posix_memalign alignment");
  kept.push_back(posix);
  void* untouched = &posix;
  check(site_posix_memalign(&untouched, 24) == EINVAL, "posix_memalign rejects 24");
  check(untouched == &posix, "posix_memalign leaves the result alone on failure");

  long page = sysconf(_SC_PAGESIZE);
  void* paged = site_valloc();
  check(reinterpret_cast<uintptr_t>(paged) % page == 0, "valloc alignment");
  kept.push_back(paged);
  void* rounded = site_pvalloc();
  check(reinterpret_cast<uintptr_t>(rounded) % page == 0, "pvalloc alignment");
  check(malloc_usable_size(rounded) >= static_cast<size_t>(page), "pvalloc rounds up");
  kept.push_back(rounded);

  void* zero = site_zero_source();
  check(site_realloc_zero(zero) == nullptr, "realloc(p, 0) returns null");

  for (int i = 0; i < 5; ++i) site_free_null();
  // A failing traced request leaves no captured stack behind: 2,000 leaked stacks would
  // hold well over 100 KiB. (The pipeline threads allocate a little meanwhile.)
  sleep(1);
  size_t in_use = mallinfo2().uordblks;
  errno = 0;
  for (int i = 0; i < 2000; ++i) {
    check(site_failing_malloc() == nullptr, "huge malloc fails");
    check(errno == ENOMEM, "huge malloc sets ENOMEM");
  }
  check(mallinfo2().uordblks < in_use + 40 * 1024, "failed requests release their stacks");
  // Statistics and tuning answer for the private heap.
  struct mallinfo2 wide = mallinfo2();
  check(wide.uordblks + wide.fordblks == wide.arena + wide.hblkhd, "mallinfo2 adds up");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  check(mallinfo().uordblks > 0, "mallinfo");
#pragma GCC diagnostic pop
  check(mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1, "mallopt mapping threshold");
  check(mallopt(M_ARENA_MAX, 2) == 1, "mallopt accepts arena tuning");
  check(mallopt(12345, 1) == 0, "mallopt rejects unknown parameters");
  check(malloc_trim(0) >= 0, "malloc_trim");
  malloc_stats();
  errno = 0;
  volatile size_t huge = SIZE_MAX / 4;
  check(calloc(huge, 8) == nullptr && errno == ENOMEM, "calloc overflow sets ENOMEM");
  return 0;
}

// ---- early -------------------------------------------------------------------------------
SITE void* site_early() {
  return malloc(2003);
}
SITE void site_unmatched_free(void* block) {
  free(block);
}
SITE void* site_unmatched_realloc(void* block) {
  return realloc(block, 2011);
}
SITE void* site_other_unmatched_realloc(void* block) {
  return realloc(block, 2081);
}

// Three unmatched reallocs at one site and one at another: two UNMATCHED_REALLOCER records.
static int early() {
  void* blocks[6];
  for (void*& block : blocks) {
    block = site_early();
    memset(block, 'e', 2003);
  }
  start();
  site_unmatched_free(blocks[0]);
  site_unmatched_free(blocks[1]);
  for (int i = 2; i < 5; ++i) {
    char* moved = static_cast<char*>(site_unmatched_realloc(blocks[i]));
    for (int byte = 0; byte < 2003; ++byte) check(moved[byte] == 'e', "early realloc kept bytes");
    kept.push_back(moved);
  }
  kept.push_back(site_other_unmatched_realloc(blocks[5]));
  return 0;
}

// ---- gate --------------------------------------------------------------------------------
SITE void* site_gate() {
  return malloc(2017);
}

static int gate() {
  start();
  for (int i = 0; i < 3; ++i) kept.push_back(site_gate());
  return 0;
}

// ---- threads ----------------------------------------------------------------------------
// Fresh threads: an unwinder's per-thread set-up (libunwind allocates on a thread's first
// capture) runs inside the traced call, and its allocations must not be traced. Each
// thread's first capture is a JNI report, outside any hook, and the agent's thread-exit key
// is made after 40 others, so that registering the thread's record reserve allocates
// (glibc keeps the values of keys beyond 32 in a block it allocates per thread) and that
// allocation is traced from inside the capture.
static char jni_blocks[8];

__attribute__((noinline)) static void report_jni_block(void* block) {
  jni_alloc_occurred(block, 7);
  asm volatile("");  // not a tail call: this frame is the one the JNI producer drops
}

SITE void site_thread_jni(void* block) {
  report_jni_block(block);
  asm volatile("");
}

SITE void* site_thread_malloc() {
  return malloc(2039);
}

static int threads() {
  for (int i = 0; i < 40; ++i) {
    pthread_key_t key;
    check(pthread_key_create(&key, nullptr) == 0, "spare thread key");
  }
  start();
  std::vector<std::thread> workers;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&done, t] {
      site_thread_jni(&jni_blocks[t]);
      void* blocks[10];
      for (void*& block : blocks) block = site_thread_malloc();
      for (void* block : blocks) check(block != nullptr, "thread allocation");
      ++done;
    });
  }
  for (std::thread& worker : workers) worker.join();
  check(done == 8, "all threads ran");
  return 0;
}

// ---- profiler ----------------------------------------------------------------------------
SITE void* site_profiler_before() {
  return malloc(2027);
}
SITE void* site_profiler_during() {
  return malloc(2029);
}

static int profiler() {
  start();
  std::thread worker([] {
    kept.push_back(site_profiler_before());
    // From here on this thread answers as a pipeline thread would. (The real ones
    // allocate only from the private heap directly, so they are not disturbed.)
    _pipeline_thread = true;
    check(current_thread_is_profiler() == 1, "thread taken for a pipeline thread");
    kept.push_back(site_profiler_during());
  });
  worker.join();
  return 0;
}

// ---- shutdown ----------------------------------------------------------------------------
SITE void* site_before_shutdown() {
  return malloc(3001);
}
SITE void* site_after_shutdown() {
  return malloc(3011);
}

struct hook_values {
  malloc_hook_function malloc_hook;
  realloc_hook_function realloc_hook;
  free_hook_function free_hook;
  memalign_hook_function memalign_hook;
  bool operator==(const hook_values&) const = default;
};

static hook_values current_hooks() {
  return {_malloc_hook(), _realloc_hook(), _free_hook(), _memalign_hook()};
}

static int shutdown() {
  hook_values before = current_hooks();
  start();
  check(!(current_hooks() == before), "start-up installs the hooks");
  void* traced = site_before_shutdown();
  shutdown_memory_operation_hooking();
  check(current_hooks() == before, "removal restores the hook values");
  kept.push_back(site_after_shutdown());
  free(traced);  // untraced now: the block stays held in the report
  return 0;
}

// ---- start-up ----------------------------------------------------------------------------
static int agent(const char* text) {
  char* options = strcmp(text, "-") == 0 ? nullptr : strdup(text);
  printf("result=%d\n", Agent_OnLoad(nullptr, options, nullptr));
  return 0;
}

static int twice() {
  int first = Agent_OnLoad(nullptr, kOptions, nullptr);
  int second = Agent_OnLoad(nullptr, kOptions, nullptr);
  printf("first=%d second=%d\n", first, second);
  initQuorbel();
  printf("init returned\n");
  return 0;
}

static int hooks_kept() {
  hook_values before = current_hooks();
  int result = Agent_OnLoad(nullptr, kOptions, nullptr);
  printf("result=%d hooks %s\n", result, current_hooks() == before ? "unchanged" : "changed");
  return 0;
}

// ---- fork --------------------------------------------------------------------------------
extern "C" pid_t _Fork(void);

static std::atomic<bool> stopping{false};

static void churn(unsigned seed) {
  std::vector<void*> live(64, nullptr);
  while (!stopping.load(std::memory_order_relaxed)) {
    seed = seed * 1103515245 + 12345;
    size_t slot = (seed >> 8) % live.size();
    free(live[slot]);
    live[slot] = (seed & 1) ? malloc((seed >> 16) % 5000) : realloc(nullptr, (seed >> 4) % 300);
  }
  for (void* block : live) free(block);
}

static void print_busily() {
  FILE* sink = fopen("/dev/null", "w");
  char line[200];
  for (int i = 0; !stopping.load(std::memory_order_relaxed); ++i) {
    snprintf(line, sizeof(line), "line %d %s", i, i % 2 ? "odd" : "even");
    fprintf(sink, "%s\n", line);
    char* copy = strdup(line);
    fputs(copy, sink);
    free(copy);
  }
  fclose(sink);
}

// In the child: the allocator works, nothing traces, inherited blocks can be released.
static void child_body(void* inherited) {
  if (_malloc_hook() != nullptr || _free_hook() != nullptr) _exit(3);
  void* block = malloc(12345);
  if (block == nullptr) _exit(4);
  memset(block, 1, 12345);
  block = realloc(block, 54321);
  free(block);
  free(inherited);
  _exit(0);
}

// Waits for a child with a deadline; a hung child is a failure, and is killed.
static bool child_finished(pid_t pid) {
  for (int waited = 0; waited < 1000; ++waited) {
    int status;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fprintf(stderr, "child %d hung\n", static_cast<int>(pid));
  return false;
}

static int forks(int rounds) {
  start();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(churn, i + 1);
  threads.emplace_back(print_busily);
  int failures = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    void* inherited = malloc(777);
    pid_t pid = round % 2 ? _Fork() : fork();
    if (pid == 0) child_body(inherited);
    free(inherited);
    if (pid < 0 || !child_finished(pid)) ++failures;
  }
  stopping = true;
  for (std::thread& thread : threads) thread.join();
  printf("forks=%d failures=%d\n", 2 * rounds, failures);
  return failures == 0 ? 0 : 1;
}

// ---- final snapshots ----------------------------------------------------------------------
// A period far beyond the run: the snapshot written as the process ends is the only one.
char kLongOptions[] = "output=report.log,write_period_seconds=600,stack_depth=4";

SITE void* site_final_malloc() {
  return malloc(3109);
}
SITE void* site_final_calloc() {
  return calloc(7, 449);
}
SITE void site_final_free(void* block) {
  free(block);
}

static void final_sites() {
  for (int i = 0; i < 5; ++i) kept.push_back(site_final_malloc());
  site_final_free(kept.back());
  kept.pop_back();
  kept.push_back(site_final_calloc());
}

static void exit_on_signal(int) {
  exit(0);
}

// Ends as `how` says, right after its allocations: return (from main), exit-thread (exit()
// on another thread while the main thread waits), signal (a SIGTERM handler that calls
// exit), _exit.
static int final_run(const char* how) {
  if (Agent_OnLoad(nullptr, kLongOptions, nullptr) != 0) exit(90);
  final_sites();
  if (strcmp(how, "return") == 0) return 0;
  if (strcmp(how, "exit-thread") == 0) {
    std::thread([] { exit(0); }).detach();
  } else if (strcmp(how, "signal") == 0) {
    signal(SIGTERM, exit_on_signal);
    kill(getpid(), SIGTERM);
  } else if (strcmp(how, "_exit") == 0) {
    _exit(0);
  } else {
    return 64;
  }
  for (;;) pause();
}

SITE void* site_partial_first() {
  return malloc(3119);
}
SITE void* site_partial_last() {
  return malloc(3121);
}

// Periodic snapshots a second apart, then one more allocation half-way through a period
// and the end: only the final snapshot can hold it.
static int partial() {
  start();
  kept.push_back(site_partial_first());
  usleep(2500000);
  kept.push_back(site_partial_last());
  return 0;
}

// Children of fork and _Fork that end with exit() run the exit handlers they inherited:
// they must write no snapshot, and must not wait for a writer thread they do not have.
static int fork_exit() {
  if (Agent_OnLoad(nullptr, kLongOptions, nullptr) != 0) exit(90);
  final_sites();
  int failures = 0;
  int slow = 0;
  for (bool plain : {true, false}) {
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    pid_t pid = plain ? fork() : _Fork();
    if (pid == 0) exit(0);
    if (pid < 0 || !child_finished(pid)) ++failures;
    clock_gettime(CLOCK_MONOTONIC, &after);
    slow += after.tv_sec - before.tv_sec > 1;
  }
  printf("failures=%d slow=%d\n", failures, slow);
  return 0;
}

// Holds the report for `seconds`, then ends; prints its process id first.
static int hold(int seconds) {
  if (Agent_OnLoad(nullptr, kLongOptions, nullptr) != 0) exit(90);
  printf("pid=%d\n", static_cast<int>(getpid()));
  fflush(stdout);
  final_sites();
  sleep(static_cast<unsigned>(seconds));
  return 0;
}

// ---- a report that cannot be written for a while --------------------------------------------
SITE void* site_while_full() {
  return malloc(3203);
}
SITE void* site_after_full() {
  return malloc(3209);
}

static void allocate_through_a_full_spell(void (*fill)(), void (*free_again)()) {
  fill();
  for (int i = 0; i < 3; ++i) {
    kept.push_back(site_while_full());
    usleep(1100000);
  }
  free_again();
  kept.push_back(site_after_full());
  usleep(2300000);
}

static rlimit _file_limit;

// The limit holds for every file this process writes, its standard error too: that goes
// through a pipe to a process of its own, made before the limit.
static int _saved_stderr = -1;
static pid_t _relay = -1;

static void relay_stderr() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return;
  fflush(stderr);
  _relay = fork();
  if (_relay == 0) {
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
      if (write(2, buffer, static_cast<size_t>(n)) != n) break;
    }
    _exit(0);
  }
  close(pipe_ends[0]);
  _saved_stderr = dup(2);
  dup2(pipe_ends[1], 2);
  close(pipe_ends[1]);
}

static void end_relay() {
  fflush(stderr);
  dup2(_saved_stderr, 2);
  close(_saved_stderr);
  waitpid(_relay, nullptr, 0);
}

static int fill(long limit) {
  relay_stderr();
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
  getrlimit(RLIMIT_FSIZE, &_file_limit);
  rlimit low = {static_cast<rlim_t>(limit), _file_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &low);
  if (Agent_OnLoad(nullptr, kOptions, nullptr) != 0) return 90;
  allocate_through_a_full_spell([] {}, [] { setrlimit(RLIMIT_FSIZE, &_file_limit); });
  end_relay();
  return 0;
}

static const char* _fill_directory = nullptr;
static char _filler_name[4096];

static int fill_directory(const char* directory) {
  _fill_directory = directory;
  snprintf(_filler_name, sizeof _filler_name, "%s/filler", directory);
  static char options[4200];
  snprintf(options, sizeof options, "output=%s/report.log,write_period_seconds=1,stack_depth=4",
           directory);
  if (Agent_OnLoad(nullptr, options, nullptr) != 0) return 90;
  allocate_through_a_full_spell(
      [] {
        FILE* filler = fopen(_filler_name, "w");
        static char block[4096];
        while (filler != nullptr && fwrite(block, 1, sizeof block, filler) == sizeof block) {
        }
        if (filler != nullptr) fclose(filler);
      },
      [] { unlink(_filler_name); });
  return 0;
}

void set_process_secure_for_testing(int secure);

static int secure(const char* text) {
  set_process_secure_for_testing(1);
  char* options = strdup(text);
  printf("result=%d\n", Agent_OnLoad(nullptr, options, nullptr));
  kept.push_back(site_while_full());
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* command = argv[1];
  if (strcmp(command, "families") == 0) return families();
  if (strcmp(command, "early") == 0) return early();
  if (strcmp(command, "gate") == 0) return gate();
  if (strcmp(command, "profiler") == 0) return profiler();
  if (strcmp(command, "threads") == 0) return threads();
  if (strcmp(command, "shutdown") == 0) return shutdown();
  if (strcmp(command, "agent") == 0 && argc > 2) return agent(argv[2]);
  if (strcmp(command, "init") == 0) {
    initQuorbel();
    printf("returned\n");
    return 0;
  }
  if (strcmp(command, "twice") == 0) return twice();
  if (strcmp(command, "hooks-kept") == 0) return hooks_kept();
  if (strcmp(command, "fork") == 0 && argc > 2) return forks(atoi(argv[2]));
  if (strcmp(command, "fork-exit") == 0) return fork_exit();
  if (strcmp(command, "final") == 0 && argc > 2) return final_run(argv[2]);
  if (strcmp(command, "partial") == 0) return partial();
  if (strcmp(command, "hold") == 0 && argc > 2) return hold(atoi(argv[2]));
  if (strcmp(command, "fill") == 0 && argc > 2) return fill(atol(argv[2]));
  if (strcmp(command, "fill-dir") == 0 && argc > 2) return fill_directory(argv[2]);
  if (strcmp(command, "secure") == 0 && argc > 2) return secure(argv[2]);
  return 64;
}
