// The event processing threads' loop: which shards each thread serves, how it takes their
// events, and how it naps and sleeps between them.
//
// One thread is enough for most processes (a JVM's start-up posts some 150,000 events a
// second; one thread handles millions), and every thread that runs costs the process more
// than its own work: its wake-ups, and a flush of its processor's translations whenever the
// process changes a mapping. So the first thread serves every shard at first, a batch of
// each in turn, and the other threads wait. When its takes keep coming full (it cannot keep
// up alone) it hands each other shard to that shard's own thread, for good: it applies the
// shard's counts and gives back the blocks it set aside for it, then stores the new server
// under _event_mutex and wakes the threads. A shard is so served by one thread at a time,
// and its tables, caches and memory pass whole from one to the next.
//
// Threads: the processing threads alone.
#include <pthread.h>
#include <time.h>

#include "event_processing/housekeeping.h"
#include "event_processing/internal.h"
#include "java_frames/java_frames.h"

namespace {

constexpr int kHousekeepingMoments = 2;
constexpr int kTasksPerMoment = 4;
std::atomic<void (*)()> _tasks[kHousekeepingMoments][kTasksPerMoment];

void _run_housekeeping(housekeeping_moment moment) {
  for (auto& slot : _tasks[moment]) {
    if (void (*task)() = slot.load(std::memory_order_acquire)) task();
  }
}

// Events between two rounds of the other modules' housekeeping.
constexpr uint32_t kRefreshEvents = 1024;
// While traffic is dense (a take of kDenseTake events or more), the thread naps whenever
// it has drained the rings, so that the next take finds many events. Taking them as fast
// as they come would have it take one or two at a time, and the rings' slots would then
// cross between this thread and the producers on every event; a waiting consumer would
// cost producers a wake-up call into the kernel. Sparse traffic (a few events now and
// then, as a JVM's native code makes them) is napped through as well, with naps that
// double while they find nothing (kLingerNaps of them, 1.6 ms in all): a thread that slept
// at once would have the next event's producer pay a wake-up call, event after event, and
// short naps all along would keep every processing thread busy waking. Only then does it
// wait, so that an idle process does not wake this thread. A nap lets a few thousand events
// gather at most, far fewer than the rings hold by default.
constexpr int kDenseTake = 16;
constexpr long kNapNanoseconds = 50000;
constexpr int kLingerNaps = 5;  // 50, 100, 200, 400 and 800 microseconds
// Rounds in a row in which a take filled its batch, after which the first thread shares
// out the shards: a thousand events or more came faster than it could take them.
constexpr uint32_t kFullRoundsToShare = 16;

// Set when the run stops: the threads settle what they hold and end.
std::atomic<bool> _stopping{false};

struct served_shards {
  processing_shard* shards[kMaxShards];
  uint32_t count;
  uint32_t mapped;  // by shard number: rings mapped for writing
};

// A nap of 2^doublings times kNapNanoseconds.
void _nap(int doublings = 0) {
  struct timespec nap = {0, kNapNanoseconds << doublings};
  nanosleep(&nap, nullptr);
}

// The shard's counts reach their records (the writer may wait for them), and the blocks set
// aside for it go back.
void _settle(processing_shard* shard) {
  become_processing_thread(shard);
  _apply_shard_counts(shard);
  release_set_aside_blocks();
}

// Before any pause: every shard settled, and the thread out of the JVM.
void _before_pause(served_shards* served) {
  for (uint32_t i = 0; i < served->count; ++i) _settle(served->shards[i]);
  java_frames_pause();
}

// A take from each shard, each batch handled as it comes. The events taken; *full when a
// batch came full.
int _take_round(served_shards* served, memory_event* batch, bool* full) {
  int total = 0;
  for (uint32_t i = 0; i < served->count; ++i) {
    processing_shard* shard = served->shards[i];
    become_processing_thread(shard);  // the blocks its events release are set aside for it
    // Once events come (an untraced process never maps them), and before a slot is read.
    const uint32_t bit = 1u << shard->number;
    if ((served->mapped & bit) == 0) {
      if (_reserved_in_shard(shard) == 0) continue;
      _map_shard_rings(shard);
      if (served->mapped == 0) _run_housekeeping(HOUSEKEEPING_FIRST_EVENTS);
      served->mapped |= bit;
    }
    const int taken = _take_shard_events(shard, batch, kTakeBatch, false);
    if (taken == 0) continue;
    _process_shard_batch(shard, batch, taken);
    total += taken;
    if (taken == kTakeBatch) *full = true;
  }
  return total;
}

// Where the threads of shards not yet their own wait: a condition of its own, so that the
// producers' wake-ups of the first thread (the event condition) never wake them as well.
pthread_cond_t _share_condition = PTHREAD_COND_INITIALIZER;

// The first thread keeps its own shard and hands every other one to its thread.
void _share_out(served_shards* served) {
  for (uint32_t i = 1; i < served->count; ++i) _settle(served->shards[i]);
  become_processing_thread(served->shards[0]);
  pthread_mutex_lock(&_event_mutex);
  for (uint32_t i = 1; i < served->count; ++i) {
    served->shards[i]->server.store(served->shards[i]->number, std::memory_order_release);
  }
  pthread_cond_broadcast(&_share_condition);
  pthread_mutex_unlock(&_event_mutex);
  served->count = 1;
}

// Until the shard is this thread's.
void _await_shard(const processing_shard* shard) {
  pthread_mutex_lock(&_event_mutex);
  while (shard->server.load(std::memory_order_acquire) != shard->number &&
         !_stopping.load(std::memory_order_acquire)) {
    pthread_cond_wait(&_share_condition, &_event_mutex);
  }
  pthread_mutex_unlock(&_event_mutex);
}

void _serve(served_shards* served) {
  memory_event batch[kTakeBatch];
  uint32_t handled = 0;
  uint32_t full_rounds = 0;
  bool dense = false;
  int empty_naps = 0;  // naps in a row that found nothing
  for (;;) {
    if (_stopping.load(std::memory_order_acquire)) {
      _before_pause(served);
      return;
    }
    bool full = false;
    const int taken = _take_round(served, batch, &full);
    if (taken == 0) {
      _before_pause(served);  // so an idle process holds nothing
      dense = false;
      full_rounds = 0;
      if (empty_naps < kLingerNaps) {
        _nap(empty_naps++);
      } else {
        empty_naps = 0;
        _wait_for_shards(served->shards, served->count);
      }
      continue;
    }
    empty_naps = 0;
    if (taken >= kDenseTake) dense = true;
    handled += static_cast<uint32_t>(taken);
    if (handled >= kRefreshEvents) {
      handled = 0;
      _run_housekeeping(HOUSEKEEPING_EVERY_FEW_EVENTS);
    }
    full_rounds = full ? full_rounds + 1 : 0;
    if (served->count > 1 && full_rounds >= kFullRoundsToShare) {
      _share_out(served);
      full_rounds = 0;
      continue;
    }
    if (dense && !full) {  // the rings are drained
      _before_pause(served);
      _nap();
    }
  }
}

}  // namespace

