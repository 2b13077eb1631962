// The heap's static state: the heap record `_gm_`, the parameters `mparams`, the global
// lock and the corruption count, with the parameters' one-time set-up and the locks' slow
// paths. `_gm_` is guarded by its own lock word; `mparams` is set up once under
// `malloc_global_mutex` (magic last) and read without a lock afterwards; the two
// thresholds change later under the heap lock (a freed mapped block, dlmallopt).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "heap/heap_internal.h"

constinit heap_state _gm_{};
constinit heap_params mparams{};
constinit std::atomic<uint32_t> malloc_global_mutex{0};
int32_t malloc_corruption_error_count = 0;

// Mixed into the clock to make the parameters' magic value.
static constexpr size_t kMagicPattern = 0x5155524245484150ull;

// Rounds of spinning before a waiter sleeps: some tens of microseconds, longer than the
// critical sections but a system call's (a break or a mapping changed under the lock). A waiter
// that goes to sleep sooner pays for its wake-up in wall time on a busy machine (measured: 100
// rounds cost a 4-thread workspace loop and a producer with 7 consumers 10-30 % more than 5,000),
// while sched_yield spent it in the kernel. A waiter spins even when others sleep already:
// one that went to sleep behind them at once made every release a wake-up and a hand-over
// through the kernel, and 8 threads of random sizes (heap_bench) ran at half their rate.
// A sleeper that wakes takes the lock as contended, so that no other sleeper is forgotten.
static constexpr unsigned kSpinRounds = 5000;

static inline void _cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

static long _futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

int spin_acquire_lock(std::atomic<uint32_t>* lock) {
  for (unsigned round = 0; round < kSpinRounds; ++round) {
    _cpu_relax();
    uint32_t seen = lock->load(std::memory_order_relaxed);
    if (seen == 0 && lock->compare_exchange_weak(seen, kLockHeld, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
      return 0;
  }
  // Held from here on as contended, so that its release wakes the next sleeper.
  while (lock->exchange(kLockContended, std::memory_order_acquire) != 0)
    _futex(lock, FUTEX_WAIT_PRIVATE, kLockContended);
  return 0;
}

void _wake_lock_waiter(std::atomic<uint32_t>* lock) {
  _futex(lock, FUTEX_WAKE_PRIVATE, 1);
}

void init_mparams() {
  _acquire_lock(&malloc_global_mutex);
  if (mparams.magic == 0) {
    long page = sysconf(_SC_PAGESIZE);
    size_t psize = page > 0 ? (size_t)page : 0;
    size_t gsize = psize;
    if (psize == 0 || (psize & (psize - 1)) != 0 || (gsize & (gsize - 1)) != 0) abort();
    mparams.page_size = psize;
    mparams.granularity = gsize;
    mparams.mmap_threshold = kDefaultMmapThreshold;
    mparams.trim_threshold = kDefaultTrimThreshold;
    mparams.default_mflags = kUseLockBit | kUseMmapBit;
    _gm_.mflags = mparams.default_mflags | (_gm_.mflags & kOwnerCheckBit);
    _gm_.mutex.store(0, std::memory_order_relaxed);
    size_t magic = ((size_t)time(nullptr) ^ kMagicPattern) | 8u;
    magic &= ~size_t{7};
    __atomic_store_n(&mparams.magic, magic, __ATOMIC_RELEASE);
  }
  _release_lock(&malloc_global_mutex);
}

void heap_avoid_break() {
  _ensure_initialization();
  _acquire_lock(&malloc_global_mutex);
  mparams.default_mflags |= kNoncontiguousBit;
  __atomic_fetch_or(&_gm_.mflags, kNoncontiguousBit, __ATOMIC_RELAXED);
  _release_lock(&malloc_global_mutex);
}
