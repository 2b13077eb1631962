// A program that knows nothing of the agent, run with the library preloaded (untraced) or
// through the launcher (traced). It checks the allocator's contracts from the outside.
//
//   contracts_host errno         every entry point's failing requests set errno (ENOMEM,
//                                EINVAL for alignments glibc rejects), and free and
//                                realloc(p, 0) keep errno; prints "errno checks N"
//   contracts_host errno-refused free and realloc(p, 0) keep errno while the kernel
//                                refuses to take memory back (munmap, mremap and madvise
//                                fail); prints "errno checks N"
//   contracts_host threads N     N short-lived threads one after another, each making
//                                malloc/free pairs; prints the heap's bytes in use after
//                                the first tenth and after all of them
//   contracts_host constructor   frees the copy that a linked library's constructor had the
//                                C library make, resizes two of the blocks it allocated
//                                itself and frees the third
#include <dlfcn.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* block);
extern "C" int __libc_mallopt(int param, int value);

namespace {

int _checks = 0;
int _failures = 0;

void check(bool condition, const char* what, int got_errno) {
  ++_checks;
  if (condition) return;
  ++_failures;
  fprintf(stderr, "check failed: %s (errno %d)\n", what, got_errno);
}

// Read at run time, so that the compiler cannot fold a request into a known result.
volatile size_t kSizeMax = SIZE_MAX;
volatile size_t kPtrdiffMax = PTRDIFF_MAX;

template <typename T>
T* entry(const char* name) {
  return reinterpret_cast<T*>(dlsym(RTLD_DEFAULT, name));
}

// One failing request: null with the expected errno, which was something else before.
void expect_null(void* result, int expected, const char* what) {
  int got = errno;
  check(result == nullptr && got == expected, what, got);
  errno = 0;
}

// glibc's allocator gives its main arena, which grows by the program break, to the thread
// that calls it first, and an arena of mappings to every other thread. Started here, before
// any library's constructor (and so before the agent's threads exist), it takes the break
// once and never again in this program: the private heap, which grows by the break from its
// processing threads too, and glibc would otherwise both move it, each under its own lock.
void start_glibc_allocator(int, char**, char**) {
  __libc_free(__libc_malloc(1));
}
__attribute__((section(".preinit_array"),
               used)) void (*const _start_glibc_allocator)(int, char**,
                                                           char**) = &start_glibc_allocator;

// A block of glibc's own malloc, made on a thread of its own: glibc then serves it from an
// arena of its own mappings, never from the program break.
void* foreign_malloc(size_t size) {
  struct request {
    size_t size;
    void* block;
  } asked = {size, nullptr};
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr,
          [](void* raw) -> void* {
            auto* r = static_cast<request*>(raw);
            r->block = __libc_malloc(r->size);
            return nullptr;
          },
          &asked) != 0) {
    return nullptr;
  }
  pthread_join(thread, nullptr);
  return asked.block;
}

