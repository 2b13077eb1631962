// The pprof export read back two ways: decoded with the classes generated from pprof's own
// schema (what every field holds, totals against the other commands' JSON), and through
// `go tool pprof` itself where Go is installed (what a person sees: the leaking Java method
// with its bytes, Java frames with file:line, the growing stack ranked first), and in
// speedscope in headless chromium where both are installed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "profile.pb.h"
#include "report_test_util.h"

using report_test::parse_json;
using report_test::read_text;
using report_test::run_tool;
using report_test::TempDir;
using report_test::write_text;

// External linkage matters here: inside the anonymous namespace the demangled name would carry a
// prefix and not equal "pprof_marker_function(int)". NativeFramesGetTheirSourceLine finds the
// signature by its exact text in this source and expects a line among the four from the signature
// to the return, so the signature must stay on one line and the body at its present length.
// noinline keeps a real body at the address that test takes.
__attribute__((noinline)) int pprof_marker_function(int x) {
  int sum = 0;
  for (int i = 0; i < x; ++i) sum += i ^ x;
  return sum;
}

namespace {

namespace pb = perftools::profiles;

class ReportPprof : public report_test::InFixtureDir {};

// alloc_objects, alloc_space, inuse_objects, inuse_space.
using Values = std::array<int64_t, 4>;

// Inflates one gzip stream in 64 KiB pieces, looping while zlib reports Z_OK. A truncated input
// ends the loop too, because inflate returns Z_BUF_ERROR once it can make no progress. Failures
// are recorded with EXPECT, since ASSERT needs a function returning void, and the bytes decoded so
// far are still returned.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 asks for the largest window, 32 KiB, so a stream written with any smaller window decodes as
  // well.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // gzip only
  std::string out;
  char buffer[1 << 16];
  // next_in is declared non-const unless zlib is built otherwise; inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced: 100000
    // bytes come out as 65536 and then 34464.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(status, Z_STREAM_END) << "not a complete gzip stream";
  return out;
}

// A parse failure is recorded but does not stop the caller, which then goes on with whatever was
// parsed.
pb::Profile decode(const std::string& gzipped) {
  pb::Profile profile;
  EXPECT_TRUE(profile.ParseFromString(gunzip(gzipped)));
  return profile;
}

// The export of `args` (written to a temporary file), decoded.
pb::Profile export_profile(std::vector<std::string> args) {
  // The file is read back before this function returns, while the directory object is still alive.
  TempDir dir;
  std::string out = dir.file("out.pb.gz");
  // The command and its output go in front, so callers pass just options and the report:
  // {"--no-source", "java_leak.log"} runs as pprof -o out.pb.gz --no-source java_leak.log.
  args.insert(args.begin(), {"pprof", "-o", out});
  auto result = run_tool(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return decode(read_text(out));
}

// Indexes of a decoded profile, for naming samples the way a reader of stacks would.
struct Decoded {
  // A reference, and the maps below point into the same message, so the profile must outlive this
  // object and stay unchanged. A temporary works only within one full expression, as in
  // Decoded(export_profile(...)).totals().
  const pb::Profile& p;
  // Samples and lines refer to these records by id, which need not be their position in the list,
  // hence the maps. Id 0 stands for "none" in the schema.
  std::map<uint64_t, const pb::Location*> locations;
  std::map<uint64_t, const pb::Function*> functions;
  std::map<uint64_t, const pb::Mapping*> mappings;

  explicit Decoded(const pb::Profile& profile) : p(profile) {
    for (const auto& l : p.location()) locations[l.id()] = &l;
    for (const auto& f : p.function()) functions[f.id()] = &f;
    for (const auto& m : p.mapping()) mappings[m.id()] = &m;
  }
  // Text in the profile is stored once and referred to by index; index 0 is the empty string,
  // which is how an unset name or file reads.
  const std::string& str(int64_t index) const { return p.string_table(static_cast<int>(index)); }
  // "name" or "name file:line", or "0x..." for a location nothing names.
  std::string frame(uint64_t location_id) const {
    // at() throws for an id the profile does not define, so a dangling reference fails the test
    // instead of reading as an empty frame.
    const pb::Location& l = *locations.at(location_id);
    // Without a line there is no function to name, so the address stands in, as with
    // 0x7fe0bb005678 in the shrinking stack. "0x", sixteen digits and the terminator take 19 of
    // the 24 bytes.
    if (l.line_size() == 0) {
      char text[24];
      std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(l.address()));
      return text;
    }
    const pb::Function& f = *functions.at(l.line(0).function_id());
    std::string text = str(f.name());
    // A file index of 0 means no source is known and gives the bare name,
    // "Unsafe_AllocateMemory0"; otherwise the line is added, "Demo.leakHere Demo.java:12". Two
    // call sites in one method therefore give different stack texts.
    if (f.filename() != 0) text += " " + str(f.filename()) + ":" + std::to_string(l.line(0).line());
    return text;
  }
  // Frames innermost first, joined by ";".
  std::string stack(const pb::Sample& s) const {
    std::string text;
    for (uint64_t id : s.location_id()) text += (text.empty() ? "" : ";") + frame(id);
    return text;
  }
  // Returns the first label with this key. A missing label gives "", which differs from each value
  // the tests expect, so its absence is noticed.
  std::string label(const pb::Sample& s, const std::string& key) const {
    for (const auto& l : s.label())
      if (str(l.key()) == key) return str(l.str());
    return "";
  }
  // Adds up by position, so each sample must carry its four values in the order of Values. Growth
  // samples may be negative and are added as they are.
  Values totals() const {
    Values sum{};
    for (const auto& s : p.sample())
      for (int i = 0; i < 4; ++i) sum[static_cast<size_t>(i)] += s.value(i);
    return sum;
  }
};

