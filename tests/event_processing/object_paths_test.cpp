// Names of loaded objects as the report writes them: relative names made absolute, the main
// program's from /proc/self/exe, others against the working directory at start-up.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pipeline_fixture.h"

namespace {

void* const kProgramBase = reinterpret_cast<void*>(0x400000);
void* const kOtherBase = reinterpret_cast<void*>(0x7f0000000000);

std::string copied(const char* name, void* base) {
  char* copy = _copy_object_name(name, base);
  EXPECT_NE(copy, nullptr);
  std::string result = copy != nullptr ? copy : "";
  dlfree(copy);
  return result;
}

TEST(ObjectNames, RelativeNamesBecomeAbsolute) {
  const struct {
    const char* start_directory;
    const char* name;
    void* base;
    const char* written;
  } cases[] = {
      {"/srv/app", "/usr/lib/libc.so.6", kOtherBase, "/usr/lib/libc.so.6"},
      {"/srv/app", "./libx.so", kOtherBase, "/srv/app/libx.so"},
      {"/srv/app", ".//./lib/x.so", kOtherBase, "/srv/app/lib/x.so"},
      {"/srv/app", "../x.so", kOtherBase, "/srv/app/../x.so"},
      {"/", "./x.so", kOtherBase, "/x.so"},
      {nullptr, "./x.so", kOtherBase, "./x.so"},  // no directory known: kept
      // The main program: argv[0] as found on PATH, or relative.
      {"/srv/app", "server", kProgramBase, "/opt/bin/server"},
      {"/srv/app", "./server", kProgramBase, "/opt/bin/server"},
      {"/srv/app", "/opt/bin/server-link", kProgramBase, "/opt/bin/server-link"},
      // A bare name elsewhere is no path (the vDSO's).
      {"/srv/app", "linux-vdso.so.1", kOtherBase, "linux-vdso.so.1"},
  };
  _program_path = "/opt/bin/server";
  _program_base = kProgramBase;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _start_directory = c.start_directory;
    EXPECT_EQ(copied(c.name, c.base), c.written);
  }
  _program_path = nullptr;
  _program_base = nullptr;
  _start_directory = nullptr;
  EXPECT_EQ(copied("server", kProgramBase), "server");  // nothing noted: kept
}

TEST(ObjectNames, SetUpNotesTheProgramAndTheDirectory) {
  _note_program_paths();
  EXPECT_EQ(std::string(_program_path), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(std::string(_start_directory), std::filesystem::current_path().string());
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&copied), &info), 0);  // in the test program
  EXPECT_EQ(_program_base, info.dli_fbase);
}

}  // namespace
