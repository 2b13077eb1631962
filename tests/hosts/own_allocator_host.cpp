// A program that defines the allocator itself, ahead of every preloaded library: the loader
// binds the C library's calls to it too. Blocks come from one mapping and are never reused.
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

char* _next = nullptr;
char* _end = nullptr;
constexpr size_t kArena = size_t{64} << 20;

void* _take(size_t size) {
  if (_next == nullptr) {
    void* arena = mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) return nullptr;
    _next = static_cast<char*>(arena);
    _end = _next + kArena;
  }
  // Each block's size sits before it, for realloc.
  const size_t rounded = (size + 2 * sizeof(size_t) - 1 + 15) & ~size_t{15};
  if (static_cast<size_t>(_end - _next) < rounded) {
    errno = ENOMEM;
    return nullptr;
  }
  char* block = _next + 16;
  reinterpret_cast<size_t*>(block)[-1] = size;
  _next += rounded + 16;
  return block;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  return _take(size);
}
void free(void*) {}
void* calloc(size_t count, size_t size) {
  return _take(count * size);  // fresh pages are zero, and nothing is reused
}
void* realloc(void* block, size_t size) {
  void* moved = _take(size);
  if (moved != nullptr && block != nullptr) {
    const size_t old = static_cast<size_t*>(block)[-1];
    std::memcpy(moved, block, old < size ? old : size);
  }
  return moved;
}
}

int main() {
  char* text = static_cast<char*>(malloc(100));
  std::strcpy(text, "own allocator host done");
  std::puts(text);
  free(text);
  return 0;
}