// Totals of the last snapshot as summary --json gives them.
Values summary_totals(const std::string& file) {
  // The allocation figures are summed from the listed rows, so the list has to be complete: the
  // high --top keeps rows from being cut off. Live figures come from the report's own totals
  // instead and do not depend on it.
  auto result = run_tool({"summary", "--json", "--group-by", "stack", "--top", "1000000", file});
  EXPECT_EQ(result.status, 0) << result.err;
  auto json = parse_json(result.out);
  Values sum{};
  // Only the two allocating types are summed, because the export has no samples for unmatched
  // freers.
  for (const char* section : {"allocator_stacks", "jni_allocator_stacks"})
    for (const auto& s : json[section].items) {
      sum[0] += s["allocations"].integer();
      sum[1] += s["allocated_bytes"].integer();
    }
  for (const char* type : {"allocator", "jni_allocator"}) {
    sum[2] += json["live"][type]["blocks"].integer();
    sum[3] += json["live"][type]["bytes"].integer();
  }
  return sum;
}

// The report up to the END line of its `n`th snapshot (one run).
std::string first_snapshots(const std::string& text, int n) {
  // Each step moves past one "\nEND\n", five characters, so the cut falls right after the newline
  // and the text ends with a complete snapshot. n must not exceed the number of such markers: a
  // failed find would wrap round to a tiny offset. The caller counts them first.
  size_t at = 0;
  for (int k = 0; k < n; ++k) at = text.find("\nEND\n", at) + 5;
  return text.substr(0, at);
}

// Stacks of the java_leak fixture, as Decoded::stack names them.
const std::string leak_12 =
    "os::malloc(unsigned long);Unsafe_AllocateMemory0;jdk.internal.misc.Unsafe.allocateMemory0;"
    "jdk.internal.misc.Unsafe.allocateMemory jdk/internal/misc/Unsafe.java:632;"
    "Demo.leakHere Demo.java:12;Demo.main Demo.java:40";
// Differs from leak_12 only in the line within Demo.leakHere. By whole stack the two are separate
// samples; by their first four frames they are one.
const std::string leak_14 =
    "os::malloc(unsigned long);Unsafe_AllocateMemory0;jdk.internal.misc.Unsafe.allocateMemory0;"
    "jdk.internal.misc.Unsafe.allocateMemory jdk/internal/misc/Unsafe.java:632;"
    "Demo.leakHere Demo.java:14;Demo.main Demo.java:40";
const std::string cache =
    "inflateInit2_;Java_java_util_zip_Inflater_init;java.util.zip.Inflater.init;"
    "java.util.zip.Inflater.<init> java/util/zip/Inflater.java:131;Demo.cache Demo.java:30";
// Half of what this stack allocated has been freed by snapshot 3, so its allocated and live
// figures differ, which shows up any mix-up of the two pairs of columns.
const std::string shrinking = "strdup;0x7fe0bb005678;<interpreter>;Demo.main Demo.java:44";
const std::string jni = "Java_Demo_nativeAlloc;Demo.nativeAlloc;Demo.main Demo.java:41";
// Listed in snapshot 1 but not in snapshot 3, so it appears just in the growth, with negative
// figures.
const std::string gone = "warm_up";
const std::string c_library = "setenv";

