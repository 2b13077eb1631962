// Relocation rewriting: see got_patch.h for what is rewritten and when.
//
// A pass lists the loader's objects with dl_iterate_phdr, then, outside the loader's lock,
// takes a reference on each new one with dlopen(RTLD_NOLOAD): that waits for a concurrent
// dlopen to finish relocating it (the loader holds its load lock throughout), proves it
// belongs to the base namespace and keeps it mapped while its slots are written. Rewriting
// is idempotent, so when objects were removed the record is simply dropped and every object
// is visited again.
//
// State: the table, the record of visited objects and the loader counts seen by the last
// pass, guarded by _pass_mutex; _pass_wanted and the counts are atomics read without it.
#include "elf/got_patch.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "elf/dlopen_search.h"
#include "elf/elf_image.h"
#include "quorbel.h"

namespace {

struct object_record {
  uintptr_t base;
  uintptr_t dynamic;
  bool patched;  // false: seen and left alone (another namespace, gone)
};

struct candidate {
  uintptr_t base;
  uintptr_t dynamic;
  const Elf64_Phdr* headers;
  size_t header_count;
  char* name;  // copy: the loader's text may go with the object
};

// Growable arrays in the private heap.
struct record_list {
  object_record* items;
  size_t count;
  size_t capacity;
};
struct candidate_list {
  candidate* items;
  size_t count;
  size_t capacity;
  bool failed;  // an allocation failed: the pass is incomplete
};

pthread_mutex_t _pass_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> _installed{false};
std::atomic<bool> _pass_wanted{false};
std::atomic<uint64_t> _seen_adds{0};
std::atomic<uint64_t> _seen_subs{~uint64_t{0}};
std::atomic<uint64_t> _slots_written{0};
const got_replacement* _table = nullptr;
size_t _table_count = 0;
int _stage_limit = 0;  // entries of a later stage are not written yet
int _last_stage = 0;
record_list _records = {nullptr, 0, 0};

void* _patched_dlopen(const char* file, int mode);
void* _patched_dlmopen(Lmid_t namespace_id, const char* file, int mode);

// Redirected in addition to the caller's table, from its last stage on.
const got_replacement _own_table[] = {
    {"dlopen", reinterpret_cast<void*>(&_patched_dlopen), 0},
    {"dlmopen", reinterpret_cast<void*>(&_patched_dlmopen), 0},
};

template <typename T>
bool _grow(T** items, size_t count, size_t* capacity) {
  if (count < *capacity) return true;
  size_t wanted = *capacity == 0 ? 32 : *capacity * 2;
  void* grown = dlrealloc(*items, wanted * sizeof(T));
  if (grown == nullptr) return false;
  *items = static_cast<T*>(grown);
  *capacity = wanted;
  return true;
}

void* _replacement_for(const char* name) {
  for (size_t i = 0; i < _table_count; ++i) {
    if (_table[i].stage > _stage_limit) continue;
    if (std::strcmp(_table[i].name, name) == 0) return _table[i].replacement;
  }
  if (_stage_limit < _last_stage) return nullptr;
  for (const got_replacement& own : _own_table) {
    if (std::strcmp(own.name, name) == 0) return own.replacement;
  }
  return nullptr;
}

// ---- Finding the objects ---------------------------------------------------------------

struct loader_counts {
  uint64_t adds;
  uint64_t subs;
};

int _read_counts(struct dl_phdr_info* info, size_t, void* data) {
  auto* counts = static_cast<loader_counts*>(data);
  counts->adds = info->dlpi_adds;
  counts->subs = info->dlpi_subs;
  return 1;  // the counts are the same on every object
}

loader_counts _current_counts() {
  loader_counts counts = {0, 0};
  dl_iterate_phdr(&_read_counts, &counts);
  return counts;
}

bool _is_loader_name(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return std::strncmp(slash != nullptr ? slash + 1 : name, "ld-linux", 8) == 0;
}

// The objects never rewritten: the loader (its allocator calls are its own), the vDSO and
// the object holding this code (which must keep reaching the C library's functions).
bool _is_excluded(const struct dl_phdr_info* info) {
  const Elf64_Phdr* headers = info->dlpi_phdr;
  size_t count = info->dlpi_phnum;
  uintptr_t self = reinterpret_cast<uintptr_t>(&_read_counts);
  if (elf_headers_contain(info->dlpi_addr, headers, count, self)) return true;
  uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso != 0 && elf_headers_contain(info->dlpi_addr, headers, count, vdso)) return true;
  uintptr_t loader = getauxval(AT_BASE);
  if (loader != 0 && elf_headers_contain(info->dlpi_addr, headers, count, loader)) return true;
  return info->dlpi_name != nullptr && _is_loader_name(info->dlpi_name);
}

