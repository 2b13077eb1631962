// The model's figures per stack: live bytes now and at the first snapshot, growth, the
// least-squares slope and its fit, the share of periods with growth; stacks that come and
// go; run selection; that a dropped snapshot leaves nothing behind; and groups of stacks,
// whose figures follow the sum of their members.
#include <gtest/gtest.h>

#include "model.h"
#include "report_test_util.h"

using namespace quorbel::report;

namespace {

// The stack whose innermost frame has `symbol` ("" for the stack without frames).
const StackStats& by_symbol(const Model& model, const std::vector<StackStats>& all,
                            const std::string& symbol) {
  for (const StackStats& s : all) {
    auto frames = model.frames(s.id);
    std::string first = frames.empty() ? "" : model.symbol_name(frames[0].symbol);
    if (first == symbol) return s;
  }
  throw std::runtime_error("no stack " + symbol);
}

TEST(ReportModel, FiguresOfTheFixtureRun) {
  Model model;
  read_report_file(report_test::fixture_dir() + "/two_runs.log", model);
  ASSERT_EQ(model.runs().size(), 2u);
  const RunInfo& run = *model.selected();
  EXPECT_EQ(run.number, 2u);
  ASSERT_EQ(run.snapshots.size(), 3u);  // the fourth is cut off
  EXPECT_EQ(run.snapshots[2].minutes, 2.0);
  auto all = model.stack_stats();
  EXPECT_EQ(all.size(), 8u);

  // Grows by 4 KiB every minute and was never freed: a leak with a perfect line.
  const StackStats& leak = by_symbol(model, all, "_ZN5codec6Stream4readEPvm");
  EXPECT_EQ(leak.value, 12288);
  EXPECT_EQ(leak.growth, 8192);
  EXPECT_DOUBLE_EQ(leak.growth_per_minute, 4096);
  EXPECT_DOUBLE_EQ(leak.slope_per_minute, 4096);
  EXPECT_DOUBLE_EQ(leak.fit, 1);
  EXPECT_DOUBLE_EQ(leak.grew_fraction, 1);
  EXPECT_DOUBLE_EQ(leak.steady_growth, 4096);

  // A full cache: allocates and frees as much, stays at 1 MiB.
  const StackStats& cache = by_symbol(model, all, "codec_cache_fill");
  EXPECT_EQ(cache.value, 1048576);
  EXPECT_EQ(live_count(cache.now), 256);
  EXPECT_EQ(cache.slope_per_minute, 0);
  EXPECT_EQ(cache.steady_growth, 0);

  // First listed in snapshot 2 (values 0, 512, 512): slope 256, r squared 3/4, one rise.
  const StackStats& late = by_symbol(model, all, "");
  EXPECT_EQ(late.first_value, 0);
  EXPECT_EQ(late.growth, 512);
  EXPECT_DOUBLE_EQ(late.slope_per_minute, 256);
  EXPECT_NEAR(late.fit, 0.75, 1e-12);
  EXPECT_DOUBLE_EQ(late.grew_fraction, 0.5);
  EXPECT_NEAR(late.steady_growth, 96, 1e-9);

  const StackStats& jni = by_symbol(model, all, "Java_io_Native_read");
  EXPECT_EQ(jni.type, CallerType::jni_allocator);
  EXPECT_EQ(jni.value, 2048);
  const StackStats& freer = by_symbol(model, all, "*Unknown*");
  EXPECT_EQ(freer.type, CallerType::unmatched_freer);
  EXPECT_EQ(freer.value, 4);
  EXPECT_EQ(freer.growth, 1);

  // Run totals per snapshot, by type.
  EXPECT_EQ(stack_value(CallerType::allocator, run.snapshots[2].totals[0]), 12288 + 1048576 + 512);
  EXPECT_EQ(run.snapshots[1].discarded_events, 7u);
}

TEST(ReportModel, StacksThatComeAndGoAndRepeat) {
  auto block = [](const char* address, int bytes) {
    return std::string("STACK_0:/a.so(0x1000):f+0x1 (") + address +
           ")\nTYPE:ALLOCATOR\nTOTAL_ALLOCATED:" + std::to_string(bytes) +
           "\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
  };
  auto snapshot = [](int minute, const std::string& blocks) {
    return "TIMESTAMP:Mon Jan  6 09:0" + std::to_string(minute) +
           ":00 2025\nMAX_PENDING:0\nDISCARDED_EVENTS:0\n" + blocks + "END\n";
  };
  std::string text =
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 1\n" +
      snapshot(1, block("0x1001", 100) + block("0x1002", 50)) +
      snapshot(2, block("0x1002", 50) + block("0x1002", 25)) +  // listed twice: added up
      snapshot(3, block("0x1001", 100));
  Model model;
  read_report_text("mixed.log", text, model);
  auto all = model.stack_stats();
  ASSERT_EQ(all.size(), 2u);
  const StackStats& back = all[0].first_value == 100 ? all[0] : all[1];
  const StackStats& gone = all[0].first_value == 100 ? all[1] : all[0];
  // Listed, missing, listed again: 100, 0, 100 - one rise, no overall growth.
  EXPECT_EQ(back.value, 100);
  EXPECT_EQ(back.growth, 0);
  EXPECT_DOUBLE_EQ(back.grew_fraction, 0.5);
  EXPECT_DOUBLE_EQ(back.slope_per_minute, 0);
  // 50, 75, then missing from the last snapshot: it holds nothing now.
  EXPECT_EQ(gone.value, 0);
  EXPECT_EQ(gone.growth, -50);
  EXPECT_DOUBLE_EQ(gone.slope_per_minute, -25);
  EXPECT_EQ(model.selected()->snapshots[1].totals[0].allocated, 75u);
}

TEST(ReportModel, RunSelectionAndDroppedSnapshots) {
  std::string file = report_test::fixture_dir() + "/two_runs.log";
  ModelOptions first;
  first.run = 1;
  Model one(first);
  read_report_file(file, one);
  ASSERT_EQ(one.stack_stats().size(), 1u);
  EXPECT_EQ(one.stack_stats()[0].value, 2000);
  EXPECT_EQ(one.selected()->snapshots.size(), 2u);

  ModelOptions third;
  third.run = 3;
  Model none_such(third);
  read_report_file(file, none_such);
  EXPECT_EQ(none_such.selected(), nullptr);

  // A stack first met in the snapshot that was cut off is not reported.
  std::string text = report_test::read_text(file);
  text = text.substr(0, text.rfind("TYPE:ALLOCATOR")) +
         "STACK_2:/x.so(0x1):new_stack+0x1 (0x2)\nTYPE:ALLOCATOR\nTOTAL_ALLOCATED:1\n"
         "NUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\nSTACK_0:/x.so(0x1):f+0x1";
  Model cut;
  read_report_text("cut.log", text, cut);
  EXPECT_EQ(cut.stack_stats().size(), 8u);
  EXPECT_GT(cut.stack_count(), 8u);
}

}  // namespace

