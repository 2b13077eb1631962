// Frames resolved from the object on disk: a frame of this very test program, which has
// debug information, gets its symbol and file:line through libdw; a program newer than the
// run, an object that is gone, or --no-source leave the frame as the report gave it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "commands.h"
#include "report_test_util.h"
#include "symbols.h"

using report_test::parse_json;
using report_test::run_tool;

// The function whose address stands in the test reports. It must not be inlined, so that its code
// has an address range of its own, and it stays outside the unnamed namespace because that would
// show in the demangled name. The tests rely on its layout: the source line may be at most three
// below the signature, which is the return statement. Changing the signature also means changing
// the search in marker_line and the expected names.
__attribute__((noinline)) int report_marker_function(int x) {
  int sum = 0;
  for (int i = 0; i < x; ++i) sum += i * x;
  return sum;
}

namespace {

// Formats a time as the report's header and TIMESTAMP lines show it, for example "Mon Jan  6
// 09:00:00 2025" in the C locale. The time is given in UTC.
std::string c_time(std::time_t when) {
  std::tm parts;
  gmtime_r(&when, &parts);
  char text[50];
  std::strftime(text, sizeof text, "%c", &parts);
  return text;
}

// The line on which report_marker_function is defined, read from this source file.
int marker_line() {
  std::string source = report_test::read_text(__FILE__);
  // The same text occurs again in this very call, but find returns the first match, so the
  // definition must stay above this function. The number of newlines before it, plus one, is its
  // line number.
  size_t at = source.find("int report_marker_function(int x) {");
  return 1 +
         static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
}

// Builds a report with one snapshot and a stack of two frames. The first is in the given object
// but has no symbol, and its offset field simply repeats the address. The second has no object at
// all, so it can never be resolved and serves as a control.
std::string report_with_frame(std::time_t start, const std::string& object, uintptr_t base,
                              uintptr_t address) {
  // Leaves room for a long object path besides the fixed text. snprintf would cut off a longer
  // line and with it the newline.
  char frame[4200];
  std::snprintf(frame, sizeof frame, "STACK_0:%s(%#lx):*Unknown*+%#lx (%#lx)\n", object.c_str(),
                static_cast<unsigned long>(base), static_cast<unsigned long>(address),
                static_cast<unsigned long>(address));
  return "Started log at " + c_time(start) + ", write period = 60 seconds, stack depth = 2\n" +
         "TIMESTAMP:" + c_time(start + 60) + "\nMAX_PENDING:0\nDISCARDED_EVENTS:0\n" + frame +
         "STACK_1:*Unknown*((nil)):*Unknown*+(nil) (0x1234)\n"
         "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:64\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\n"
         "NUMBER_OF_FREES:0\nEND\n";
}

// Each case writes the same addresses and changes one condition, so a frame that stays unnamed can
// be put down to that condition. The base comes from the running program itself, because it may be
// loaded at a different place each time.
TEST(ReportSymbols, FramesOfObjectsOnDisk) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&report_marker_function), &info), 0);
  uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // A few bytes past the entry, so that the lookup must find the function that contains the
  // address and not one that starts there.
  uintptr_t address = reinterpret_cast<uintptr_t>(&report_marker_function) + 8;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::time_t now = std::time(nullptr);
  int line = marker_line();

  struct Case {
    const char* what;
    // The start of the run is compared with the object on disk. 978307200 is the start of 2001 in
    // UTC, long before this program was built, so the object counts as newer than the run and its
    // symbols must not be used.
    std::time_t start;
    std::string object;
    bool no_source;
    bool resolved;
  };
  const Case cases[] = {
      {"this program, run now", now, self, false, true},
      {"a program rebuilt after the run", 978307200, self, false, false},
      {"an object that is gone", now, "/nonexistent/libgone.so", false, false},
      {"--no-source", now, self, true, false},
  };
  report_test::TempDir dir;
  std::string file = dir.file("symbols.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    report_test::write_text(file, report_with_frame(c.start, c.object, base, address));
    std::vector<std::string> args = {"summary", "--json", "--group-by", "stack", file};
    if (c.no_source) args.push_back("--no-source");
    auto result = run_tool(args);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");  // falling back is quiet
    auto frames = parse_json(result.out)["allocator_stacks"][0]["frames"];
    // The offset in the object is the address minus the base, for example 0x401008 - 0x400000 =
    // 0x1008. It is checked before the cases part, since it needs nothing from the disk and must
    // be there for unresolved frames too.
    EXPECT_EQ(
        frames[0]["object_offset"].text, "0x" + [&] {
          char hex[24];
          std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(address - base));
          return std::string(hex);
        }());
    EXPECT_EQ(frames[1]["source"].kind, report_test::Json::null);
    if (!c.resolved) {
      EXPECT_EQ(frames[0]["symbol"].text, "*Unknown*");
      EXPECT_EQ(frames[0]["source"].kind, report_test::Json::null);
      continue;
    }
    EXPECT_EQ(frames[0]["symbol"].text, "report_marker_function(int)");
    std::string source = frames[0]["source"].text;
    std::string prefix = "report_symbols_rtest.cpp:";
    // The source may start with a directory that depends on the build, so only the part from the
    // file name on is compared.
    size_t at = source.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << source;
    int found = std::stoi(source.substr(at + prefix.size()));
    // Which line the address belongs to depends on the code generated for the function, so any
    // line from the signature to the return statement is accepted.
    EXPECT_GE(found, line);
    EXPECT_LE(found, line + 3);
    // The text output must show the same result: the name with object and offset, then the file
    // name and line without the directory.
    auto text = run_tool({"summary", file});
    EXPECT_NE(text.out.find("report_marker_function(int) (" +
                            std::filesystem::path(self).filename().string() + "+0x"),
              std::string::npos);
    EXPECT_NE(text.out.find(" at " + source.substr(at)), std::string::npos) << text.out;
  }
}

