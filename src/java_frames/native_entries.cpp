// Native entries: every call of a native method counted on its thread, so that a capture
// can tell whether the native call it is in is the one that an earlier capture of the
// thread asked AsyncGetCallTrace about (capture.cpp): while a thread stays inside one native
// call its Java frames cannot change, and the five allocations of one deflateInit2_ need
// one answer.
//
// Each native method the JVM binds gets an entry stub of its own in place of its function:
// the stub adds one to the thread's count of native entries, notes where the call's return
// address lies (and what it is) and jumps to the function, with every argument register
// and the stack as the caller left them. The binding event is posted for every native
// method from the start, so only a JVM that loaded the agent at its start counts (an agent
// attached later finds natives bound without stubs, and never trusts the count).
//
// Threads: the binding event comes on whichever thread binds (under no lock of the agent);
// _stub_mutex guards the stub pages and the table of stubs by function. The stubs run on
// every thread and touch nothing but the thread's own three words.
#include <sys/mman.h>

#include <cstring>

#include "heap/heap.h"
#include "java_frames/java_frames_internal.h"

__attribute__((tls_model("initial-exec"))) constinit thread_local uint64_t _native_entries = 0;
__attribute__((tls_model("initial-exec"))) constinit thread_local uintptr_t _native_entry_slot = 0;
__attribute__((tls_model("initial-exec"))) constinit thread_local uintptr_t _native_entry_return =
    0;
std::atomic<bool> _native_entries_counted{false};

namespace {

#if defined(__x86_64__)

// The stub, with the thread-pointer offsets of the three words and the function filled in:
//   endbr64
//   inc   qword ptr fs:[entries]
//   mov   qword ptr fs:[slot], rsp
//   mov   r11, qword ptr [rsp]
//   mov   qword ptr fs:[return], r11
//   movabs r11, function
//   jmp   r11
// r11 is the one register a call may clobber that carries no argument; the flags are the
// caller's to lose as well.
constexpr uint8_t kStubCode[] = {
    0xf3, 0x0f, 0x1e, 0xfa,                       // endbr64
    0x64, 0x48, 0xff, 0x04, 0x25, 0, 0, 0, 0,     // inc qword ptr fs:[disp32]
    0x64, 0x48, 0x89, 0x24, 0x25, 0, 0, 0, 0,     // mov fs:[disp32], rsp
    0x4c, 0x8b, 0x1c, 0x24,                       // mov r11, [rsp]
    0x64, 0x4c, 0x89, 0x1c, 0x25, 0, 0, 0, 0,     // mov fs:[disp32], r11
    0x49, 0xbb, 0,    0,    0,    0, 0, 0, 0, 0,  // movabs r11, imm64
    0x41, 0xff, 0xe3,                             // jmp r11
};
constexpr size_t kEntriesAt = 9;
constexpr size_t kSlotAt = 18;
constexpr size_t kReturnAt = 31;
constexpr size_t kFunctionAt = 37;
constexpr size_t kStubBytes = 64;  // a cache line each
static_assert(sizeof(kStubCode) <= kStubBytes, "the stub fits its slot");

// Stubs live in pages of their own, readable, writable and executable as a JVM's code
// cache is: the private heap's memory cannot run code. A run that binds more natives than
// the pages hold counts no more.
constexpr size_t kPageBytes = 64 * 1024;
constexpr int kMaxPages = 32;  // 32,768 natives

pthread_mutex_t _stub_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t* _page = nullptr;
size_t _page_used = kPageBytes;
int _pages = 0;

// Stubs by function, so that a function bound again (RegisterNatives in a loop) reuses its
// stub: open addressing, at most half full.
void** _stubs = nullptr;
uint32_t _stub_capacity = 0;
uint32_t _stub_count = 0;

void* _stub_function(const void* stub) {
  void* function;
  std::memcpy(&function, static_cast<const uint8_t*>(stub) + kFunctionAt, sizeof(function));
  return function;
}

uint32_t _slot_of(const void* function, uint32_t capacity) {
  const uint64_t mixed = reinterpret_cast<uintptr_t>(function) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 32) & (capacity - 1);
}

