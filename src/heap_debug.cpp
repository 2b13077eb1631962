// The heap debugging layer: the pf_debug_ wrappers, each one heap call followed, while a
// debug stream is established, by its allocation or release records; and the switch, which
// establishes no stream.
//
// Threads: any. The heap call runs outside this layer's lock; `_file_lock` is held only
// around the writing of one record, so another thread's record may fall between a heap
// call and its record, or between the two records of a realloc. With no stream the
// wrappers take no lock at all.
#include "heap_debug.h"

#include <cstring>

constinit std::atomic<FILE*> _debug_stream{nullptr};
pthread_mutex_t _file_lock = PTHREAD_MUTEX_INITIALIZER;

int configure_internal_memory_debugging(void) {
  return 0;
}

FILE* set_heap_debug_stream_for_testing(FILE* stream) {
  return _debug_stream.exchange(stream, std::memory_order_relaxed);
}

static void _record_malloc(size_t size, const char* file, int line, void* block) {
  FILE* stream = _debug_stream.load(std::memory_order_relaxed);
  if (stream == nullptr) return;
  pthread_mutex_lock(&_file_lock);
  fprintf(stream, "MALLOC|%lu|%s|%d|%p\n", (unsigned long)size, file, line, block);
  pthread_mutex_unlock(&_file_lock);
}

static void _record_free(void* block, const char* file, int line) {
  FILE* stream = _debug_stream.load(std::memory_order_relaxed);
  if (stream == nullptr) return;
  pthread_mutex_lock(&_file_lock);
  fprintf(stream, "FREE|%p|%s|%d\n", block, file, line);
  pthread_mutex_unlock(&_file_lock);
}

void* pf_debug_malloc(size_t size, const char* file, int line) {
  void* block = dlmalloc(size);
  if (block != nullptr) _record_malloc(size, file, line, block);
  return block;
}

void* pf_debug_calloc(size_t count, size_t size, const char* file, int line) {
  void* block = dlcalloc(count, size);
  if (block != nullptr) _record_malloc(count * size, file, line, block);
  return block;
}

void* pf_debug_realloc(void* old, size_t size, const char* file, int line) {
  void* block = dlrealloc(old, size);
  if (block != nullptr) {
    _record_free(old, file, line);
    _record_malloc(size, file, line, block);
  }
  return block;
}

void* pf_debug_memalign(size_t alignment, size_t size, const char* file, int line) {
  void* block = dlmemalign(alignment, size);
  if (block != nullptr) _record_malloc(size, file, line, block);
  return block;
}

void* pf_debug_valloc(size_t size, const char* file, int line) {
  void* block = dlvalloc(size);
  if (block != nullptr) _record_malloc(size, file, line, block);
  return block;
}

char* pf_debug_strdup(const char* s, const char* file, int line) {
  char* copy = local_strdup(s);
  if (copy != nullptr) _record_malloc(s != nullptr ? strlen(s) : 0, file, line, copy);
  return copy;
}

void pf_debug_free(void* p, const char* file, int line) {
  dlfree(p);
  _record_free(p, file, line);
}
