// The names of native return addresses, as dladdr gives them, without dladdr's cost: dladdr
// walks every exported symbol of the object at each call, thousands of them in a C library,
// and a JVM's start-up named a few thousand new addresses that way (a quarter of what the
// tracing cost it). Here each object's exported symbols are read once, the first time one of
// its addresses is named, into an array sorted by address; a name is then a binary search.
//
// The answer is dladdr's, symbol for symbol: among the object's exported symbols (those its
// hash table lists; defined, not absolute, not thread-local) that hold the address (inside
// [value, value + size), or exactly at the value of a symbol of no size), the one of the
// highest value, and of those the first in the hash table's order. The main program, which
// the loader knows by no name, is named as dladdr names it (from one call of dladdr: the
// name the process was run by). Objects that cannot be read so (no GNU hash table) are left
// to dladdr itself. A program linked to export its symbols for plugins (gcc's cc1 has some
// 29,000) made dladdr walk all of them for every new address, and the processing threads
// fell behind.
//
// Threads: under _caller_table_mutex, as the frame table that asks. The indexes come from
// the private heap itself, not the records' memory: they are a cache, and a failed request
// only leaves the object to dladdr. They are released when the loader's objects change
// (symbol_index_forget).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

#include "event_processing/internal.h"
#include "event_processing/merge_sort.h"

namespace {

struct indexed_symbol {
  uintptr_t start;
  uintptr_t end;      // start + size; start + 1 for a symbol of no size (it holds only start)
  uint32_t name;      // offset in the string table
  uint32_t order;     // in the hash table's walk
  uintptr_t reaches;  // the highest end of this symbol and all before it in the array
};

struct object_index {
  object_index* next;
  const void* base;  // dli_fbase: the object's first mapped byte
  const char* path;  // dli_fname
  const char* strings;
  indexed_symbol* symbols;  // by start, then order; null when the object is left to dladdr
  uint32_t count;
};

object_index* _objects = nullptr;

// A dynamic entry's address: the loader relocates them in place where the section is
// writable, and leaves them as linked where it is not (the kernel's vDSO).
uintptr_t _dynamic_address(uintptr_t value, uintptr_t load) {
  return value < load ? value + load : value;
}

struct dynamic_tables {
  const ElfW(Sym) * symbols = nullptr;
  const char* strings = nullptr;
  size_t strings_size = 0;
  const uint32_t* gnu_hash = nullptr;
};

dynamic_tables _read_dynamic(const struct link_map* map) {
  dynamic_tables tables;
  for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    const uintptr_t value = _dynamic_address(entry->d_un.d_ptr, map->l_addr);
    switch (entry->d_tag) {
      case DT_SYMTAB:
        tables.symbols = reinterpret_cast<const ElfW(Sym)*>(value);
        break;
      case DT_STRTAB:
        tables.strings = reinterpret_cast<const char*>(value);
        break;
      case DT_STRSZ:
        tables.strings_size = entry->d_un.d_val;
        break;
      case DT_GNU_HASH:
        tables.gnu_hash = reinterpret_cast<const uint32_t*>(value);
        break;
      default:
        break;
    }
  }
  return tables;
}

bool _counts(const ElfW(Sym) & symbol, size_t strings_size) {
  return (symbol.st_shndx != SHN_UNDEF || symbol.st_value != 0) && symbol.st_shndx != SHN_ABS &&
         ELF64_ST_TYPE(symbol.st_info) != STT_TLS && symbol.st_name < strings_size;
}

// Calls take(symbol index) for each symbol the GNU hash table lists, in its order: bucket
// by bucket, each bucket's chain until the entry whose low bit ends it.
template <typename Take>
void _walk_gnu_hash(const uint32_t* table, Take take) {
  const uint32_t buckets = table[0];
  const uint32_t bloom_words = table[2];
  const uint32_t* bucket = table + 4 + bloom_words * (sizeof(ElfW(Addr)) / sizeof(uint32_t));
  const uint32_t* chain_zero = bucket + buckets - table[1];  // chain of symbol index 0
  for (uint32_t b = 0; b < buckets; ++b) {
    uint32_t index = bucket[b];
    if (index == 0) continue;
    for (;;) {
      take(index);
      if ((chain_zero[index++] & 1u) != 0) break;
    }
  }
}