// Keys the samples by their text, so comparisons do not depend on the order in which the export
// wrote them.
std::map<std::string, Values> samples_by_stack(const Decoded& d) {
  std::map<std::string, Values> out;
  for (const auto& s : d.p.sample()) {
    EXPECT_EQ(s.value_size(), 4);
    // Checked before the assignment below, which would otherwise overwrite the first sample and
    // hide the duplicate.
    EXPECT_FALSE(out.contains(d.stack(s))) << "two samples of " << d.stack(s);
    out[d.stack(s)] = {s.value(0), s.value(1), s.value(2), s.value(3)};
  }
  return out;
}

TEST_F(ReportPprof, TheProfileIsAGoHeapProfileOfTheSnapshot) {
  pb::Profile profile = export_profile({"--no-source", "java_leak.log"});
  Decoded d(profile);
  // Fatal, because reading entry 0 of an empty table is out of range.
  ASSERT_GT(profile.string_table_size(), 0);
  EXPECT_EQ(profile.string_table(0), "");
  std::vector<std::string> types;
  for (const auto& t : profile.sample_type())
    types.push_back(d.str(t.type()) + "/" + d.str(t.unit()));
  // The order is as important as the names: Values, totals() and the figures expected below all go
  // by position.
  EXPECT_EQ(types, (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                             "inuse_objects/count", "inuse_space/bytes"}));
  EXPECT_EQ(d.str(profile.default_sample_type()), "inuse_space");
  EXPECT_EQ(profile.time_nanos(), 1736154180LL * 1000000000);  // Mon Jan  6 09:03:00 2025 UTC
  EXPECT_EQ(profile.duration_nanos(), 60LL * 1000000000);      // the write period
  ASSERT_GE(profile.comment_size(), 1);
  EXPECT_EQ(
      d.str(profile.comment(0)),
      "quorbel-report pprof: java_leak.log run 1, snapshot 3 of 3 (Mon Jan  6 09:03:00 2025)");

  // One sample per allocating stack the snapshot lists, the unmatched freer left out.
  std::map<std::string, Values> expected = {
      {leak_12, {300, 1229700, 300, 1229700}},
      {leak_14, {150, 451650, 150, 451650}},
      {cache, {64, 4194304, 64, 4194304}},
      {shrinking, {1000, 200000, 500, 100000}},
      {jni, {2, 32768, 2, 32768}},
      {c_library, {1, 512, 1, 512}},
  };
  // Compares whole maps, so an extra sample fails as surely as a missing one. The figures are easy
  // to check by hand: 300 blocks of 4099 bytes are 1229700, and 150 of 3011 are 451650.
  EXPECT_EQ(samples_by_stack(d), expected);
  for (const auto& s : profile.sample()) {
    EXPECT_EQ(d.label(s, "caller_type"), d.stack(s) == jni ? "JNI_ALLOCATOR" : "ALLOCATOR");
    EXPECT_EQ(d.label(s, "category"), d.stack(s) == c_library ? "c_library" : "application");
  }

  // Native frames: at their return addresses, in a mapping of their object at its base,
  // named demangled with the mangled name beside it. Java frames: no address, no mapping.
  bool saw_malloc = false;
  for (const auto& l : profile.location()) {
    std::string frame = d.frame(l.id());
    if (frame == "os::malloc(unsigned long)") {
      saw_malloc = true;
      EXPECT_EQ(l.address(), 0x7f5000123430u);
      const pb::Mapping& m = *d.mappings.at(l.mapping_id());
      EXPECT_EQ(d.str(m.filename()), "/usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so");
      EXPECT_EQ(m.memory_start(), 0x7f5000000000u);
      EXPECT_GT(m.memory_limit(), 0x7f5000456080u);  // past every address seen in it
      EXPECT_TRUE(m.has_functions());
      EXPECT_EQ(d.str(d.functions.at(l.line(0).function_id())->system_name()), "_ZN2os6mallocEm");
    }
    // The prefixes are case-sensitive, which is what separates java.util.zip.Inflater.init from
    // its native counterpart Java_java_util_zip_Inflater_init. The latter is machine code with an
    // address and must not be held to the checks below.
    bool java = frame.starts_with("Demo.") || frame.starts_with("java") ||
                frame.starts_with("jdk.") || frame == "<interpreter>";
    if (java) {
      EXPECT_EQ(l.address(), 0u) << frame;
      EXPECT_EQ(l.mapping_id(), 0u) << frame;
    }
    if (frame == "0x7fe0bb005678") {
      EXPECT_EQ(l.mapping_id(), 0u);  // code of no object
    }
  }
  // Without this, the checks inside the loop would pass unnoticed if no location had that name.
  EXPECT_TRUE(saw_malloc);
  // Each Java method is one function, whatever line its frames are at.
  int leak_here = 0;
  for (const auto& f : profile.function()) leak_here += d.str(f.name()) == "Demo.leakHere";
  EXPECT_EQ(leak_here, 1);
}