namespace {

// A block of one ALLOCATOR (or other allocating) stack, frames "object:symbol+offset".
std::string block(const std::vector<std::string>& frames, uint64_t live,
                  const char* type = "ALLOCATOR") {
  std::string text;
  for (size_t i = 0; i < frames.size(); ++i) {
    size_t colon = frames[i].find(':'), plus = frames[i].find('+');
    std::string object = frames[i].substr(0, colon);
    std::string symbol = frames[i].substr(colon + 1, plus - colon - 1);
    uint64_t offset = std::stoull(frames[i].substr(plus + 1), nullptr, 16);
    uint64_t base = 0x7f0000000000ULL + (object.size() << 24);
    char line[256];
    std::snprintf(line, sizeof line, "STACK_%zu:%s(%#llx):%s+%#llx (%#llx)\n", i, object.c_str(),
                  static_cast<unsigned long long>(base), symbol.c_str(),
                  static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(base + 0x1000 + offset));
    text += line;
  }
  return text + "TYPE:" + type + "\nTOTAL_ALLOCATED:" + std::to_string(live) +
         "\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
}

std::string snapshot(int minute, int dropped, const std::string& blocks) {
  return "TIMESTAMP:Mon Jan  6 09:0" + std::to_string(minute) +
         ":00 2025\nMAX_PENDING:1\nDISCARDED_EVENTS:" + std::to_string(dropped) + "\n" + blocks +
         "END\n";
}

}  // namespace

