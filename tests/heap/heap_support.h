// Test support for the private heap, in one place for all its tests: a consistency walker
// over the whole heap state (every segment chunk by chunk, the small and tree bins with
// their maps, dv, top, fenceposts), a runner for tests that must have a process (and so a
// heap) of their own, forks that the thread sanitizer can follow, the facts of one block
// (chunk size, mapping), a thread's cache warmed up, and the address-derived fill pattern
// of the stress tests.
#ifndef QUORBEL_TESTS_HEAP_SUPPORT_H
#define QUORBEL_TESTS_HEAP_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "heap/cache.h"
#include "heap/heap_internal.h"

#if defined(__SANITIZE_THREAD__)
// A forked child reads heap memory that the parent's threads wrote, unordered with the fork
// by any synchronisation the sanitizer can see (the threads are gone): it would report all
// of it. The child's accesses are left out; the parent's are checked as usual.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace heap_test {

// A fork without the C library's handlers (_Fork), for children that must find the heap as
// the other threads left it. The sanitizer's run-time knows fork but not _Fork (a _Fork
// child can inherit its internal locks held and hang inside it): under the sanitizer every
// fork is a plain one. child_starts is the child's first act, child_exit its last.
#if defined(__SANITIZE_THREAD__)
inline pid_t raw_fork() {
  return fork();
}
inline void child_starts() {
  __tsan_ignore_thread_begin();
}
[[noreturn]] inline void child_exit(int code) {
  __tsan_ignore_thread_end();
  _exit(code);
}
#else
inline pid_t raw_fork() {
  return _Fork();
}
inline void child_starts() {}
[[noreturn]] inline void child_exit(int code) {
  _exit(code);
}
#endif

// The facts of one block of the heap's (read without the lock: for blocks no other thread
// touches the neighbours of).
inline size_t chunk_size_of(const void* mem) {
  return _chunksize(_mem2chunk(mem));
}
inline bool mapped(const void* mem) {
  return _is_mmapped(_mem2chunk(mem));
}
// The length of a mapped block's own mapping.
inline size_t mapping_length(const void* mem) {
  heap_chunk* c = _mem2chunk(mem);
  return _chunksize(c) + c->prev_foot + kMmapFootPad;
}
inline bool aligned(const void* p, size_t a) {
  return ((uintptr_t)p & (a - 1)) == 0;
}

// Enough calls of this thread for it to have a cache, and one block cached.
inline void warm_cache() {
  for (int i = 0; i < 64; ++i) dlfree(dlmalloc(24));
  ASSERT_NE(_thread_cache, nullptr);
}

// The program's bytes in use (dlmallinfo gives this thread's cache back first).
inline size_t in_use() {
  return (size_t)dlmallinfo().uordblks;
}

class walker {
 public:
  // The first violation found, or "" for a consistent heap. Call with no other thread in
  // the heap.
  std::string check() {
    heap_state* m = &_gm_;
    error_.clear();
    free_in_segments_.clear();
    if (m->top == nullptr) {
      expect(m->smallmap == 0 && m->treemap == 0, "empty heap with non-empty maps");
      expect(m->dv == nullptr && m->dvsize == 0 && m->topsize == 0, "empty heap with dv/top");
      return error_;
    }
    bool top_seen = false;
    size_t segment_bytes = 0;
    for (heap_segment* sp = &m->seg; sp != nullptr && error_.empty(); sp = sp->next) {
      segment_bytes += sp->size;
      top_seen |= walk_segment(m, sp);
    }
    expect(top_seen, "top lies in no segment");
    expect(segment_bytes <= m->footprint, "segments exceed the footprint");
    expect(m->footprint <= m->max_footprint, "footprint above max footprint");
    if (m->dvsize != 0) {
      expect(free_in_segments_.erase((char*)m->dv) == 1, "dv is not a free chunk");
      expect(_chunksize(m->dv) == m->dvsize, "dv size differs from its head");
    } else {
      expect(m->dv == nullptr, "dv set with size 0");
    }
    size_t binned = check_small_bins(m) + check_tree_bins(m);
    expect(binned == free_in_segments_.size(), "free chunks missing from the bins");
    return error_;
  }

  size_t free_chunks() const { return free_in_segments_.size(); }

 private:
  void expect(bool ok, const std::string& what) {
    if (!ok && error_.empty()) error_ = what;
  }

  // Walks one segment; true if it holds top.
  bool walk_segment(heap_state* m, heap_segment* sp) {
    char* end = sp->base + sp->size;
    heap_chunk* q = _align_as_chunk(sp->base);
    bool prev_inuse = true;
    while ((char*)q >= sp->base && (char*)q < end && q != m->top && q->head != kFencepostHead &&
           error_.empty()) {
      size_t size = _chunksize(q);
      std::ostringstream at;
      at << " at " << (void*)q << " size " << size;
      expect(size >= kMinChunkSize && (size & kAlignMask) == 0, "bad chunk size" + at.str());
      expect((char*)q + size <= end, "chunk passes the segment end" + at.str());
      if (!error_.empty()) break;
      expect(_pinuse(q) == prev_inuse, "P bit disagrees with the previous chunk" + at.str());
      heap_chunk* next = _chunk_plus(q, size);
      if (!_cinuse(q)) {
        expect(prev_inuse, "two free chunks touch" + at.str());
        expect(next->prev_foot == size, "free chunk without its footer" + at.str());
        expect(next != m->top && next->head != kFencepostHead && _cinuse(next),
               "free chunk followed by free space" + at.str());
        free_in_segments_.insert((char*)q);
      }
      prev_inuse = _cinuse(q);
      q = next;
    }
    if (!error_.empty()) return false;
    if (q == m->top) {
      expect(_pinuse(q) == prev_inuse && prev_inuse, "top follows a free chunk");
      expect(_chunksize(q) == m->topsize && !_cinuse(q), "top head disagrees: head " +
                                                             std::to_string(q->head) + " size " +
                                                             std::to_string(m->topsize));
      heap_chunk* reserve = _chunk_plus(q, m->topsize);
      expect(reserve->head == kTopFootSize, "top reserve head is not 80");
      size_t slack = (size_t)(end - ((char*)reserve + kTopFootSize));
      expect(slack < kAlignment, "top does not end its segment");
      return true;
    }
    if ((char*)q < end && q->head == kFencepostHead) {
      // A closed segment: its record chunk lies right before the fenceposts.
      for (char* w = (char*)&q->head; w + kWord <= end; w += kWord)
        expect(*(size_t*)w == kFencepostHead, "fencepost words missing");
      return false;
    }
    expect(false, "segment walk left its segment");
    return false;
  }