// Two call sites in one function that the report could not name: the tool names them
// before it groups, so they are one group under that name; without the object's symbols
// (--no-source) they part by place in their object.
TEST(ReportSymbols, FramesAreNamedBeforeTheyAreGrouped) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&report_marker_function), &info), 0);
  uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  uintptr_t address = reinterpret_cast<uintptr_t>(&report_marker_function);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::time_t now = std::time(nullptr);
  std::string report =
      "Started log at " + c_time(now) + ", write period = 60 seconds, stack depth = 1\n";
  // Two snapshots give diff something to compare. Each site goes from 64 bytes in 1 allocation to
  // 128 bytes in 2.
  for (int snapshot = 1; snapshot <= 2; ++snapshot) {
    report += "TIMESTAMP:" + c_time(now + 60 * snapshot) + "\nMAX_PENDING:0\nDISCARDED_EVENTS:0\n";
    // Two different addresses within the same function. Their offsets in the object differ, which
    // is what keeps them apart as long as they have no name.
    for (uintptr_t site : {address + 4, address + 9}) {
      char frame[4200];
      std::snprintf(frame, sizeof frame, "STACK_0:%s(%#lx):*Unknown*+%#lx (%#lx)\n", self.c_str(),
                    static_cast<unsigned long>(base), static_cast<unsigned long>(site),
                    static_cast<unsigned long>(site));
      report += std::string(frame) +
                "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:" + std::to_string(64 * snapshot) +
                "\nNUMBER_OF_ALLOCATIONS:" + std::to_string(snapshot) +
                "\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
    }
    report += "END\n";
  }
  report_test::TempDir dir;
  std::string file = dir.file("sites.log");
  report_test::write_text(file, report);
  for (const char* command : {"summary", "diff"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, "--json", "--group-by", "function", file};
    auto named = parse_json(run_tool(args).out);
    args.push_back("--no-source");
    auto unnamed = parse_json(run_tool(args).out);
    // The list has a different key in each command's JSON. The command is made a string for the
    // test because comparing two character pointers would compare addresses.
    const auto& groups = named[command == std::string("summary") ? "allocator_stacks" : "stacks"];
    ASSERT_EQ(groups.items.size(), 1u);
    // The heading names the function and the object without an offset, as the group covers two
    // places.
    EXPECT_EQ(
        groups[0]["heading"][0].text,
        "report_marker_function(int) (" + std::filesystem::path(self).filename().string() + ")");
    EXPECT_EQ(
        unnamed[command == std::string("summary") ? "allocator_stacks" : "stacks"].items.size(),
        2u);
  }
}

TEST(ReportSymbols, Demangling) {
  using quorbel::report::demangle;
  // The encoded name gives each part with its length: 5codec, 6Stream, 4read. Pv and m then stand
  // for the parameters void* and unsigned long.
  EXPECT_EQ(demangle("_ZN5codec6Stream4readEPvm"), "codec::Stream::read(void*, unsigned long)");
  EXPECT_EQ(demangle("_ZN2os6mallocEm8MEMFLAGS"), "os::malloc(unsigned long, MEMFLAGS)");
  EXPECT_EQ(demangle("malloc"), "malloc");
  // Starts like an encoded name but is not a valid one, so it must come back unchanged, as the
  // plain names do.
  EXPECT_EQ(demangle("_Znot a name"), "_Znot a name");
  EXPECT_EQ(demangle("*Unknown*"), "*Unknown*");
}

// Java frames read as a Java stack trace's lines, without the key the agent printed as
// their address, also as a group's shared frames; labels stay as they are; other frames
// keep their object and offset (a group's shared frames drop the offset).
TEST(ReportSymbols, JavaFrames) {
  using quorbel::report::frame_text;
  using quorbel::report::FrameView;
  using quorbel::report::shared_frame_text;
  struct {
    std::string object, symbol, expected, shared;
  } cases[] = {
      {"[java]", "Demo.leakHere(Demo.java:12)", "Demo.leakHere (Demo.java:12)",
       "Demo.leakHere (Demo.java:12)"},
      {"[java]", "java.util.zip.Inflater.init(Native Method)",
       "java.util.zip.Inflater.init (Native Method)",
       "java.util.zip.Inflater.init (Native Method)"},
      {"[java]", "<interpreter>", "<interpreter>", "<interpreter>"},
      {"[java]", "<stub:call_stub>", "<stub:call_stub>", "<stub:call_stub>"},
      {"[java]", "*Unknown*", "*Unknown*", "*Unknown*"},
      {"/lib/libz.so.1", "inflateInit2_", "inflateInit2_ (libz.so.1+0x40)",
       "inflateInit2_ (libz.so.1)"},
  };
  for (const auto& c : cases) {
    FrameView view;
    view.object = c.object;
    view.symbol = c.symbol;
    // Only the path that starts with a slash counts as an object, so the [java] rows have none.
    view.has_object = c.object[0] == '/';
    // Set for every row, although the Java rows must not show it. A formatter that printed the
    // offset or the address there would fail the comparison.
    view.object_offset = 0x40;
    view.address = 0x8000123400000000ull;
    EXPECT_EQ(frame_text(view), c.expected) << c.symbol;
    EXPECT_EQ(shared_frame_text(view), c.shared) << c.symbol;
  }
}

}  // namespace
