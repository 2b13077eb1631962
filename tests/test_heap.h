// A counting heap for the modules' memory seams (set_*_memory_for_testing): blocks come
// from malloc, every block handed out is tracked until it is released, and requests can be
// made to fail from a chosen index on (with errno = ENOMEM, as the private heap does).
#ifndef QUORBEL_TESTS_TEST_HEAP_H
#define QUORBEL_TESTS_TEST_HEAP_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <unordered_map>

struct test_heap {
  // Forgets all blocks (without releasing them) and sets the first failing request index;
  // a negative index never fails.
  static void reset(long fail_from = -1) {
    blocks().clear();
    requests_ = 0;
    bad_releases_ = 0;
    fail_from_ = fail_from;
  }
  static void fail_from(long index) { fail_from_ = index; }

  static void* allocate(size_t size) {
    long index = requests_++;
    if (fail_from_ >= 0 && index >= fail_from_) {
      errno = ENOMEM;
      return nullptr;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    blocks()[block] = size;
    return block;
  }

  // A block this heap did not hand out (or already took back) counts as a bad release
  // and is not passed to free.
  static void release(void* block) {
    auto found = blocks().find(block);
    if (found == blocks().end()) {
      ++bad_releases_;
      return;
    }
    blocks().erase(found);
    std::free(block);
  }

  static size_t live() { return blocks().size(); }
  static long requests() { return requests_; }
  static long bad_releases() { return bad_releases_; }
  // Size asked for a live block, or 0 when the block is unknown.
  static size_t size_of(const void* block) {
    auto found = blocks().find(const_cast<void*>(block));
    return found == blocks().end() ? 0 : found->second;
  }

 private:
  static std::unordered_map<void*, size_t>& blocks() {
    static std::unordered_map<void*, size_t> map;
    return map;
  }
  static inline long requests_ = 0;
  static inline long bad_releases_ = 0;
  static inline long fail_from_ = -1;
};

#endif  // QUORBEL_TESTS_TEST_HEAP_H