  void check_ring(heap_chunk* x) {
    expect(x->fd->bk == x && x->bk->fd == x, "bin links do not point back");
  }

  size_t check_small_bins(heap_state* m) {
    size_t count = 0;
    for (unsigned i = 0; i < kSmallBins && error_.empty(); ++i) {
      heap_chunk* b = _smallbin_at(m, i);
      bool marked = m->smallmap & _idx2bit(i);
      // An empty bin's links may be stale: only the map tells.
      if (!marked) continue;
      expect(b->fd != b, "small map marks empty bin " + std::to_string(i));
      for (heap_chunk* x = b->fd; x != b && error_.empty(); x = x->fd) {
        expect(free_in_segments_.count((char*)x) == 1, "small bin holds a non-free chunk");
        expect(_chunksize(x) == _small_index2size(i), "small bin holds a foreign size");
        check_ring(x);
        ++count;
        expect(count < (1u << 26), "small bin loops");
      }
    }
    return count;
  }

  size_t check_tree(heap_tree_chunk* t, unsigned index, heap_tree_chunk* parent, int depth,
                    size_t path_bits, size_t path_mask) {
    if (t == nullptr || !error_.empty()) return 0;
    size_t size = _chunksize((heap_chunk*)t);
    size_t key = size << _leftshift_for_tree_index(index);
    expect(t->parent == parent, "tree parent link broken");
    expect(t->index == index, "tree chunk carries another bin index");
    expect(_compute_tree_index(size) == index, "tree chunk in the wrong bin");
    expect((key & path_mask) == path_bits, "tree chunk off its trie path");
    size_t count = 0;
    heap_tree_chunk* r = t;
    do {
      expect(free_in_segments_.count((char*)r) == 1, "tree bin holds a non-free chunk");
      expect(_chunksize((heap_chunk*)r) == size, "same-size ring mixes sizes");
      expect(r == t || (r->parent == nullptr && r->index == index), "ring member misplaced");
      check_ring((heap_chunk*)r);
      ++count;
      r = r->fd;
    } while (r != t && error_.empty() && count < (1u << 26));
    if (depth >= 63) return count;
    size_t bit = size_t{1} << (63 - depth);
    count += check_tree(t->child[0], index, t, depth + 1, path_bits, path_mask | bit);
    count += check_tree(t->child[1], index, t, depth + 1, path_bits | bit, path_mask | bit);
    return count;
  }

  size_t check_tree_bins(heap_state* m) {
    size_t count = 0;
    for (unsigned i = 0; i < kTreeBins && error_.empty(); ++i) {
      heap_tree_chunk** h = _treebin_at(m, i);
      bool marked = m->treemap & _idx2bit(i);
      expect(marked == (*h != nullptr), "tree map bit disagrees with bin " + std::to_string(i));
      count += check_tree(*h, i, (heap_tree_chunk*)h, 0, 0, 0);
    }
    return count;
  }

  std::string error_;
  std::set<char*> free_in_segments_;
};

inline std::string heap_check() {
  walker w;
  return w.check();
}

// Runs body in a forked child (its own copy of the heap) and expects it to exit 0 within
// the timeout. gtest failures inside the child make it exit 1 and are printed by it.
inline void run_in_child(const std::function<void()>& body, unsigned timeout_seconds = 120) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(timeout_seconds);
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A heap with no memory, as on first use (without giving any memory back), with the
// thresholds where they start (earlier cases' freed mapped blocks raised them); the calling
// thread, as on first use, has no cache yet.
inline void forget_heap() {
  _acquire_lock(&_gm_.mutex);
  _heap_forget(&_gm_);
  if (mparams.magic != 0) {
    mparams.mmap_threshold = kDefaultMmapThreshold;
    mparams.trim_threshold = kDefaultTrimThreshold;
    mparams.thresholds_fixed = false;
  }
  _release_lock(&_gm_.mutex);
  cache_restart_this_thread_for_testing();
}

inline uint8_t pattern_byte(const void* block, size_t i) {
  uintptr_t a = (uintptr_t)block;
  return (uint8_t)((a >> 4) ^ (a >> 13) ^ (i * 131u) ^ (i >> 8));
}
inline void fill_pattern(void* block, size_t n) {
  auto* b = (uint8_t*)block;
  for (size_t i = 0; i < n; ++i) b[i] = pattern_byte(block, i);
}
// Checks the first n bytes against the pattern of `origin` (the address it was filled at).
inline bool pattern_intact(const void* block, const void* origin, size_t n) {
  auto* b = (const uint8_t*)block;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != pattern_byte(origin, i)) return false;
  return true;
}

}  // namespace heap_test

#endif  // QUORBEL_TESTS_HEAP_SUPPORT_H