void failing_requests() {
  const size_t max = kSizeMax;
  const size_t ptrdiff = kPtrdiffMax;
  const size_t half = ptrdiff + 1;  // 2^63, the largest power of two
  const size_t page = static_cast<size_t>(getpagesize());
  void* small = malloc(100);
  void* foreign = foreign_malloc(100);
  memset(small, 7, 100);
  errno = 0;

  expect_null(malloc(max), ENOMEM, "malloc(SIZE_MAX)");
  expect_null(malloc(max - 4096), ENOMEM, "malloc(SIZE_MAX - 4096)");
  expect_null(malloc(ptrdiff), ENOMEM, "malloc(PTRDIFF_MAX)");
  expect_null(malloc(half), ENOMEM, "malloc(PTRDIFF_MAX + 1)");
  expect_null(calloc(max, 2), ENOMEM, "calloc(SIZE_MAX, 2)");
  expect_null(calloc(size_t{1} << 32, size_t{1} << 32), ENOMEM, "calloc(2^32, 2^32)");
  expect_null(calloc(1, max), ENOMEM, "calloc(1, SIZE_MAX)");
  expect_null(calloc(ptrdiff, 1), ENOMEM, "calloc(PTRDIFF_MAX, 1)");
  expect_null(realloc(nullptr, max), ENOMEM, "realloc(NULL, SIZE_MAX)");
  expect_null(realloc(nullptr, max - 4096), ENOMEM, "realloc(NULL, SIZE_MAX - 4096)");
  expect_null(realloc(small, max - 4096), ENOMEM, "realloc(p, SIZE_MAX - 4096)");
  expect_null(realloc(small, ptrdiff), ENOMEM, "realloc(p, PTRDIFF_MAX)");
  expect_null(realloc(foreign, max), ENOMEM, "realloc(foreign, SIZE_MAX)");
  expect_null(memalign(8, max), ENOMEM, "memalign(8, SIZE_MAX)");
  expect_null(memalign(64, max - 4096), ENOMEM, "memalign(64, SIZE_MAX - 4096)");
  expect_null(memalign(4096, ptrdiff), ENOMEM, "memalign(4096, PTRDIFF_MAX)");
  expect_null(memalign(half, 16), ENOMEM, "memalign(2^63, 16)");
  expect_null(memalign(half + 1, 16), EINVAL, "memalign(2^63 + 1, 16)");
  expect_null(memalign(max, 16), EINVAL, "memalign(SIZE_MAX, 16)");
  expect_null(aligned_alloc(64, max), ENOMEM, "aligned_alloc(64, SIZE_MAX)");
  expect_null(aligned_alloc(half, 16), ENOMEM, "aligned_alloc(2^63, 16)");
  expect_null(aligned_alloc(max, 16), EINVAL, "aligned_alloc(SIZE_MAX, 16)");
  expect_null(valloc(max), ENOMEM, "valloc(SIZE_MAX)");
  expect_null(valloc(ptrdiff), ENOMEM, "valloc(PTRDIFF_MAX)");
  expect_null(pvalloc(max), ENOMEM, "pvalloc(SIZE_MAX)");
  expect_null(pvalloc(max - page), ENOMEM, "pvalloc(SIZE_MAX - page)");
  expect_null(pvalloc(ptrdiff), ENOMEM, "pvalloc(PTRDIFF_MAX)");

  struct posix_case {
    size_t alignment, size;
    int result;
    const char* what;
  };
  const posix_case posix_cases[] = {
      {64, max, ENOMEM, "posix_memalign(64, SIZE_MAX)"},
      {half, 16, ENOMEM, "posix_memalign(2^63, 16)"},
      {0, 16, EINVAL, "posix_memalign(0, 16)"},
      {24, 16, EINVAL, "posix_memalign(24, 16)"},
      {max, 16, EINVAL, "posix_memalign(SIZE_MAX, 16)"},
  };
  using posix_function = int(void**, size_t, size_t);
  posix_function* functions[] = {&posix_memalign, entry<posix_function>("dlposix_memalign")};
  for (posix_function* function : functions) {
    for (const posix_case& c : posix_cases) {
      void* result = reinterpret_cast<void*>(1);
      check(function(&result, c.alignment, c.size) == c.result &&
                result == reinterpret_cast<void*>(1),
            c.what, errno);
    }
  }

  // The heap's own entry points.
  auto* dl_malloc = entry<void*(size_t)>("dlmalloc");
  auto* dl_calloc = entry<void*(size_t, size_t)>("dlcalloc");
  auto* dl_realloc = entry<void*(void*, size_t)>("dlrealloc");
  auto* dl_memalign = entry<void*(size_t, size_t)>("dlmemalign");
  auto* dl_valloc = entry<void*(size_t)>("dlvalloc");
  auto* dl_pvalloc = entry<void*(size_t)>("dlpvalloc");
  auto* dl_in_place = entry<void*(void*, size_t)>("dlrealloc_in_place");
  auto* dl_independent_calloc = entry<void**(size_t, size_t, void**)>("dlindependent_calloc");
  auto* dl_independent_comalloc = entry<void**(size_t, size_t*, void**)>("dlindependent_comalloc");
  void* given[2];
  size_t huge_pair[] = {half, half};
  expect_null(dl_malloc(max), ENOMEM, "dlmalloc(SIZE_MAX)");
  expect_null(dl_malloc(ptrdiff), ENOMEM, "dlmalloc(PTRDIFF_MAX)");
  expect_null(dl_calloc(max, 2), ENOMEM, "dlcalloc(SIZE_MAX, 2)");
  expect_null(dl_realloc(small, max - 4096), ENOMEM, "dlrealloc(p, SIZE_MAX - 4096)");
  expect_null(dl_realloc(small, ptrdiff), ENOMEM, "dlrealloc(p, PTRDIFF_MAX)");
  expect_null(dl_in_place(small, max), ENOMEM, "dlrealloc_in_place(p, SIZE_MAX)");
  expect_null(dl_memalign(64, max), ENOMEM, "dlmemalign(64, SIZE_MAX)");
  expect_null(dl_memalign(half, 16), ENOMEM, "dlmemalign(2^63, 16)");
  expect_null(dl_memalign(half + 1, 16), EINVAL, "dlmemalign(2^63 + 1, 16)");
  expect_null(dl_valloc(max), ENOMEM, "dlvalloc(SIZE_MAX)");
  expect_null(dl_pvalloc(max), ENOMEM, "dlpvalloc(SIZE_MAX)");
  expect_null(dl_independent_calloc(2, half, given), ENOMEM, "dlindependent_calloc(2, 2^63)");
  expect_null(dl_independent_comalloc(2, huge_pair, given), ENOMEM,
              "dlindependent_comalloc(2^63, 2^63)");

  bool intact = true;
  for (int i = 0; i < 100; ++i) intact = intact && static_cast<unsigned char*>(small)[i] == 7;
  check(intact, "a block whose resize failed keeps its contents", 0);
  free(small);
  free(foreign);
}

// Blocks of every kind: small and large from the heap's segments, a mapping of its own,
// and glibc's own (small and mapped).
struct block_kinds {
  void* blocks[5];
  const char* names[5] = {"small", "large", "mapped", "foreign", "foreign mapped"};
};