// Two call sites of one function from one caller (a, b), the same frames through JNI (j),
// and the function from another caller (c). b is listed from the second snapshot on.
// Period 1 dropped events.
TEST(ReportModel, GroupsFollowTheSumOfTheirMembers) {
  const std::vector<std::string> a = {"/lib/libz.so:inflateInit2_+0x10", "/app:caller+0x4"};
  const std::vector<std::string> b = {"/lib/libz.so:inflateInit2_+0x80", "/app:caller+0x9"};
  const std::vector<std::string> c = {"/lib/libz.so:inflateInit2_+0x10", "/app:other+0x40"};
  std::string text =
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, "
      "stack depth = 2\n" +
      snapshot(1, 0, block(a, 100) + block(c, 7) + block(a, 5, "JNI_ALLOCATOR")) +
      snapshot(2, 5, block(a, 300) + block(b, 50) + block(c, 7)) +
      snapshot(3, 0, block(a, 300) + block(b, 250) + block(c, 7));
  struct Case {
    const char* grouping;
    size_t groups;
    int64_t largest;          // live bytes of the group of a, now
    uint32_t largest_stacks;  // its members
  };
  const Case cases[] = {
      {"stack", 4, 300, 1},
      {"function", 3, 550, 2},  // a and b by function; j and c apart
      {"frames:1", 2, 557, 3},  // a, b and c by their innermost frame; j apart
      {"frames:2", 3, 550, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.grouping);
    ModelOptions options;
    options.grouping = *parse_grouping(k.grouping);
    EXPECT_EQ(grouping_name(options.grouping), k.grouping);
    options.series = {0};        // a, the first stack read
    options.group_series = {0};  // its group, the first group
    Model model(options);
    read_report_text("groups.log", text, model);
    auto groups = model.group_stats();
    ASSERT_EQ(groups.size(), k.groups);
    std::sort(groups.begin(), groups.end(),
              [](const auto& x, const auto& y) { return x.value > y.value; });
    const StackStats& top = groups[0];
    EXPECT_EQ(top.value, k.largest);
    EXPECT_EQ(top.stacks, k.largest_stacks);
    EXPECT_EQ(top.type, CallerType::allocator);
    auto members = model.group_members()[top.id];
    EXPECT_EQ(members.size(), k.largest_stacks);
    for (uint32_t id : members) EXPECT_EQ(model.group_of(id), top.id);
    // a grew in period 1 only, b in period 2 only: their group grew in both, one of them
    // with dropped events.
    EXPECT_EQ(top.grew, k.largest_stacks > 1 ? 2u : 1u);
    EXPECT_EQ(top.grew_with_drops, 1u);
    EXPECT_EQ(top.growth_with_drops, k.largest_stacks > 1 ? 250 : 200);
    auto values = model.group_series(model.group_of(0));
    int64_t others = k.largest - 300;  // what a's group holds beside a, now
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], 100 + (k.largest_stacks == 3 ? 7 : 0));
    EXPECT_EQ(values[2], 300 + others);
  }
  EXPECT_FALSE(parse_grouping("frames:0"));
  EXPECT_FALSE(parse_grouping("frames:"));
  EXPECT_FALSE(parse_grouping("functions"));
}

