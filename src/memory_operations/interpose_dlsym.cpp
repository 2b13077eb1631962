// The exported dlsym and dlvsym (libquorbel.so only). A lookup that bypasses interposition
// (dlsym on a handle whose scope holds libc but not this library, as Java's
// Linker.nativeLinker().defaultLookup() does) would hand out glibc's allocator functions;
// a block of ours given to glibc's free corrupts its heap. These wrappers answer with the
// library's own entry point wherever the real lookup answers with glibc's.
//
// The loader resolves RTLD_NEXT (and the namespace of RTLD_DEFAULT) from the return address
// of dlsym, so every lookup must reach glibc's function as if called by the application:
// the exported names are assembly stubs that ask _lookup_target where to go and jump there
// with the caller's frame untouched. Names outside the allocator family (nearly every call)
// go straight to glibc's dlsym. The allocator names go to _mapped_dlsym, which is then
// entered as if called by the application.
//
// Lookups made by this library itself are never mapped: its own code looks up glibc's
// functions on purpose.
//
// Threads: any; the state is the cached addresses of glibc's dlsym and dlvsym (atomics,
// found again harmlessly if two threads race).
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>

#include "elf/got_patch.h"
#include "memory_operations/agent_only.h"
#include "memory_operations/memory_operations.h"
#include "startup/launched.h"

using dlsym_function = void* (*)(void*, const char*);
using dlvsym_function = void* (*)(void*, const char*, const char*);

extern "C" {
__attribute__((visibility("hidden"), used)) void* _dlsym_target(void* handle, const char* name);
__attribute__((visibility("hidden"), used)) void* _dlvsym_target(void* handle, const char* name,
                                                                 const char* version);
// The stubs under names that bind inside this library (the exported names may resolve to
// glibc's in a process that did not preload it).
__attribute__((visibility("hidden"))) void* _own_dlsym(void* handle, const char* name);
__attribute__((visibility("hidden"))) void* _own_dlvsym(void* handle, const char* name,
                                                        const char* version);
// The exported dlclose's own entry (interpose_dlclose.cpp).
__attribute__((visibility("hidden"))) int _own_dlclose(void* handle);
}

// dlsym(handle, name): saves the arguments, asks for the target, jumps to it.
__asm__(R"(
  .text
  .globl dlsym
  .type dlsym, @function
  .p2align 4
dlsym:
  .cfi_startproc
  pushq %rdi
  .cfi_adjust_cfa_offset 8
  pushq %rsi
  .cfi_adjust_cfa_offset 8
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call _dlsym_target
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  popq %rsi
  .cfi_adjust_cfa_offset -8
  popq %rdi
  .cfi_adjust_cfa_offset -8
  jmpq *%rax
  .cfi_endproc
  .size dlsym, .-dlsym
  .globl _own_dlsym
  .hidden _own_dlsym
  .set _own_dlsym, dlsym

  .globl dlvsym
  .type dlvsym, @function
  .p2align 4
dlvsym:
  .cfi_startproc
  pushq %rdi
  .cfi_adjust_cfa_offset 8
  pushq %rsi
  .cfi_adjust_cfa_offset 8
  pushq %rdx
  .cfi_adjust_cfa_offset 8
  call _dlvsym_target
  popq %rdx
  .cfi_adjust_cfa_offset -8
  popq %rsi
  .cfi_adjust_cfa_offset -8
  popq %rdi
  .cfi_adjust_cfa_offset -8
  jmpq *%rax
  .cfi_endproc
  .size dlvsym, .-dlvsym
  .globl _own_dlvsym
  .hidden _own_dlvsym
  .set _own_dlvsym, dlvsym
)");

