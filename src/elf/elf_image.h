// Reading a loaded ELF object in memory (part of src/memory_operations): its dynamic
// section, relocation tables, symbol lookup and the pages the loader made read-only after
// relocation. Used by the relocation rewriting and by the lookups that find the C library's
// own functions. Pure reads of loader-owned memory: no locks, no allocation.
#ifndef QUORBEL_MEMORY_OPERATIONS_ELF_IMAGE_H
#define QUORBEL_MEMORY_OPERATIONS_ELF_IMAGE_H

#include <elf.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxWritableSegments = 4;

struct elf_image {
  uintptr_t base;               // load bias (dlpi_addr, l_addr)
  const Elf64_Dyn* dynamic;     // PT_DYNAMIC / l_ld
  const Elf64_Sym* symbols;     // DT_SYMTAB
  const char* strings;          // DT_STRTAB
  const Elf64_Versym* versyms;  // DT_VERSYM, may be null
  const uint32_t* gnu_hash;     // DT_GNU_HASH, may be null
  const uint32_t* sysv_hash;    // DT_HASH, may be null
  const Elf64_Rela* rela;       // DT_RELA
  size_t rela_count;
  const Elf64_Rela* jmprel;  // DT_JMPREL (always RELA on x86-64)
  size_t jmprel_count;
  const char* rpath;    // DT_RPATH text, may be null
  const char* runpath;  // DT_RUNPATH text, may be null
  // Filled by elf_image_read_segments only:
  uintptr_t relro_start;  // page range the loader protected after relocation, 0 when none
  uintptr_t relro_end;
  uintptr_t writable_start[kMaxWritableSegments];  // writable PT_LOAD ranges
  uintptr_t writable_end[kMaxWritableSegments];
  int writable_count;
};

// Reads the dynamic section of an object loaded at `base`. False when it lacks a symbol or
// string table.
bool elf_image_read_dynamic(uintptr_t base, const Elf64_Dyn* dynamic, elf_image* image);

// Reads the program headers too (PT_DYNAMIC, PT_GNU_RELRO, writable PT_LOAD).
bool elf_image_read(uintptr_t base, const Elf64_Phdr* headers, size_t count, elf_image* image);

// The object's own definition of `name` in its default version (a hidden version such as
// dlsym@GLIBC_2.2.5 is passed over); null when it defines none or defines an ifunc.
void* elf_image_lookup(const elf_image* image, const char* name);

// Whether `address` lies in one of the PT_LOAD segments described by `headers`.
bool elf_headers_contain(uintptr_t base, const Elf64_Phdr* headers, size_t count,
                         uintptr_t address);

#endif  // QUORBEL_MEMORY_OPERATIONS_ELF_IMAGE_H