bool _recorded(uintptr_t base, uintptr_t dynamic) {
  for (size_t i = 0; i < _records.count; ++i) {
    if (_records.items[i].base == base && _records.items[i].dynamic == dynamic) return true;
  }
  return false;
}

uintptr_t _dynamic_of(const struct dl_phdr_info* info) {
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      return info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    }
  }
  return 0;
}

// Runs under the loader's lock: copies what the pass needs and calls nothing of the loader.
int _collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* list = static_cast<candidate_list*>(data);
  uintptr_t dynamic = _dynamic_of(info);
  if (dynamic == 0 || _recorded(info->dlpi_addr, dynamic) || _is_excluded(info)) return 0;
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  size_t length = std::strlen(name);
  char* copy = static_cast<char*>(dlmalloc(length + 1));
  if (copy == nullptr || !_grow(&list->items, list->count, &list->capacity)) {
    dlfree(copy);
    list->failed = true;
    return 1;
  }
  std::memcpy(copy, name, length + 1);
  list->items[list->count++] = {info->dlpi_addr, dynamic, info->dlpi_phdr, info->dlpi_phnum, copy};
  return 0;
}

// ---- Writing the slots -----------------------------------------------------------------

bool _in(uintptr_t address, uintptr_t start, uintptr_t end) {
  return address >= start && address + sizeof(void*) <= end;
}

bool _writable(const elf_image& image, uintptr_t slot) {
  for (int i = 0; i < image.writable_count; ++i) {
    if (_in(slot, image.writable_start[i], image.writable_end[i])) return true;
  }
  return false;
}

// What a slot referring to a named function is to hold: null to leave it.
struct replacement_lookup {
  void* (*find)(const char* name, const void* context);
  const void* context;
};

void* _table_replacement(const char* name, const void*) {
  return _replacement_for(name);
}

// Writes one table of relocations; unprotects the read-only pages on first need.
void _patch_table(const elf_image& image, const Elf64_Rela* table, size_t count,
                  const replacement_lookup& lookup, bool* unprotected) {
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Rela& relocation = table[i];
    uint32_t type = ELF64_R_TYPE(relocation.r_info);
    uint32_t symbol = ELF64_R_SYM(relocation.r_info);
    if (symbol == 0) continue;
    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT && type != R_X86_64_64) continue;
    // An absolute entry with an addend points into the function, not at it.
    if (type == R_X86_64_64 && relocation.r_addend != 0) continue;
    void* replacement = lookup.find(image.strings + image.symbols[symbol].st_name, lookup.context);
    if (replacement == nullptr) continue;
    uintptr_t slot = image.base + relocation.r_offset;
    void** pointer = reinterpret_cast<void**>(slot);
    if (__atomic_load_n(pointer, __ATOMIC_RELAXED) == replacement) continue;
    bool in_relro = _in(slot, image.relro_start, image.relro_end);
    if (in_relro && !*unprotected) {
      if (mprotect(reinterpret_cast<void*>(image.relro_start), image.relro_end - image.relro_start,
                   PROT_READ | PROT_WRITE) != 0) {
        continue;
      }
      *unprotected = true;
    }
    if (!in_relro && !_writable(image, slot)) continue;  // text relocations: left alone
    __atomic_store_n(pointer, replacement, __ATOMIC_RELAXED);
    _slots_written.fetch_add(1, std::memory_order_relaxed);
  }
}