// The object's symbols, sorted; false when it has none to read this way, or no memory.
bool _build(object_index* object, const struct link_map* map) {
  const dynamic_tables tables = _read_dynamic(map);
  if (tables.symbols == nullptr || tables.strings == nullptr || tables.gnu_hash == nullptr) {
    return false;
  }
  uint32_t n = 0;
  _walk_gnu_hash(tables.gnu_hash, [&](uint32_t) { ++n; });
  if (n == 0) return false;
  auto* symbols = static_cast<indexed_symbol*>(dlmalloc(2 * n * sizeof(indexed_symbol)));
  if (symbols == nullptr) return false;
  uint32_t kept = 0, order = 0;
  _walk_gnu_hash(tables.gnu_hash, [&](uint32_t index) {
    const ElfW(Sym)& symbol = tables.symbols[index];
    ++order;
    if (!_counts(symbol, tables.strings_size)) return;
    const uintptr_t start = map->l_addr + symbol.st_value;
    const bool point = symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0;
    symbols[kept++] = {start, start + (point ? 1 : symbol.st_size), symbol.st_name, order, 0};
  });
  const indexed_symbol* sorted =
      merge_sort(symbols, symbols + n, kept, [](const indexed_symbol& a, const indexed_symbol& b) {
        return a.start != b.start ? a.start < b.start : a.order < b.order;
      });
  if (sorted != symbols) memcpy(symbols, sorted, kept * sizeof(indexed_symbol));
  uintptr_t reaches = 0;
  for (uint32_t i = 0; i < kept; ++i) {
    if (symbols[i].end > reaches) reaches = symbols[i].end;
    symbols[i].reaches = reaches;
  }
  object->symbols = symbols;
  object->count = kept;
  object->strings = tables.strings;
  return true;
}

// The object that holds address, indexed when first met; null when it is left to dladdr.
object_index* _object_of(const void* address) {
  struct dl_find_object found;
  if (_dl_find_object(const_cast<void*>(address), &found) != 0) return nullptr;
  for (object_index* object = _objects; object != nullptr; object = object->next) {
    if (object->base == found.dlfo_map_start) return object->symbols != nullptr ? object : nullptr;
  }
  auto* object = static_cast<object_index*>(dlmalloc(sizeof(object_index)));
  if (object == nullptr) return nullptr;
  const struct link_map* map = found.dlfo_link_map;
  *object = {_objects, found.dlfo_map_start, map->l_name, nullptr, nullptr, 0};
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    Dl_info info;
    object->path = dladdr(address, &info) != 0 ? info.dli_fname : nullptr;
  }
  if (object->path == nullptr || !_build(object, map)) object->symbols = nullptr;
  _objects = object;
  return object->symbols != nullptr ? object : nullptr;
}

// The symbol dladdr would give for address, or null.
const indexed_symbol* _symbol_at(const object_index* object, uintptr_t address) {
  // The last symbol that starts at or below address.
  uint32_t low = 0, high = object->count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (object->symbols[middle].start <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // Downwards: the first to hold it, of the highest start and then the lowest order. Below
  // a symbol that nothing up to it reaches past address, nothing can hold it.
  const indexed_symbol* best = nullptr;
  for (uint32_t i = low; i > 0; --i) {
    const indexed_symbol& symbol = object->symbols[i - 1];
    if (symbol.reaches <= address) break;
    if (best != nullptr && symbol.start != best->start) break;
    if (address < symbol.end) best = &symbol;  // lower order within one start wins
  }
  return best;
}

}  // namespace

int symbol_index_dladdr(const void* address, Dl_info* info) {
  const object_index* object = _object_of(address);
  if (object == nullptr) return dladdr(address, info);
  info->dli_fname = object->path;
  info->dli_fbase = const_cast<void*>(object->base);
  const indexed_symbol* symbol = _symbol_at(object, reinterpret_cast<uintptr_t>(address));
  info->dli_sname = symbol != nullptr ? object->strings + symbol->name : nullptr;
  info->dli_saddr = symbol != nullptr ? reinterpret_cast<void*>(symbol->start) : nullptr;
  return 1;
}

void symbol_index_forget() {
  while (_objects != nullptr) {
    object_index* next = _objects->next;
    dlfree(_objects->symbols);
    dlfree(_objects);
    _objects = next;
  }
}