// Every sample type adds up to what summary --json says of the same snapshot, or to the
// difference between two snapshots' figures; growth is the plain difference per stack.
TEST_F(ReportPprof, TotalsMatchTheSummaryOfTheSameSnapshots) {
  for (const char* file : {"java_leak.log", "steady.log", "spread.log", "two_runs.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Decoded(export_profile({"--no-source", file})).totals(), summary_totals(file));
  }
  TempDir dir;
  for (const char* file : {"java_leak.log", "steady.log"}) {
    std::string text = read_text(file);
    int count = 0;
    for (size_t at = text.find("\nEND\n"); at != std::string::npos;
         at = text.find("\nEND\n", at + 1))
      ++count;
    // One entry more than there are snapshots, so that at[n] belongs to snapshot n; at[0] is not
    // read.
    std::vector<Values> at(static_cast<size_t>(count) + 1);
    for (int n = 1; n <= count; ++n) {
      std::string cut = dir.file("cut" + std::to_string(n) + ".log");
      // Cutting the report after snapshot n makes it the last one, so summary gives the reference
      // figures without any snapshot option, independently of the selection being tested.
      write_text(cut, first_snapshots(text, n));
      at[static_cast<size_t>(n)] = summary_totals(cut);
    }
    for (int a = 1; a <= count; ++a) {
      SCOPED_TRACE(std::string(file) + " snapshot " + std::to_string(a));
      EXPECT_EQ(Decoded(export_profile({"--snapshot", std::to_string(a), file})).totals(),
                at[static_cast<size_t>(a)]);
      // The same snapshot counted from the end: with 3 snapshots, a = 1 becomes -3 and a = 3
      // becomes -1.
      EXPECT_EQ(
          Decoded(export_profile({"--snapshot", std::to_string(a - count - 1), file})).totals(),
          at[static_cast<size_t>(a)]);
      for (int b = a + 1; b <= count; ++b) {
        // Signed on purpose. Live figures fall when memory is freed, and even the allocated ones
        // fall when a stack drops out of the later snapshot.
        Values difference;
        for (size_t i = 0; i < 4; ++i)
          difference[i] = at[static_cast<size_t>(b)][i] - at[static_cast<size_t>(a)][i];
        // --from counts from the start and --to from the end, so one call covers both forms
        // together.
        auto growth = export_profile(
            {"--from", std::to_string(a), "--to", std::to_string(b - count - 1), file});
        EXPECT_EQ(Decoded(growth).totals(), difference) << "to " << b;
      }
    }
  }

  pb::Profile growth = export_profile({"--from", "1", "--to", "3", "--no-source", "java_leak.log"});
  Decoded d(growth);
  // The constant cache is left out; the JNI stack is new; warm_up is no longer listed.
  std::map<std::string, Values> expected = {
      {leak_12, {200, 819800, 200, 819800}}, {leak_14, {100, 301100, 100, 301100}},
      {shrinking, {0, 0, -500, -100000}},    {jni, {2, 32768, 2, 32768}},
      {gone, {-1, -1000, -1, -1000}},
  };
  // leak_12 went from 100 to 300 blocks, and 200 times 4099 is 819800. The shrinking stack
  // allocated nothing more but freed 500 blocks of 200 bytes, so only its live columns change.
  // setenv is missing for the same reason as the cache.
  EXPECT_EQ(samples_by_stack(d), expected);
  // A growth is dated by its later snapshot.
  EXPECT_EQ(growth.time_nanos(), 1736154180LL * 1000000000);
  EXPECT_EQ(growth.duration_nanos(), 120LL * 1000000000);  // from snapshot 1 to 3
  EXPECT_EQ(d.str(growth.comment(0)),
            "quorbel-report pprof: java_leak.log run 1, growth from snapshot 1 of 3 (Mon Jan  6 "
            "09:01:00 2025) to snapshot 3 of 3 (Mon Jan  6 09:03:00 2025)");
}

TEST_F(ReportPprof, GroupsMakeOneSampleWithTheFramesTheyShare) {
  // The two leaking call sites of Demo.leakHere share their innermost four frames.
  pb::Profile profile = export_profile({"--group-by", "frames:4", "--no-source", "java_leak.log"});
  Decoded d(profile);
  std::map<std::string, Values> samples = samples_by_stack(d);
  // Cutting before ";Demo.leakHere" leaves exactly the four innermost frames.
  std::string shared = leak_12.substr(0, leak_12.find(";Demo.leakHere"));
  ASSERT_TRUE(samples.contains(shared));
  // The sums of the two call sites: 300 + 150 blocks and 1229700 + 451650 bytes.
  EXPECT_EQ(samples[shared], (Values{450, 1681350, 450, 1681350}));
  // Six samples by stack become five, as only the two leaking ones merge; the totals below must
  // not change.
  EXPECT_EQ(samples.size(), 5u);
  EXPECT_EQ(d.totals(), summary_totals("java_leak.log"));
}

TEST_F(ReportPprof, DroppedEventsAreSaidInTheProfileAndOnStandardError) {
  TempDir dir;
  auto result = run_tool({"pprof", "-o", dir.file("p.pb.gz"), "two_runs.log"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string warning = "dropped events: 7 DISCARDED_EVENTS in 1 of 3 snapshots (snapshot 2)";
  EXPECT_NE(result.err.find("warning: " + warning), std::string::npos) << result.err;
  pb::Profile profile = decode(read_text(dir.file("p.pb.gz")));
  Decoded d(profile);
  // The first comment describes the snapshot and the second holds the warning; reading index 1
  // needs both.
  ASSERT_EQ(profile.comment_size(), 2);
  EXPECT_TRUE(d.str(profile.comment(1)).starts_with(warning));
  // A growth after the drops has none to say.
  auto after =
      run_tool({"pprof", "-o", dir.file("q.pb.gz"), "--from", "2", "--to", "3", "two_runs.log"});
  // The 7 events are counted by snapshot 2, so they belong to the period that ends there, which a
  // growth starting at snapshot 2 does not include.
  EXPECT_EQ(after.err.find("warning"), std::string::npos) << after.err;
  EXPECT_EQ(decode(read_text(dir.file("q.pb.gz"))).comment_size(), 1);
}

// A frame of this program, which has debug information: its function gets its name and its
// file and line from libdw.
TEST_F(ReportPprof, NativeFramesGetTheirSourceLine) {
  Dl_info info;
  // dladdr returns 0 when it finds no object. Its dli_fbase is the load address, which serves
  // below as the base in the frame line and as the expected start of the mapping.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&pprof_marker_function), &info), 0);
  uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // A point inside the body rather than its entry, as a return address would be.
  uintptr_t address = reinterpret_cast<uintptr_t>(&pprof_marker_function) + 8;
  // The link is resolved first, because /proc/self would mean the tool's own process when the tool
  // opens the path.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::time_t now = std::time(nullptr);
  char when[64], frame[4200];
  std::tm parts;
  gmtime_r(&now, &parts);
  std::strftime(when, sizeof when, "%c", &parts);
  // The log gives the symbol as *Unknown* and the plain address as its offset, so a correct name
  // in the profile can only come from looking into the executable.
  std::snprintf(frame, sizeof frame, "STACK_0:%s(%#lx):*Unknown*+%#lx (%#lx)\n", self.c_str(),
                static_cast<unsigned long>(base), static_cast<unsigned long>(address),
                static_cast<unsigned long>(address));
  TempDir dir;
  write_text(dir.file("self.log"),
             std::string("Started log at ") + when +
                 ", write period = 60 seconds, stack depth = 1\nTIMESTAMP:" + when +
                 "\nMAX_PENDING:0\nDISCARDED_EVENTS:0\n" + frame +
                 "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:64\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\n"
                 "NUMBER_OF_FREES:0\nEND\n");
  pb::Profile profile = export_profile({dir.file("self.log")});
  // One frame in the log must give one location; both size checks are fatal because index 0 is
  // read next.
  ASSERT_EQ(profile.location_size(), 1);
  const pb::Location& l = profile.location(0);
  ASSERT_EQ(l.line_size(), 1);
  Decoded d(profile);
  const pb::Function& f = *d.functions.at(l.line(0).function_id());
  EXPECT_EQ(d.str(f.name()), "pprof_marker_function(int)");
  // Only the last path component is compared, since the directory recorded in debug information
  // depends on how the build was invoked.
  EXPECT_EQ(std::filesystem::path(d.str(f.filename())).filename(), "report_pprof_rtest.cpp");
  std::string source = read_text(__FILE__);
  // The same text also occurs in this very call, but find returns the first match, which is the
  // definition above. The newlines before it, plus one, give its line number, so edits higher up
  // in the source need no change here.
  size_t at = source.find("int pprof_marker_function(int x) {");
  int defined = 1 + static_cast<int>(
                        std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
  // Within the function; a sanitizer's instrumentation may put the address on its first line.
  EXPECT_GE(l.line(0).line(), defined);
  EXPECT_LT(l.line(0).line(), defined + 4);
  const pb::Mapping& m = *d.mappings.at(l.mapping_id());
  EXPECT_TRUE(m.has_functions() && m.has_filenames() && m.has_line_numbers());
  EXPECT_EQ(d.str(m.filename()), self);
  EXPECT_EQ(m.memory_start(), base);
}

TEST_F(ReportPprof, OutputFileAndCommandLine) {
  TempDir dir;
  std::string report = dir.file("app.4711.log");
  // A copy is used because, without -o, the output is written beside the report: app.4711.log
  // gives app.4711.pb.gz, with only the last extension replaced.
  write_text(report, read_text("java_leak.log"));
  auto written = run_tool({"pprof", report});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "wrote " + dir.file("app.4711.pb.gz") + ": 6 samples, " + report +
                             " run 1, snapshot 3 of 3 (Mon Jan  6 09:03:00 2025)\n");
  EXPECT_EQ(decode(read_text(dir.file("app.4711.pb.gz"))).sample_size(), 6);

  auto json = run_tool({"pprof", "--json", "--from", "1", report});
  ASSERT_EQ(json.status, 0) << json.err;
  auto parsed = parse_json(json.out);
  EXPECT_EQ(parsed["output"].text, dir.file("app.4711.pb.gz"));
  EXPECT_EQ(parsed["from_snapshot"].integer(), 1);
  EXPECT_EQ(parsed["snapshot"].integer(), 3);
  // The six samples of snapshot 3 lose those two and gain warm_up, which is only in snapshot 1: 6
  // - 2 + 1 = 5.
  EXPECT_EQ(parsed["samples"].integer(), 5);  // the constant cache and setenv did not change
  EXPECT_EQ(parsed["dropped_events"].integer(), 0);

  auto to_stdout = run_tool({"pprof", "-o", "-", "java_leak.log"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Standard output is decoded as it stands, so any message mixed into it would break the gzip
  // stream.
  EXPECT_EQ(decode(to_stdout.out).sample_size(), 6);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"pprof", "--snapshot", "1", "--from", "1", "java_leak.log"},
       "quorbel-report: pprof takes --snapshot N or --from/--to, not both\n"},
      {{"pprof", "--snapshot", "4", "java_leak.log"},
       "quorbel-report: run 1 has 3 complete snapshots: there is no snapshot 4\n"},
      {{"pprof", "--type", "UNMATCHED_FREER", "-o", dir.file("x"), "java_leak.log"},
       "quorbel-report: pprof exports ALLOCATOR and JNI_ALLOCATOR stacks, not UNMATCHED_FREER\n"},
      {{"pprof", "-"},
       "quorbel-report: pprof of standard input needs -o FILE (- for standard output)\n"},
      {{"pprof", "--group-by", "application", "java_leak.log"},
       "quorbel-report: pprof --group-by is \"stack\", \"function\" or \"frames:N\"\n"},
      {{"pprof", "--top", "3", "java_leak.log"},
       "quorbel-report: --top is not an option of pprof (see quorbel-report pprof --help)\n"},
      {{"pprof", "-o", dir.file("no/such/dir/p.pb.gz"), "java_leak.log"},
       "quorbel-report: " + dir.file("no/such/dir/p.pb.gz") + ": cannot be written\n"},
  };
  for (const Case& c : refused) {
    auto result = run_tool(c.args);
    EXPECT_EQ(result.status, quorbel::report::exit_usage) << c.err;
    // The whole of standard error is compared, so a refusal must print its one message and nothing
    // else.
    EXPECT_EQ(result.err, c.err);
  }

  // The help lists exactly the options pprof takes.
  auto help = run_tool({"pprof", "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quorbel-report pprof "));
  const std::vector<std::vector<std::string>> options = {
      {"--group-by", "stack"}, {"--top", "1"},  {"--min-bytes", "1K"}, {"--weight", "live"},
      {"--snapshot", "1"},     {"--from", "1"}, {"--to", "-1"},        {"--run", "1"}};
  for (const auto& option : options) {
    auto result =
        run_tool({"pprof", option[0], option[1], "-o", dir.file("o.pb.gz"), "java_leak.log"});
    // Only this wording counts as a refusal. An option that pprof takes but rejects for another
    // reason, such as its value or a missing companion, still counts as known.
    bool refused_here = result.err.find(" is not an option of ") != std::string::npos;
    // The character after the name is part of the search, so that "--top" in the help is not taken
    // for "--to".
    bool listed = help.out.find(option[0] + " ") != std::string::npos ||
                  help.out.find(option[0] + ",") != std::string::npos;
    EXPECT_EQ(listed, !refused_here) << option[0] << ": " << result.err;
  }
}

// `go tool pprof`, where Go is installed (scripts/setup --tests installs it).
std::string go_tool() {
  // Walks PATH in order and returns the first executable go, or "" when there is none, which the
  // caller turns into a skipped test. Empty entries are passed over.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/go").c_str(), X_OK) == 0) return dir + "/go";
  return "";
}

std::string run_pprof(const std::string& go, const std::string& args) {
  // The line goes through a shell unquoted, so the paths in args must not contain blanks or shell
  // characters. Standard error is merged in so that a failure shows the tool's own message.
  std::string command = go + " tool pprof " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  // If popen failed, the loop ends at once and "" is returned, which the callers' checks for rows
  // then report.
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  }
  return out;
}

// The rows of `pprof -top`: name -> {flat, cum}, with values in bytes (-unit=B), in order.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> top_rows(
    const std::string& text) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;
  std::istringstream lines(text);
  bool table = false;
  for (std::string line; std::getline(lines, line);) {
    // The column header starts the table; everything before it, including merged standard error,
    // is skipped.
    if (line.find("flat%") != std::string::npos) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream fields(line);
    std::string flat, flat_share, sum_share, cum, cum_share, name;
    fields >> flat >> flat_share >> sum_share >> cum >> cum_share;
    // The name is the rest of the line, not one more field, because it can contain blanks, as
    // "os::malloc(unsigned long)" does.
    std::getline(fields >> std::ws, name);
    rows.push_back({name, {flat, cum}});
  }
  return rows;
}