namespace {

std::atomic<dlsym_function> _glibc_dlsym{nullptr};
std::atomic<dlvsym_function> _glibc_dlvsym{nullptr};

void* _no_symbol(void*, const char*) {
  return nullptr;
}
void* _no_versioned_symbol(void*, const char*, const char*) {
  return nullptr;
}

// glibc's own definition of name, looked up once; fallback when libc has none.
template <typename Function>
Function _resolved_once(std::atomic<Function>& cache, const char* name, Function fallback) {
  Function function = cache.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<Function>(libc_definition(name));
    if (function == nullptr) function = fallback;
    cache.store(function, std::memory_order_release);
  }
  return function;
}

dlsym_function _real_dlsym() {
  return _resolved_once(_glibc_dlsym, "dlsym", &_no_symbol);
}

dlvsym_function _real_dlvsym() {
  return _resolved_once(_glibc_dlvsym, "dlvsym", &_no_versioned_symbol);
}

// The library's replacement for an allocator name, or null.
void* _replacement_of(const char* name) {
  if (name == nullptr || _interposed_function_table == nullptr) return nullptr;
  size_t count = 0;
  const interposed_function* table = _interposed_function_table(&count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].name, name) == 0) return table[i].replacement;
  }
  return nullptr;
}

bool _is_own_code(const void* address) {
  Dl_info info;
  Dl_info own;
  return dladdr(address, &info) != 0 &&
         dladdr(reinterpret_cast<void*>(&_replacement_of), &own) != 0 &&
         info.dli_fbase == own.dli_fbase;
}

// Entered by a jump from the stub: its return address is the application's call site.
__attribute__((noinline)) void* _mapped_dlsym(void* handle, const char* name) {
  const void* caller = __builtin_return_address(0);
  void* replacement = _replacement_of(name);
  // Called from here, the real lookup's "next" is the object after this library; for the
  // library's own lookups that is the right answer, so they are passed through unmapped.
  if (_is_own_code(caller)) return _real_dlsym()(handle, name);
  // Every allocator function of this process is ours: the one "next" to any caller too.
  if (handle == RTLD_NEXT) return replacement;
  void* found = _real_dlsym()(handle, name);
  return found != nullptr && found == libc_definition(name) ? replacement : found;
}

__attribute__((noinline)) void* _mapped_dlvsym(void* handle, const char* name,
                                               const char* version) {
  const void* caller = __builtin_return_address(0);
  void* replacement = _replacement_of(name);
  if (_is_own_code(caller)) return _real_dlvsym()(handle, name, version);
  if (handle == RTLD_NEXT) return replacement;
  void* found = _real_dlvsym()(handle, name, version);
  return found != nullptr && found == libc_definition(name) ? replacement : found;
}

// The java launcher's lookup of the virtual machine's entry, in a tree whose JVMs the
// launcher traces (launched.h). Its handle is libjvm's own, so where the call comes from
// does not change the answer.
__attribute__((noinline)) void* _launched_dlsym(void* handle, const char* name) {
  return launched_lookup_answer(_real_dlsym()(handle, name));
}

}  // namespace

void* _dlsym_target(void* handle, const char* name) {
  if (_replacement_of(name) != nullptr) return reinterpret_cast<void*>(&_mapped_dlsym);
  if (handle != RTLD_NEXT && launched_wants_lookup(name)) {
    return reinterpret_cast<void*>(&_launched_dlsym);
  }
  return reinterpret_cast<void*>(_real_dlsym());
}

void* _dlvsym_target(void*, const char* name, const char*) {
  if (_replacement_of(name) != nullptr) return reinterpret_cast<void*>(&_mapped_dlvsym);
  return reinterpret_cast<void*>(_real_dlvsym());
}

static const interposed_function _lookups[] = {
    {"dlsym", reinterpret_cast<void*>(&_own_dlsym)},
    {"dlvsym", reinterpret_cast<void*>(&_own_dlvsym)},
    {"dlclose", reinterpret_cast<void*>(&_own_dlclose)},
};

const interposed_function* _lookup_function_table(size_t* count) {
  *count = sizeof _lookups / sizeof _lookups[0];
  return _lookups;
}