bool event_processing_add_housekeeping(housekeeping_moment moment, void (*task)()) {
  for (auto& slot : _tasks[moment]) {
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, task, std::memory_order_acq_rel) ||
        expected == task) {
      return true;
    }
  }
  return false;
}

void* _event_processing_run(void* argument) {
  // Before anything here can allocate, so that the hooks know this thread at once.
  _pipeline_thread = true;
  pthread_setname_np(pthread_self(), "quorbel-events");
  auto* shard = static_cast<processing_shard*>(argument);
  if (shard->number == 0) _event_processing_thread.store(pthread_self());
  // Set-up settles the number of shards once it has started every thread it could.
  while (_shards_settled.load(std::memory_order_acquire) == 0) {
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  if (shard->number >= _shard_count) return nullptr;
  served_shards served = {{shard}, 1, 0};
  if (shard->number == 0) {
    for (uint32_t i = 1; i < _shard_count; ++i) served.shards[served.count++] = &_shards[i];
  } else {
    _await_shard(shard);
  }
  become_processing_thread(shard);
  _serve(&served);
  become_processing_thread(nullptr);
  return nullptr;
}

void _processing_threads_begin() {
  _stopping.store(false, std::memory_order_release);
}

void _stop_processing_threads() {
  _stopping.store(true, std::memory_order_release);
  // Out of their sleeps: the ones that wait for events, and the ones that wait for a shard.
  pthread_mutex_lock(&_event_mutex);
  for (processing_shard& shard : _shards) shard.waiting.store(0, std::memory_order_relaxed);
  pthread_cond_broadcast(&_event_condition);
  pthread_cond_broadcast(&_share_condition);
  pthread_mutex_unlock(&_event_mutex);
  for (uint32_t i = 0; i < _processing_thread_count; ++i)
    pthread_join(_processing_threads[i], nullptr);
  _processing_thread_count = 0;
  _event_processing_thread.store(0);
}