TEST_F(ReportPprof, GoToolPprofShowsTheLeakingJavaMethod) {
  std::string go = go_tool();
  if (go.empty()) GTEST_SKIP() << "go is not installed (scripts/setup --tests installs golang-go)";
  TempDir dir;
  std::string last = dir.file("last.pb.gz"), growth = dir.file("growth.pb.gz");
  ASSERT_EQ(run_tool({"pprof", "-o", last, "--no-source", "java_leak.log"}).status, 0);
  ASSERT_EQ(run_tool({"pprof", "-o", growth, "--from", "1", "--no-source", "java_leak.log"}).status,
            0);
  ::setenv("PPROF_TMPDIR", dir.path().c_str(), 1);

  // What the report holds for Demo.leakHere over its two call sites, 1229700 + 451650 bytes.
  auto rows = top_rows(run_pprof(go, "-top -unit=B -sample_index=inuse_space " + last));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].first, "inflateInit2_");  // the largest holder, not growing
  std::map<std::string, std::pair<std::string, std::string>> by_name(rows.begin(), rows.end());
  // The method is not the innermost frame of any stack, so its own share is 0 and the bytes appear
  // only in the cumulative column. The next check finds the same 1681350 bytes as the flat value
  // of os::malloc, the innermost frame of both leaking stacks.
  EXPECT_EQ(by_name["Demo.leakHere"], std::make_pair(std::string("0"), std::string("1681350B")));
  EXPECT_EQ(by_name["os::malloc(unsigned long)"].first, "1681350B");

  // Over the growth, the leaking stack's function comes first.
  auto growing = top_rows(run_pprof(go, "-top -unit=B -sample_index=inuse_space " + growth));
  ASSERT_FALSE(growing.empty());
  // 819800 + 301100 bytes of growth from the two call sites. Flat and cumulative agree because
  // os::malloc is the innermost frame wherever it occurs.
  EXPECT_EQ(growing[0],
            std::make_pair(std::string("os::malloc(unsigned long)"),
                           std::make_pair(std::string("1120900B"), std::string("1120900B"))));
  auto objects = top_rows(run_pprof(go, "-top -sample_index=alloc_objects " + growth));
  ASSERT_FALSE(objects.empty());
  // 300 new blocks, against 2 for the JNI stack.
  EXPECT_EQ(objects[0].first, "os::malloc(unsigned long)");

  // -traces at line granularity: Java frames with their file and line.
  std::string traces = run_pprof(go, "-traces -lines " + last);
  for (const char* line :
       {"Demo.leakHere Demo.java:12", "Demo.leakHere Demo.java:14",
        "jdk.internal.misc.Unsafe.allocateMemory jdk/internal/misc/Unsafe.java:632",
        "java.util.zip.Inflater.<init> java/util/zip/Inflater.java:131",
        "caller_type:  JNI_ALLOCATOR"})
    EXPECT_NE(traces.find(line), std::string::npos) << line << "\n" << traces;
}