void _patch_object(const elf_image& image,
                   const replacement_lookup& lookup = {&_table_replacement, nullptr}) {
  bool unprotected = false;
  _patch_table(image, image.rela, image.rela_count, lookup, &unprotected);
  _patch_table(image, image.jmprel, image.jmprel_count, lookup, &unprotected);
  if (unprotected) {
    mprotect(reinterpret_cast<void*>(image.relro_start), image.relro_end - image.relro_start,
             PROT_READ);
  }
}

// Validates one listed object and rewrites it; returns whether it was rewritten.
bool _visit(const candidate& object) {
  void* handle = dlopen(object.name[0] != 0 ? object.name : nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  struct link_map* map = nullptr;
  bool patched = false;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_addr == object.base &&
      reinterpret_cast<uintptr_t>(map->l_ld) == object.dynamic) {
    elf_image image;
    if (elf_image_read(object.base, object.headers, object.header_count, &image)) {
      _patch_object(image);
      patched = true;
    }
  }
  dlclose(handle);
  return patched;
}

void _pass() {
  loader_counts counts = _current_counts();
  if (counts.subs != _seen_subs.load(std::memory_order_relaxed)) _records.count = 0;
  candidate_list list = {nullptr, 0, 0, false};
  dl_iterate_phdr(&_collect, &list);
  bool complete = !list.failed;
  for (size_t i = 0; i < list.count; ++i) {
    const candidate& object = list.items[i];
    bool patched = _visit(object);
    if (_grow(&_records.items, _records.count, &_records.capacity)) {
      _records.items[_records.count++] = {object.base, object.dynamic, patched};
    } else {
      complete = false;
    }
    dlfree(object.name);
  }
  dlfree(list.items);
  if (complete) {
    _seen_adds.store(counts.adds, std::memory_order_relaxed);
    _seen_subs.store(counts.subs, std::memory_order_relaxed);
  }
}

// A thread that finds a pass running leaves it a note; the running thread repeats its pass
// until no note is left, and looks once more after it lets go of the mutex.
void _run_passes() {
  _pass_wanted.store(true);
  while (_pass_wanted.load()) {
    if (pthread_mutex_trylock(&_pass_mutex) != 0) return;
    while (_pass_wanted.exchange(false)) _pass();
    pthread_mutex_unlock(&_pass_mutex);
  }
}

// ---- The redirected dlopen and dlmopen -------------------------------------------------

__attribute__((noinline)) void* _patched_dlopen(const char* file, int mode) {
  void* handle = dlopen_as_caller(__builtin_return_address(0), file, mode);
  got_patch_refresh();
  return handle;
}

__attribute__((noinline)) void* _patched_dlmopen(Lmid_t namespace_id, const char* file, int mode) {
  // Other namespaces keep their own C library and are never rewritten.
  if (namespace_id != LM_ID_BASE) return dlmopen(namespace_id, file, mode);
  void* handle = dlopen_as_caller(__builtin_return_address(0), file, mode);
  got_patch_refresh();
  return handle;
}

// ---- The C library's own definitions ----------------------------------------------------

int _find_libc(struct dl_phdr_info* info, size_t, void* data) {
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const char* slash = std::strrchr(name, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : name, "libc.so.6") != 0) return 0;
  return elf_image_read(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum,
                        static_cast<elf_image*>(data))
             ? 1
             : 0;
}

elf_image _libc_image;
std::atomic<int> _libc_state{0};  // 0 unread, 1 being read, 2 read, 3 not found

}  // namespace

void* libc_definition(const char* name) {
  int state = _libc_state.load(std::memory_order_acquire);
  if (state < 2) {
    int expected = 0;
    if (_libc_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      bool found = dl_iterate_phdr(&_find_libc, &_libc_image) != 0;
      _libc_state.store(found ? 2 : 3, std::memory_order_release);
    }
    while ((state = _libc_state.load(std::memory_order_acquire)) < 2) sched_yield();
  }
  return state == 2 ? elf_image_lookup(&_libc_image, name) : nullptr;
}

