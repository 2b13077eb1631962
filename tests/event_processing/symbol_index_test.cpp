// The symbol index answers as dladdr does: the same object, base, symbol and symbol address
// for addresses all through the code of the shared objects this test is linked with, at
// the edges of their symbols, in code of the test program itself and nowhere at all.
#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "event_processing/internal.h"
#include "gtest/gtest.h"

namespace {

struct code_range {
  std::string name;
  uintptr_t start;
  uintptr_t end;
};

// The executable segments of every shared object loaded, or of the program itself.
std::vector<code_range> code_of(bool program) {
  std::vector<code_range> ranges;
  static bool want_program;
  want_program = program;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<code_range>*>(data);
        const bool is_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        // The program comes first; the vDSO has a name.
        if (is_program != want_program || (is_program && !out->empty())) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          out->push_back({info->dlpi_name, start, start + segment.p_memsz});
        }
        return 0;
      },
      &ranges);
  return ranges;
}

std::string describe(int found, const Dl_info& info) {
  if (found == 0) return "nothing";
  char text[512];
  std::snprintf(text, sizeof text, "%s@%p %s@%p", info.dli_fname, info.dli_fbase,
                info.dli_sname != nullptr ? info.dli_sname : "(none)", info.dli_saddr);
  return text;
}

// Both answers for one address, as text, so that a mismatch shows what each said.
void expect_as_dladdr(const void* address) {
  Dl_info expected = {}, got = {};
  const int expected_found = dladdr(address, &expected);
  const int found = symbol_index_dladdr(address, &got);
  ASSERT_EQ(describe(found, got), describe(expected_found, expected)) << address;
}

class SymbolIndex : public ::testing::Test {
 protected:
  void TearDown() override { symbol_index_forget(); }
};

TEST_F(SymbolIndex, AnswersAsDladdrAllThroughTheSharedObjects) {
  const std::vector<code_range> ranges = code_of(false);
  size_t objects = 0;
  for (const code_range& range : ranges) {
    ++objects;
    // A stride prime to every alignment, so that starts, insides and ends all come up.
    for (uintptr_t address = range.start; address < range.end; address += 61) {
      expect_as_dladdr(reinterpret_cast<void*>(address));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(objects, 3u) << "the C library, the C++ runtime and more should be loaded";
}

TEST_F(SymbolIndex, AnswersAsDladdrAtTheEdgesOfSymbols) {
  // Exported functions (one of them an indirect function, resolved to a local one), each
  // at its first byte and the bytes beside it.
  const void* functions[] = {reinterpret_cast<void*>(&std::fopen),
                             reinterpret_cast<void*>(&std::strlen),
                             reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)),
                             dlsym(RTLD_DEFAULT, "gnu_get_libc_version")};
  for (const void* function : functions) {
    ASSERT_NE(function, nullptr);
    for (int delta = -2; delta <= 2; ++delta) {
      expect_as_dladdr(static_cast<const char*>(function) + delta);
    }
  }
}

// The program, which the loader knows by no name, is named as dladdr names it.
TEST_F(SymbolIndex, AnswersAsDladdrAllThroughTheProgram) {
  const std::vector<code_range> ranges = code_of(true);
  ASSERT_FALSE(ranges.empty());
  for (const code_range& range : ranges) {
    for (uintptr_t address = range.start; address < range.end; address += 61) {
      expect_as_dladdr(reinterpret_cast<void*>(address));
      if (HasFatalFailure()) return;
    }
  }
  expect_as_dladdr(reinterpret_cast<void*>(&expect_as_dladdr));
}

TEST_F(SymbolIndex, AnswersAsDladdrOutsideEveryObjectAndAfterForgetting) {
  int on_stack = 0;
  expect_as_dladdr(&on_stack);  // in no object
  expect_as_dladdr(nullptr);
  // After the indexes are forgotten they are made again, with the same answers.
  expect_as_dladdr(reinterpret_cast<void*>(&std::fopen));
  symbol_index_forget();
  expect_as_dladdr(reinterpret_cast<void*>(&std::fopen));
}

}  // namespace