namespace {

struct path_case {
  const char* name;
  std::vector<std::string> frames;  // innermost first; "J:" marks a Java frame, "L:" a label
  size_t application, api, library, entry, native;
};

constexpr size_t npos = std::string_view::npos;

// Where a stack meets the application: the innermost frame outside the JDK, unless it is
// a library's, whose caller of another code base (past the library's and the JDK's frames)
// is; the path's other frames follow from it.
const path_case kPaths[] = {
    {"application into the JDK",
     {"inflate", "J:java.util.zip.Inflater.inflateBytesBytes(Native Method)",
      "J:Archiver.keep(Archiver.java:11)", "J:Archiver.main(Archiver.java:30)",
      "J:Archiver$Task.run(Archiver.java:50)"},
     2,
     1,
     npos,
     npos,
     0},
    {"a library through the JDK, called by the application",
     {"malloc", "J:java.nio.ByteBuffer.allocateDirect(ByteBuffer.java:332)",
      "J:io.netty.buffer.PoolArena.allocate(PoolArena.java:147)",
      "J:java.lang.ThreadLocal.get(ThreadLocal.java:160)",
      "J:io.netty.util.Recycler.get(Recycler.java:165)", "J:app.Server.hold(Server.java:40)"},
     5,
     4,
     2,
     1,
     0},
    // Entered through a method it inherits from the JDK: the entry is the library's.
    {"a library entered through the JDK",
     {"ZSTD_compressStream2",
      "J:com.github.luben.zstd.ZstdOutputStreamNoFinalizer.compress(Native Method)",
      "J:com.github.luben.zstd.ZstdOutputStream.write(ZstdOutputStream.java:100)",
      "J:java.io.FilterOutputStream.write(FilterOutputStream.java:108)",
      "J:Cache.remember(Cache.java:11)"},
     4,
     2,
     1,
     npos,
     0},
    {"a library's own native method, its classes nested",
     {"ZSTD_createCCtx", "J:com.github.luben.zstd.Zstd$Stream.create(Native Method)",
      "J:com.github.luben.zstd.ZstdOutputStream.<init>(ZstdOutputStream.java:50)",
      "J:Cache.remember(Cache.java:10)"},
     3,
     2,
     1,
     npos,
     0},
    // A class without a package is its own code base: its nested classes are its own,
    // another class with its name for a prefix is not.
    {"classes without a package",
     {"malloc", "J:jdk.internal.misc.Unsafe.allocateMemory0(Native Method)",
      "J:Cache$Entry.fill(Cache.java:5)", "J:Cache.remember(Cache.java:10)",
      "J:CacheUser.run(CacheUser.java:7)"},
     4,
     3,
     2,
     1,
     0},
    {"a label before another code base",
     {"malloc", "J:java.nio.ByteBuffer.allocateDirect(ByteBuffer.java:332)",
      "J:io.netty.buffer.PoolArena.allocate(PoolArena.java:147)", "L:<stub:call_stub>",
      "J:app.Server.hold(Server.java:40)"},
     2,
     1,
     npos,
     npos,
     0},
    {"no application frame",
     {"malloc", "J:java.lang.Thread.start0(Native Method)",
      "J:java.lang.Thread.start(Thread.java:5)"},
     npos,
     npos,
     npos,
     npos,
     npos},
};

}  // namespace

TEST(ReportModel, WhereAStackMeetsTheApplication) {
  for (const path_case& c : kPaths) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    std::vector<NamedFrame> frames;
    names.reserve(c.frames.size());
    for (const std::string& f : c.frames) {
      const bool java = f.starts_with("J:") || f.starts_with("L:");
      names.push_back(java ? f.substr(2) : f);
      frames.push_back({java ? java_object : std::string_view("/lib/libz.so.1"), names.back()});
    }
    ApplicationPath path = application_path(frames);
    EXPECT_EQ(path.application, c.application);
    EXPECT_EQ(path.api, c.api);
    EXPECT_EQ(path.library, c.library);
    EXPECT_EQ(path.entry, c.entry);
    EXPECT_EQ(path.native, c.native);
  }
  // Past a library's caller's sixteen frames of its own, no caller is looked for.
  std::vector<std::string> names = {"malloc", "jdk.internal.misc.Unsafe.allocateMemory0(X)"};
  for (int i = 0; i < 17; ++i) names.push_back("io.netty.A.m" + std::to_string(i) + "(A.java:1)");
  names.push_back("app.Server.hold(Server.java:40)");
  std::vector<NamedFrame> frames;
  for (size_t i = 0; i < names.size(); ++i)
    frames.push_back({i == 0 ? std::string_view("/lib/libc.so.6") : java_object, names[i]});
  EXPECT_EQ(application_path(frames).application, 2u);
  frames.erase(frames.begin() + 3);
  EXPECT_EQ(application_path(frames).application, frames.size() - 1);
}
