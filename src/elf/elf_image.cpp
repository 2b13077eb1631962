// Reading loaded ELF objects: see elf_image.h. Called from any thread; keeps no state.
#include "elf/elf_image.h"

#include <sys/auxv.h>

#include <cstring>

namespace {

// glibc rewrites the address entries of a dynamic section in place when it relocates the
// object (adding the load bias); the vDSO's and the loader's own entries may stay offsets.
// A real address is never below the bias, an offset always is.
uintptr_t _dynamic_address(uintptr_t base, Elf64_Addr value) {
  return value < base ? base + value : value;
}

uint32_t _gnu_hash(const char* name) {
  uint32_t hash = 5381;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    hash = hash * 33 + *c;
  }
  return hash;
}

// A definition the lookup may answer with: defined here, in the default version, and not an
// ifunc (whose resolver this code does not run).
void* _definition(const elf_image* image, uint32_t index, const char* name) {
  const Elf64_Sym* symbol = &image->symbols[index];
  if (symbol->st_shndx == SHN_UNDEF || symbol->st_value == 0) return nullptr;
  if (ELF64_ST_TYPE(symbol->st_info) == STT_GNU_IFUNC) return nullptr;
  if (image->versyms != nullptr && (image->versyms[index] & 0x8000) != 0) return nullptr;
  if (std::strcmp(image->strings + symbol->st_name, name) != 0) return nullptr;
  return reinterpret_cast<void*>(image->base + symbol->st_value);
}

void* _lookup_gnu(const elf_image* image, const char* name) {
  const uint32_t* table = image->gnu_hash;
  uint32_t bucket_count = table[0];
  uint32_t first_symbol = table[1];
  uint32_t bloom_words = table[2];
  const uint32_t* buckets = table + 4 + bloom_words * 2;  // the bloom words are 64-bit
  const uint32_t* chains = buckets + bucket_count;
  uint32_t hash = _gnu_hash(name);
  uint32_t index = buckets[hash % bucket_count];
  if (index < first_symbol) return nullptr;
  for (;; ++index) {
    uint32_t entry = chains[index - first_symbol];
    if ((entry | 1) == (hash | 1)) {
      if (void* found = _definition(image, index, name)) return found;
    }
    if ((entry & 1) != 0) return nullptr;
  }
}

void* _lookup_linear(const elf_image* image, const char* name) {
  uint32_t count = image->sysv_hash[1];  // nchain: one per symbol
  for (uint32_t index = 1; index < count; ++index) {
    if (void* found = _definition(image, index, name)) return found;
  }
  return nullptr;
}

}  // namespace

bool elf_image_read_dynamic(uintptr_t base, const Elf64_Dyn* dynamic, elf_image* image) {
  std::memset(image, 0, sizeof *image);
  image->base = base;
  image->dynamic = dynamic;
  size_t rela_bytes = 0;
  size_t jmprel_bytes = 0;
  Elf64_Xword rpath = 0;
  Elf64_Xword runpath = 0;
  bool has_rpath = false;
  bool has_runpath = false;
  for (const Elf64_Dyn* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    uintptr_t address = _dynamic_address(base, entry->d_un.d_ptr);
    switch (entry->d_tag) {
      case DT_SYMTAB:
        image->symbols = reinterpret_cast<const Elf64_Sym*>(address);
        break;
      case DT_STRTAB:
        image->strings = reinterpret_cast<const char*>(address);
        break;
      case DT_VERSYM:
        image->versyms = reinterpret_cast<const Elf64_Versym*>(address);
        break;
      case DT_GNU_HASH:
        image->gnu_hash = reinterpret_cast<const uint32_t*>(address);
        break;
      case DT_HASH:
        image->sysv_hash = reinterpret_cast<const uint32_t*>(address);
        break;
      case DT_RELA:
        image->rela = reinterpret_cast<const Elf64_Rela*>(address);
        break;
      case DT_RELASZ:
        rela_bytes = entry->d_un.d_val;
        break;
      case DT_JMPREL:
        image->jmprel = reinterpret_cast<const Elf64_Rela*>(address);
        break;
      case DT_PLTRELSZ:
        jmprel_bytes = entry->d_un.d_val;
        break;
      case DT_RPATH:
        rpath = entry->d_un.d_val, has_rpath = true;
        break;
      case DT_RUNPATH:
        runpath = entry->d_un.d_val, has_runpath = true;
        break;
      default:
        break;
    }
  }
  if (image->symbols == nullptr || image->strings == nullptr) return false;
  image->rela_count = image->rela != nullptr ? rela_bytes / sizeof(Elf64_Rela) : 0;
  image->jmprel_count = image->jmprel != nullptr ? jmprel_bytes / sizeof(Elf64_Rela) : 0;
  if (has_rpath) image->rpath = image->strings + rpath;
  if (has_runpath) image->runpath = image->strings + runpath;
  return true;
}

bool elf_image_read(uintptr_t base, const Elf64_Phdr* headers, size_t count, elf_image* image) {
  const Elf64_Phdr* dynamic = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_DYNAMIC) dynamic = &headers[i];
  }
  if (dynamic == nullptr) return false;
  if (!elf_image_read_dynamic(base, reinterpret_cast<const Elf64_Dyn*>(base + dynamic->p_vaddr),
                              image)) {
    return false;
  }
  uintptr_t page = getauxval(AT_PAGESZ);
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Phdr& header = headers[i];
    uintptr_t start = base + header.p_vaddr;
    if (header.p_type == PT_GNU_RELRO) {
      // The loader protects whole pages only; the tail page stays writable with .data.
      image->relro_start = start & ~(page - 1);
      image->relro_end = (start + header.p_memsz) & ~(page - 1);
    } else if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0 &&
               image->writable_count < kMaxWritableSegments) {
      image->writable_start[image->writable_count] = start;
      image->writable_end[image->writable_count] = start + header.p_memsz;
      ++image->writable_count;
    }
  }
  return true;
}

void* elf_image_lookup(const elf_image* image, const char* name) {
  if (image->gnu_hash != nullptr) return _lookup_gnu(image, name);
  if (image->sysv_hash != nullptr) return _lookup_linear(image, name);
  return nullptr;
}

bool elf_headers_contain(uintptr_t base, const Elf64_Phdr* headers, size_t count,
                         uintptr_t address) {
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_LOAD) continue;
    uintptr_t start = base + headers[i].p_vaddr;
    if (address >= start && address - start < headers[i].p_memsz) return true;
  }
  return false;
}
