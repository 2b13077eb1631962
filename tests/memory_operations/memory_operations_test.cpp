// The block helpers of src/memory_operations keep the two allocators apart: a block that
// glibc handed out goes back to glibc (free), moves into the private heap (realloc) and is
// sized by glibc; a private block stays with the private heap. This program does not
// interpose the allocator, so glibc's own malloc serves the foreign blocks here.
#define QUORBEL_OMIT_MALLINFO
#include <dlfcn.h>
#include <malloc.h>

#include <cstring>

#include <gtest/gtest.h>

#include "heap/heap.h"
#include "memory_operations/memory_operations.h"
#include "quorbel.h"
#include "sanitized_build.h"

extern "C" void* __libc_malloc(size_t size);

// A sanitizer's runtime replaces glibc's allocator (and intercepts its queries), so there
// are no glibc blocks to test with.
#ifdef QUORBEL_SANITIZED_BUILD
#define SKIP_WITHOUT_GLIBC_ALLOCATOR() GTEST_SKIP() << "glibc's allocator is replaced here"
#else
#define SKIP_WITHOUT_GLIBC_ALLOCATOR() (void)0
#endif

namespace {

// A glibc block large enough for glibc to map it by itself, so that its release shows in
// glibc's mapped-bytes figure.
constexpr size_t kLarge = 4 << 20;

char* foreign_block(size_t size, char fill) {
  // A fixed threshold: glibc otherwise raises it past kLarge after a mapped block is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  char* block = static_cast<char*>(__libc_malloc(size));
  std::memset(block, fill, size);
  return block;
}

}  // namespace

// glibc keeps a failed lookup's error for the thread until dlerror reports it, and dlerror
// builds its message with malloc and realloc before it writes into that record. Any loader
// call that succeeds meanwhile releases the record, so the helpers, which run inside those
// allocator calls, must never ask the loader: sizing and moving a glibc block leave the
// error in place. First in this file: the process's first foreign block is the one for
// which glibc's sizing function is looked up.
TEST(BlockHelpers, ForeignBlocksLeaveAPendingLookupErrorAlone) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  char* theirs = foreign_block(100, 'e');
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "quorbel_test_no_such_symbol"), nullptr);
  EXPECT_EQ(_usable_size(theirs), malloc_usable_size(theirs));
  void* moved = _resize_block(theirs, 200);
  ASSERT_NE(moved, nullptr);
  const char* error = dlerror();
  ASSERT_NE(error, nullptr) << "the pending lookup error was released";
  EXPECT_NE(std::strstr(error, "quorbel_test_no_such_symbol"), nullptr) << error;
  _release_block(moved);
}

TEST(BlockHelpers, UsableSizeAsksTheOwner) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  EXPECT_EQ(_usable_size(nullptr), 0u);
  void* mine = dlmalloc(100);
  EXPECT_EQ(_usable_size(mine), dlmalloc_usable_size(mine));
  char* theirs = foreign_block(100, 'f');
  EXPECT_FALSE(heap_owns(theirs));
  EXPECT_EQ(_usable_size(theirs), malloc_usable_size(theirs));
  _release_block(theirs);
  _release_block(mine);
}

// A foreign block resized to more and to fewer bytes than it holds: the result is a
// private block with the bytes that fit, and the foreign block is back with glibc.
TEST(BlockHelpers, ForeignReallocMovesIntoThePrivateHeap) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  for (size_t size : {kLarge / 2, kLarge * 2}) {
    SCOPED_TRACE(size);
    size_t mapped_before = mallinfo2().hblkhd;
    char* theirs = foreign_block(kLarge, 'r');
    ASSERT_GT(mallinfo2().hblkhd, mapped_before);
    char* moved = static_cast<char*>(_resize_block(theirs, size));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(heap_owns(moved));
    size_t kept = size < kLarge ? size : kLarge;
    for (size_t byte = 0; byte < kept; byte += 4093) ASSERT_EQ(moved[byte], 'r');
    EXPECT_EQ(moved[kept - 1], 'r');
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
    _release_block(moved);
  }
}

TEST(BlockHelpers, FreeGoesToTheOwner) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  size_t mapped_before = mallinfo2().hblkhd;
  _release_block(foreign_block(kLarge, 'x'));
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before);

  char* mine = static_cast<char*>(_resize_block(nullptr, 300));
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(heap_owns(mine));
  std::memset(mine, 'p', 300);
  mine = static_cast<char*>(_resize_block(mine, 5000));
  EXPECT_TRUE(heap_owns(mine));
  EXPECT_EQ(mine[299], 'p');
  _release_block(mine);
  _release_block(nullptr);
}