void** _stub_place(void** table, uint32_t capacity, const void* function) {
  for (uint32_t i = _slot_of(function, capacity);; i = (i + 1) & (capacity - 1)) {
    if (table[i] == nullptr || _stub_function(table[i]) == function) return &table[i];
  }
}

bool _grow_stubs() {
  const uint32_t capacity = _stub_capacity == 0 ? 1024 : _stub_capacity * 2;
  auto** table = static_cast<void**>(dlcalloc(capacity, sizeof(void*)));
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < _stub_capacity; ++i) {
    if (_stubs[i] != nullptr) *_stub_place(table, capacity, _stub_function(_stubs[i])) = _stubs[i];
  }
  dlfree(_stubs);
  _stubs = table;
  _stub_capacity = capacity;
  return true;
}

// The offset of a thread-local word from the thread pointer: the same on every thread, as
// initial-exec words lie in the static block of each.
bool _thread_offset(const void* word, int32_t* offset) {
  uintptr_t thread_pointer;
  __asm__("mov %%fs:0, %0" : "=r"(thread_pointer));
  const intptr_t distance =
      static_cast<intptr_t>(reinterpret_cast<uintptr_t>(word) - thread_pointer);
  if (distance < INT32_MIN || distance > INT32_MAX) return false;
  *offset = static_cast<int32_t>(distance);
  return true;
}

// Caller holds _stub_mutex.
void* _make_stub(void* function) {
  if (_stubs == nullptr || (_stub_count + 1) * 2 > _stub_capacity) {
    if (!_grow_stubs()) return nullptr;
  }
  void** place = _stub_place(_stubs, _stub_capacity, function);
  if (*place != nullptr) return *place;
  int32_t entries, slot, returned;
  if (!_thread_offset(&_native_entries, &entries) || !_thread_offset(&_native_entry_slot, &slot) ||
      !_thread_offset(&_native_entry_return, &returned)) {
    return nullptr;
  }
  if (_page_used + kStubBytes > kPageBytes) {
    if (_pages == kMaxPages) return nullptr;
    void* page = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    _page = static_cast<uint8_t*>(page);
    _page_used = 0;
    ++_pages;
  }
  uint8_t* stub = _page + _page_used;
  std::memset(stub, 0xcc, kStubBytes);  // int3 past the code
  std::memcpy(stub, kStubCode, sizeof(kStubCode));
  std::memcpy(stub + kEntriesAt, &entries, sizeof(entries));
  std::memcpy(stub + kSlotAt, &slot, sizeof(slot));
  std::memcpy(stub + kReturnAt, &returned, sizeof(returned));
  std::memcpy(stub + kFunctionAt, &function, sizeof(function));
  _page_used += kStubBytes;
  *place = stub;
  ++_stub_count;
  return stub;
}

#else

void* _make_stub(void*) {
  return nullptr;
}

#endif

}  // namespace

void* native_entry_stub(void* function) {
  if (function == nullptr) return nullptr;
  pthread_mutex_lock(&_stub_mutex);
  void* stub = _make_stub(function);
  pthread_mutex_unlock(&_stub_mutex);
  return stub;
}

void JNICALL native_entries_bind(jvmtiEnv*, JNIEnv*, jthread, jmethodID, void* address,
                                 void** new_address) {
  if (!_native_entries_counted.load(std::memory_order_relaxed) || new_address == nullptr) return;
  void* stub = native_entry_stub(address);
  if (stub == nullptr) {
    // This native's calls go uncounted: the count no longer says that a thread stayed
    // inside one native call.
    _native_entries_counted.store(false);
    return;
  }
  *new_address = stub;
}