block_kinds make_blocks() {
  block_kinds kinds;
  kinds.blocks[0] = malloc(40);
  kinds.blocks[1] = malloc(20000);
  kinds.blocks[2] = malloc(4 << 20);
  kinds.blocks[3] = foreign_malloc(40);
  kinds.blocks[4] = foreign_malloc(4 << 20);
  return kinds;
}

void releases_keep_errno(const char* when) {
  char what[128];
  for (int round = 0; round < 2; ++round) {
    block_kinds kinds = make_blocks();
    for (int i = 0; i < 5; ++i) {
      errno = 4321;
      if (round == 0) {
        free(kinds.blocks[i]);
      } else {
        check(realloc(kinds.blocks[i], 0) == nullptr, "realloc(p, 0) is null", errno);
      }
      snprintf(what, sizeof(what), "%s of a %s block keeps errno %s",
               round == 0 ? "free" : "realloc(p, 0)", kinds.names[i], when);
      check(errno == 4321, what, errno);
    }
  }
}

// From now on munmap, mremap and madvise fail with ENOMEM on this thread.
bool refuse_giving_back() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mremap, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

int errno_contracts() {
  // glibc's own threshold would move up after the first mapped block it frees.
  __libc_mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  releases_keep_errno("");
  failing_requests();
  printf("errno checks %d\n", _checks);
  return _failures == 0 ? 0 : 1;
}

int errno_while_refused() {
  __libc_mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  block_kinds kinds = make_blocks();
  if (!refuse_giving_back()) {
    fprintf(stderr, "seccomp filter refused\n");
    return 2;
  }
  errno = 4321;
  check(munmap(kinds.blocks[2], 0) != 0 && errno == ENOMEM, "the filter refuses munmap", errno);
  for (int i = 0; i < 5; ++i) {
    errno = 4321;
    free(kinds.blocks[i]);
    check(errno == 4321, kinds.names[i], errno);
  }
  // The mapping could not be given back: it is still there (msync fails on unmapped pages).
  // (The heap's footprint would say so too, but traced, the processing thread moves it.)
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(kinds.blocks[2]) &
                                       ~(static_cast<uintptr_t>(getpagesize()) - 1));
  check(msync(page, 4096, MS_ASYNC) == 0, "a mapping whose munmap failed stays", errno);
  releases_keep_errno("while the kernel refuses");
  printf("errno checks %d\n", _checks);
  return _failures == 0 ? 0 : 1;
}

// ---- Threads that end ----------------------------------------------------------------------

pthread_key_t _late_key;

// Runs after the agent's own key destructor (the key is newer): it frees and allocates.
void _late_destructor(void* block) {
  free(block);
  free(malloc(77));
}

void* short_lived(void*) {
  pthread_setspecific(_late_key, malloc(33));
  void* live[16] = {};
  for (int i = 0; i < 400; ++i) {
    void*& slot = live[i % 16];
    free(slot);
    slot = malloc(16 + (i % 7) * 24);
  }
  for (void* block : live) free(block);
  // An unknown error number gives a text that glibc keeps per thread and frees as the
  // thread ends, after every key destructor.
  strerror(4000 + static_cast<int>(reinterpret_cast<intptr_t>(live[0]) & 7));
  return nullptr;
}

// Once the processing thread has handed back what the last threads captured: the figure
// holds still for half a second (within ten seconds).
size_t in_use() {
  size_t last = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) {
    usleep(500 * 1000);
    size_t now = mallinfo2().uordblks;
    if (now == last) break;
    last = now;
  }
  return last;
}

int threads(int count) {
  if (pthread_key_create(&_late_key, _late_destructor) != 0) return 2;
  size_t warm = 0;
  for (int i = 0; i < count; ++i) {
    if (i == count / 10) warm = in_use();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, short_lived, nullptr) != 0) return 3;
    pthread_join(thread, nullptr);
  }
  printf("in use after %d threads %zu after %d threads %zu\n", count / 10, warm, count, in_use());
  return 0;
}

// ---- Blocks from a library's constructor -----------------------------------------------

extern "C" void* constructor_blocks[3];
extern "C" char* constructor_copy;

extern "C" __attribute__((noinline, used)) void* main_site_realloc(void* block) {
  return realloc(block, 3001);
}
extern "C" __attribute__((noinline, used)) void main_site_free(void* block) {
  free(block);
}
extern "C" __attribute__((noinline, used)) void main_site_free_copy(void* block) {
  free(block);
}

int resize_constructor_blocks() {
  void* first = main_site_realloc(constructor_blocks[0]);
  void* third = main_site_realloc(constructor_blocks[2]);
  main_site_free(constructor_blocks[1]);
  main_site_free_copy(constructor_copy);
  if (first == nullptr || third == nullptr) return 2;
  // Two snapshots after the last event.
  sleep(3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "errno") == 0) return errno_contracts();
  if (argc > 1 && strcmp(argv[1], "errno-refused") == 0) return errno_while_refused();
  if (argc > 2 && strcmp(argv[1], "threads") == 0) return threads(atoi(argv[2]));
  if (argc > 1 && strcmp(argv[1], "constructor") == 0) return resize_constructor_blocks();
  return 64;
}