namespace {

struct bound_lookup {
  const char* name;
  void* found;
};

int _first_definition(struct dl_phdr_info* info, size_t, void* data) {
  auto* lookup = static_cast<bound_lookup*>(data);
  elf_image image;
  if (!elf_image_read(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, &image)) return 0;
  lookup->found = elf_image_lookup(&image, lookup->name);
  return lookup->found != nullptr ? 1 : 0;
}

}  // namespace

void* bound_definition(const char* name) {
  bound_lookup lookup = {name, nullptr};
  dl_iterate_phdr(&_first_definition, &lookup);
  return lookup.found;
}

namespace {

// ---- One function in one object ----------------------------------------------------------

struct single_patch {
  uintptr_t base;
  const char* name;
  void* replacement;
  bool found;
};

void* _single_replacement(const char* name, const void* context) {
  const auto* patch = static_cast<const single_patch*>(context);
  return std::strcmp(name, patch->name) == 0 ? patch->replacement : nullptr;
}

int _patch_single(struct dl_phdr_info* info, size_t, void* data) {
  auto* patch = static_cast<single_patch*>(data);
  if (info->dlpi_addr != patch->base) return 0;
  elf_image image;
  if (elf_image_read(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, &image)) {
    _patch_object(image, {&_single_replacement, patch});
    patch->found = true;
  }
  return 1;
}

}  // namespace

bool got_patch_symbol(uintptr_t base, const char* name, void* replacement) {
  single_patch patch = {base, name, replacement, false};
  // Under the loader's lock, so the object stays mapped while its slots are written.
  dl_iterate_phdr(&_patch_single, &patch);
  return patch.found;
}

// A child made by fork while another thread ran a pass would find the mutex held forever.
// The pass's own writes are whole words and counts, so what the child inherits is usable.
static void _after_fork_in_child() {
  pthread_mutex_init(&_pass_mutex, nullptr);
  _pass_wanted.store(false);
}

int got_patch_install(const got_replacement* table, size_t count) {
  pthread_mutex_lock(&_pass_mutex);
  if (_installed.load()) {
    pthread_mutex_unlock(&_pass_mutex);
    return 1;
  }
  if (!_grow(&_records.items, 0, &_records.capacity)) {
    pthread_mutex_unlock(&_pass_mutex);
    return 2;
  }
  _last_stage = 0;
  for (size_t i = 0; i < count; ++i) {
    if (table[i].stage > _last_stage) _last_stage = table[i].stage;
  }
  _table = table;
  _table_count = count;
  // Every stage but the last: one pass over all objects, forgotten afterwards so that the
  // next stage visits them again. dlopen waits for the last stage (objects opened meanwhile
  // are caught by that pass).
  for (_stage_limit = 0; _stage_limit < _last_stage; ++_stage_limit) {
    _pass();
    _records.count = 0;
  }
  pthread_atfork(nullptr, nullptr, &_after_fork_in_child);
  _installed.store(true);
  pthread_mutex_unlock(&_pass_mutex);
  _run_passes();
  return 0;
}

void got_patch_refresh() {
  if (!_installed.load(std::memory_order_acquire)) return;
  loader_counts counts = _current_counts();
  if (counts.adds == _seen_adds.load(std::memory_order_relaxed) &&
      counts.subs == _seen_subs.load(std::memory_order_relaxed)) {
    return;
  }
  _run_passes();
}

bool got_patch_object_done(uintptr_t base) {
  pthread_mutex_lock(&_pass_mutex);
  bool done = false;
  for (size_t i = 0; i < _records.count; ++i) {
    if (_records.items[i].base == base && _records.items[i].patched) done = true;
  }
  pthread_mutex_unlock(&_pass_mutex);
  return done;
}

uint64_t got_patch_slots_written() {
  return _slots_written.load(std::memory_order_relaxed);
}