// Packs three bytes into 24 bits and writes them as four digits of 6 bits each. A short last group
// is filled with zero bits and padded with "=": the single byte "M" (0x4D) gives "TQ==".
std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended over the
    // rest of the chunk.
    uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      chunk |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    // The shift binds tighter than the mask, so this is (chunk >> 18) & 63.
    out += digits[chunk >> 18 & 63];
    out += digits[chunk >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[chunk >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[chunk & 63] : '=';
  }
  return out;
}

// speedscope's own page, loaded from disk as its command-line tool loads it (the profile in
// a script beside it), in its sandwich view: it reads the gzip-compressed export, takes
// inuse_space (strdup holds 97.66 KB live of the 195.31 KB it allocated), and lists the
// Java method with what its stacks hold.
TEST_F(ReportPprof, SpeedscopeOpensTheExport) {
  std::string page = std::string(QUORBEL_SPEEDSCOPE) + "/index.html";
  if (!std::filesystem::exists(page))
    GTEST_SKIP() << "speedscope is not installed (scripts/setup --tests installs it from npm)";
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  std::string profile = dir.file("java_leak.pb.gz"), script = dir.file("load.js");
  ASSERT_EQ(run_tool({"pprof", "-o", profile, "--no-source", "java_leak.log"}).status, 0);
  // Base64 uses neither quotes nor backslashes, so the data can stand in a JavaScript string as it
  // is.
  write_text(script, "speedscope.loadFileFromBase64(\"java_leak.pb.gz\", \"" +
                         base64(read_text(profile)) + "\")");
  std::string command = "timeout 120 chromium --headless --disable-gpu ";
  // Chromium refuses to start as root with its sandbox on, as happens in many containers.
  if (::geteuid() == 0) command += "--no-sandbox ";
  // The virtual time budget lets the page's timers run before the DOM is dumped. The URL is in
  // single quotes because its "&" would otherwise end the shell command.
  command +=
      "--disable-background-networking --disable-component-update --disable-sync "
      "--no-first-run --virtual-time-budget=10000 --user-data-dir=" +
      dir.file("chromium") + " --dump-dom 'file://" + page + "#localProfilePath=" + script +
      "&view=sandwich' 2>/dev/null";
  std::string dom;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
    ::pclose(pipe);
  }
  // The page's text, tags taken out and blanks made one.
  std::string text;
  // Both angle brackets become blanks, but the one for "<" is dropped with the tag, so
  // "<td>strdup</td>" leaves " strdup ". Runs of blanks then shrink to one, which lets a table row
  // be matched as a single string.
  bool in_tag = false;
  for (char c : dom) {
    if (c == '<' || c == '>') {
      in_tag = c == '<';
      c = ' ';
    }
    if (in_tag) continue;
    if (std::isspace(static_cast<unsigned char>(c)) && (text.empty() || text.back() == ' '))
      continue;
    text += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  // Looks in the raw page, since the tags are needed here.
  EXPECT_NE(dom.find("<title>java_leak.pb.gz - speedscope</title>"), std::string::npos) << dom;
  // Each row has the total first and the function's own share second. Demo.main holds the two
  // leaks, strdup and the JNI stack: 1681350 + 100000 + 32768 = 1814118 bytes, 1.73 MB. Entities
  // are not decoded when the tags are removed, hence "&lt;".
  for (const char* row :
       {"4.00 MB (70%) 4.00 MB (70%) inflateInit2_", "97.66 KB (1.7%) 97.66 KB (1.7%) strdup",
        "1.60 MB (28%) 0 B (&lt;0.01%) Demo.leakHere", "1.73 MB (30%) 0 B (&lt;0.01%) Demo.main"})
    EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
}

}  // namespace
