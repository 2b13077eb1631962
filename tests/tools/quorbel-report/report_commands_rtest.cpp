// Each command's whole output for the fixture runs, against golden files, and the JSON
// outputs parsed back. The fixture holds two runs, every caller type, unresolved frames, a
// stack without frames and a cut-off last snapshot; later.log is another process of the
// same binaries, loaded at other addresses. spread.log holds one leak reached from two call
// sites and two JIT tiers of its caller; drops.log dropped events in snapshot 4; steady.log
// is a program that does not leak; started.log has no snapshot yet. jvm.log is a JVM's
// run: one Inflater leak of Archiver.keep through three native functions and two callers,
// beside threads that churn Inflaters and end them, the JVM's own stacks (some of frames
// the report could not name), the agent's own blocks, the C library's and the loader's.
// attached.log is a run that began with an attach to a running process.
#include <gtest/gtest.h>

#include <map>

#include "report_test_util.h"

using report_test::expect_golden;
using report_test::parse_json;
using report_test::run_tool;

namespace {

// Runs command lines through run_tool and checks the exit status, the output and the error text
// that come back. Text output is compared with golden files, usage errors with exact strings, and
// JSON is parsed back so that single figures can be looked up by key. The fixture's base class
// lets the tests name the logs by bare file name, and the tests pass nothing to one another. Many
// figures recur between commands and are sums of the same few stacks, so a changed fixture log
// affects the golden files as well as the numbers written out below.
class ReportCommands : public report_test::InFixtureDir {};

TEST_F(ReportCommands, TextOutputsMatchGoldenFiles) {
  struct Case {
    const char* golden;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"summary", {"two_runs.log"}},
      {"summary_run1", {"summary", "--run", "1", "two_runs.log"}},
      {"summary_filtered",
       {"summary", "--top=1", "--min-bytes", "4K", "--type", "allocator,unmatched_freer",
        "two_runs.log"}},
      {"leaks", {"leaks", "two_runs.log"}},
      {"diff", {"diff", "two_runs.log"}},
      {"diff_2_3",
       {"diff", "--from", "2", "--to", "-1", "--type", "ALLOCATOR,UNMATCHED_JNI_FREER",
        "two_runs.log"}},
      {"diff_files", {"diff", "two_runs.log", "later.log"}},
      {"flame", {"flame", "two_runs.log"}},
      {"flame_allocated",
       {"flame", "--weight", "allocated", "--type", "jni_allocator,allocator", "--top", "2",
        "two_runs.log"}},
      {"two_files_as_runs", {"summary", "--run", "3", "--top", "1", "two_runs.log", "later.log"}},
      {"summary_top0", {"summary", "--top", "0", "two_runs.log"}},
      {"diff_top1", {"diff", "--top", "1", "two_runs.log"}},
      // Dropped events: every command names them; leaks marks what grew then uncertain.
      {"summary_drops", {"drops.log"}},
      {"leaks_drops", {"leaks", "drops.log"}},
      {"diff_drops", {"diff", "drops.log"}},
      {"diff_drops_after", {"diff", "--from", "4", "drops.log"}},
      {"flame_drops", {"flame", "drops.log"}},
      // One leak over four stacks is one group, its members below; the exact view apart.
      {"summary_spread", {"summary", "spread.log"}},
      {"leaks_spread", {"leaks", "spread.log"}},
      {"leaks_spread_stacks", {"leaks", "--group-by", "stack", "spread.log"}},
      {"summary_spread_frames1", {"summary", "--group-by", "frames:1", "--top", "1", "spread.log"}},
      {"diff_spread", {"diff", "--group-by", "function", "--from", "2", "spread.log"}},
      {"flame_spread_function", {"flame", "--group-by", "function", "spread.log"}},
      // A run begun by an attach says so, with the frees of older blocks counted apart.
      {"summary_attached", {"summary", "attached.log"}},
      {"leaks_attached", {"leaks", "attached.log"}},
      // Verdicts: nothing steady, all filtered out, nothing grew, too few snapshots.
      {"leaks_steady", {"leaks", "steady.log"}},
      {"leaks_steady_min_bytes", {"leaks", "--min-bytes", "1M", "steady.log"}},
      {"leaks_nothing_grew", {"leaks", "--type", "jni_allocator", "steady.log"}},
      {"leaks_two_snapshots", {"leaks", "--run", "1", "two_runs.log"}},
      {"leaks_one_snapshot", {"leaks", "later.log"}},
      {"leaks_no_snapshot", {"leaks", "started.log"}},
      {"summary_jvm", {"summary", "jvm.log"}},
      {"leaks_jvm", {"leaks", "jvm.log"}},
      {"leaks_trigger_held", {"leaks", "trigger_held.log"}},
      {"leaks_trigger_held_window", {"leaks", "--from", "6", "--to", "9", "trigger_held.log"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--no-source");  // objects of this machine must not change the output
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, run_tool(args));
  }
}

TEST_F(ReportCommands, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--run", "3", "two_runs.log"},
       "two_runs.log:145: note: snapshot 4 is incomplete (the file ends before its END line); read "
       "up to snapshot 3\n"
       "quorbel-report: two_runs.log holds 2 runs: there is no run 3\n"},
      {{"--run", "2", "later.log"}, "quorbel-report: later.log holds 1 run: there is no run 2\n"},
      {{"--run", "-2", "later.log"}, "quorbel-report: later.log holds 1 run: there is no run -2\n"},
      {{"leaks", "--run", "-2", "-"},
       "quorbel-report: --run below -1 reads the input twice: give a file\n"},
      {{"--group-by", "frames:0", "two_runs.log"},
       "quorbel-report: --group-by is \"application\", \"function\", \"frames:N\" (N from 1) "
       "or \"stack\"\n"},
      {{"diff", "--to", "4", "two_runs.log"},
       "two_runs.log:145: note: snapshot 4 is incomplete (the file ends before its END line); read "
       "up to snapshot 3\n"
       "quorbel-report: run 2 has 3 complete snapshots: there is no snapshot 4\n"},
      {{"--top", "ten", "two_runs.log"}, "quorbel-report: --top needs a number, not \"ten\"\n"},
      {{"--type", "ALLOCATOR,MALLOC", "two_runs.log"},
       "quorbel-report: --type: unknown caller type \"MALLOC\"\n"},
      {{"--frobnicate"}, "quorbel-report: unknown option --frobnicate (try --help)\n"},
      {{"no_such.log"}, "quorbel-report: no_such.log: No such file or directory\n"},
      {{"html", "-"}, "quorbel-report: html reads its input twice: give a file, not -\n"},
  };
  for (const Case& c : cases) {
    auto result = run_tool(c.args);
    EXPECT_EQ(result.status, quorbel::report::exit_usage) << c.err;
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ReportCommands, SummaryJsonParsesBackWithTheRunsFigures) {
  // Grouping by stack keeps the call sites apart, so entries carry "frames" with offsets; the
  // default grouping by function gives "group_frames" and members instead.
  auto result =
      run_tool({"summary", "--json", "--group-by", "stack", "--no-source", "two_runs.log"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto json = parse_json(result.out);
  EXPECT_EQ(json["group_by"].text, "stack");
  EXPECT_EQ(json["dropped_events"].integer(), 7);
  ASSERT_EQ(json["snapshots_with_dropped_events"].items.size(), 1u);
  EXPECT_EQ(json["snapshots_with_dropped_events"][0].integer(), 2);
  EXPECT_EQ(json["run"].integer(), 2);
  EXPECT_EQ(json["runs"].integer(), 2);
  EXPECT_EQ(json["header"]["line"].integer(), 26);
  EXPECT_EQ(json["header"]["write_period_seconds"].integer(), 60);
  // The cut-off fourth snapshot is not counted; it shows up as the single note instead.
  EXPECT_EQ(json["snapshots"].integer(), 3);
  EXPECT_EQ(json["notes"].items.size(), 1u);
  EXPECT_EQ(json["ring"]["max_pending"].integer(), 1200);
  EXPECT_EQ(json["ring"]["discarded_events"].integer(), 7);
  EXPECT_FALSE(json["ring"]["complete"].flag);
  // The live total is the sum of the three allocator stacks at snapshot 3: 1048576 + 12288 + 512 =
  // 1061376. At snapshot 1 it was 1048576 + 4096 = 1052672, since the leak was smaller and the
  // 512-byte stack was not listed yet.
  EXPECT_EQ(json["live"]["allocator"]["bytes"].integer(), 1061376);
  EXPECT_EQ(json["live"]["allocator"]["blocks"].integer(), 269);
  EXPECT_EQ(json["live"]["allocator"]["first_bytes"].integer(), 1052672);
  EXPECT_EQ(json["live"]["jni_allocator"]["bytes"].integer(), 2048);

  const auto& stacks = json["allocator_stacks"];
  // The indexes below rely on this size and on the order by live bytes, largest first, so the
  // assertion has to stop the test before a missing entry is read.
  ASSERT_EQ(stacks.items.size(), 3u);
  EXPECT_EQ(stacks[0]["live_bytes"].integer(), 1048576);
  const auto& leak = stacks[1];
  // The leak went from 4096 to 12288 bytes, which is 8192 more. Snapshots 1 and 3 are two minutes
  // apart, so the rate is 8192 / 2 = 4096 bytes per minute.
  EXPECT_EQ(leak["growth_bytes"].integer(), 8192);
  EXPECT_EQ(leak["growth_bytes_per_minute"].real(), 4096);
  EXPECT_EQ(leak["first_listed_snapshot"].integer(), 1);
  const auto& frame = leak["frames"][0];
  EXPECT_EQ(frame["symbol"].text, "codec::Stream::read(void*, unsigned long)");
  EXPECT_EQ(frame["raw_symbol"].text, "_ZN5codec6Stream4readEPvm");
  EXPECT_EQ(frame["object"].text, "/opt/app (test)/lib/libcodec.so");
  // Addresses and offsets are hexadecimal text in the JSON, while counts and byte figures are
  // numbers. "offset" is measured from the start of the symbol and "object_offset" from the
  // object's base, so here the symbol itself begins at 0x1202c - 0x2c = 0x12000 in the library.
  EXPECT_EQ(frame["base"].text, "0x7f1000000000");
  EXPECT_EQ(frame["offset"].text, "0x2c");
  EXPECT_EQ(frame["object_offset"].text, "0x1202c");
  // With --no-source the key holds null rather than an empty text.
  EXPECT_EQ(frame["source"].kind, report_test::Json::null);
  // This is the stack without frames: it still counts with its live bytes and has an empty frame
  // list.
  EXPECT_EQ(stacks[2]["frames"].items.size(), 0u);
  EXPECT_EQ(stacks[2]["first_listed_snapshot"].integer(), 2);

  EXPECT_EQ(json["jni_allocator_stacks"][0]["type"].text, "JNI_ALLOCATOR");
  const auto& unmatched = json["unmatched_stacks"];
  ASSERT_EQ(unmatched.items.size(), 4u);
  EXPECT_EQ(unmatched[0]["type"].text, "UNMATCHED_JNI_REALLOCER");
  EXPECT_EQ(unmatched[0]["count"].integer(), 5);
  const auto& unknown = unmatched[1]["frames"][1];
  EXPECT_EQ(unknown["object"].text, "*Unknown*");
  // A frame outside any known object has no base to subtract, so its object offset is null and the
  // absolute address is all that identifies it.
  EXPECT_EQ(unknown["object_offset"].kind, report_test::Json::null);
  EXPECT_EQ(unknown["address"].text, "0x7fff9b001234");
}

TEST_F(ReportCommands, EveryCommandsJsonParsesBack) {
  auto leaks = parse_json(run_tool({"leaks", "--json", "--group-by=stack", "two_runs.log"}).out);
  ASSERT_EQ(leaks["stacks"].items.size(), 2u);
  EXPECT_EQ(leaks["stacks"][0]["slope_bytes_per_minute"].real(), 4096);
  EXPECT_EQ(leaks["stacks"][0]["periods_grown"].integer(), 2);
  EXPECT_EQ(leaks["stacks"][1]["score"].real(), 256 * 0.75);

  auto diff = parse_json(run_tool({"diff", "--json", "two_runs.log"}).out);
  EXPECT_EQ(diff["from"]["snapshot"].integer(), 1);
  EXPECT_EQ(diff["to"]["snapshot"].integer(), 3);
  EXPECT_EQ(diff["live"]["allocator"]["to_bytes"].integer(), 1061376);
  EXPECT_EQ(diff["stacks"][0]["change_bytes"].integer(), 8192);
  EXPECT_EQ(diff["stacks"][0]["from"]["live_bytes"].integer(), 4096);

  auto files = parse_json(run_tool({"diff", "--json", "two_runs.log", "later.log"}).out);
  EXPECT_EQ(files["to"]["file"].text, "later.log");
  EXPECT_EQ(files["stacks"][0]["change_bytes"].integer(), 40960 - 12288);

  auto flame = parse_json(run_tool({"flame", "--json", "two_runs.log"}).out);
  EXPECT_EQ(flame["name"].text, "all");
  EXPECT_EQ(flame["value"].integer(), 1048576 + 12288 + 512 + 2048);
  EXPECT_EQ(flame["children"][0]["name"].text, "main");
  EXPECT_EQ(flame["children"][0]["value"].integer(), 1048576 + 12288);

  auto html = parse_json(run_tool({"html", "--json", "two_runs.log"}).out);
  EXPECT_EQ(html["stacks"].items.size(), 4u);
  EXPECT_EQ(html["series"].items.size(), 4u);
  EXPECT_EQ(html["series"][1]["values"][2].integer(), 12288);
  EXPECT_EQ(html["totals"]["allocator"].items.size(), 3u);
}

// A run begun by an attach says so in the JSON of summary and leaks and on the html page,
// with the frees of older blocks that its record counted by the last snapshot; a run that
// began with its process says nothing of the kind.
TEST_F(ReportCommands, AnAttachedRunSaysItStartedLateInTheJsonAndThePage) {
  const std::string late = "attached to a running process: blocks allocated before the attach";
  for (const char* command : {"summary", "leaks"}) {
    SCOPED_TRACE(command);
    auto attached = parse_json(run_tool({command, "--json", "--no-source", "attached.log"}).out);
    const auto& started_late = attached["started_late"];
    ASSERT_EQ(started_late.kind, report_test::Json::object);
    EXPECT_EQ(started_late["frees_of_older_blocks"].integer(), 200);
    EXPECT_EQ(started_late["text"].text.rfind(late, 0), 0u) << started_late["text"].text;
    EXPECT_NE(started_late["text"].text.find("; 200 frees of older blocks counted apart"),
              std::string::npos);
    for (const char* file : {"two_runs.log", "steady.log", "trigger_held.log"}) {
      auto json = parse_json(run_tool({command, "--json", "--no-source", file}).out);
      EXPECT_EQ(json["started_late"].kind, report_test::Json::null) << file;
    }
  }
  auto page_lines = [&](const std::string& file) {
    std::map<std::string, std::string> lines;
    auto page = parse_json(run_tool({"html", "--json", "--no-source", file}).out);
    for (const auto& pair : page["summary"].items) lines[pair[0].text] += pair[1].text;
    return lines;
  };
  auto attached = page_lines("attached.log");
  ASSERT_EQ(attached.count("started late"), 1u);
  EXPECT_EQ(
      attached["started late"],
      parse_json(run_tool({"summary", "--json", "attached.log"}).out)["started_late"]["text"].text);
  EXPECT_EQ(page_lines("two_runs.log").count("started late"), 0u);
}

// drops.log dropped 250 events in snapshot 4 (period 3). Its leak paused then; a churn
// whose frees were dropped stepped up then; a stack growing every period grew then too.
TEST_F(ReportCommands, EveryOutputNamesDroppedEventsAndLeaksMarksWhatGrewThen) {
  const std::vector<std::vector<std::string>> commands = {
      {"summary"}, {"leaks"}, {"diff"}, {"flame"}, {"html"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--json", "--no-source", "drops.log"});
    auto result = run_tool(args);
    ASSERT_EQ(result.status, 0) << result.err;
    auto json = parse_json(result.out);
    if (command[0] == "html") {  // the page's data carries the warning text too, and
      // marks the rows that grew in the period with drops
      EXPECT_NE(json["warning"].text.find("250 events were dropped"), std::string::npos);
      // Keyed by the innermost frame's text, so the check does not depend on the order of the
      // rows. Comparing whole maps also fails on a group that is missing or extra.
      std::map<std::string, long long> grew_with_drops;
      for (const auto& row : json["stacks"].items)
        grew_with_drops[row["frames"][0].text] = row["grew_with_drops"].integer();
      EXPECT_EQ(grew_with_drops,
                (std::map<std::string, long long>{{"strdup (libc.so.6+0x8801a)", 1},
                                                  {"codec_session_new (libcodec.so+0x14018)", 0},
                                                  {"log_append (server+0x710)", 1}}));
    }
    EXPECT_EQ(json["dropped_events"].integer(), 250);
    ASSERT_EQ(json["snapshots_with_dropped_events"].items.size(), 1u);
    EXPECT_EQ(json["snapshots_with_dropped_events"][0].integer(), 4);
  }
  // The text outputs say it before any stack.
  for (const char* command : {"summary", "leaks", "diff"}) {
    auto text = run_tool({command, "--no-source", "drops.log"}).out;
    // find gives npos, the largest value, when the notice is absent, so this comparison fails for
    // a missing notice as well as for a late one.
    EXPECT_LT(text.find("dropped events  250 DISCARDED_EVENTS in 1 of"), text.find("   1. "))
        << text;
  }
  // Flame's text output gives the notice on the error stream.
  EXPECT_NE(run_tool({"flame", "drops.log"}).err.find("250 DISCARDED_EVENTS"), std::string::npos);

  auto after = parse_json(run_tool({"diff", "--json", "--from", "4", "drops.log"}).out);
  // A snapshot's dropped events belong to the period that ends with it. A diff from snapshot 4
  // starts after that period, so nothing was dropped in between, though the starting snapshot
  // still reports its own 250.
  EXPECT_EQ(after["dropped_events_between"].integer(), 0);
  EXPECT_EQ(after["from"]["dropped_events"].integer(), 250);
  auto files = parse_json(run_tool({"diff", "--json", "drops.log", "two_runs.log"}).out);
  // Across two files the total adds both runs' drops, 250 + 7 = 257, while each side keeps its own
  // count.
  EXPECT_EQ(files["dropped_events"].integer(), 250 + 7);
  EXPECT_EQ(files["to"]["dropped_events"].integer(), 7);

  auto leaks = parse_json(run_tool({"leaks", "--json", "--no-source", "drops.log"}).out);
  EXPECT_EQ(leaks["verdict"]["steady"].integer(), 1);
  EXPECT_EQ(leaks["verdict"]["uncertain"].integer(), 2);
  // The map points into the parsed JSON, so `leaks` must stay alive and unchanged while the
  // entries are used.
  std::map<std::string, const report_test::Json*> by_symbol;
  for (const auto& stack : leaks["stacks"].items)
    by_symbol[stack["group_frames"][0]["symbol"].text] = &stack;
  ASSERT_EQ(by_symbol.size(), 3u);
  const auto& leak = *by_symbol.at("codec_session_new");
  // The leak did not grow in the period with drops, so its evidence stands and it stays steady.
  EXPECT_EQ(leak["label"].text, "steady");
  EXPECT_FALSE(leak["uncertain"].flag);
  const auto& churn = *by_symbol.at("strdup");
  EXPECT_EQ(churn["label"].text, "weak, uncertain");
  EXPECT_EQ(churn["periods_grown_with_dropped_events"].integer(), 1);
  // The churn's growth in that one period is 32768 bytes, reported apart because missing frees may
  // account for it.
  EXPECT_EQ(churn["growth_bytes_with_dropped_events"].integer(), 64 * 512);
  const auto& grower = *by_symbol.at("log_append");
  EXPECT_EQ(grower["label"].text, "uncertain");
  // Growth in all five periods would otherwise look steady, but one of them dropped events, so the
  // stack counts as uncertain. With the churn that makes the two uncertain ones in the verdict.
  EXPECT_FALSE(grower["steady"].flag);
  EXPECT_EQ(grower["periods_grown"].integer(), 5);
}

// All that Archiver.keep keeps through Inflaters is one group, whatever zlib function asked
// for the bytes, from which line of keep, and what called keep; the threads that churn
// Inflaters are another. Frames that nobody can name part by place, never all together.
TEST_F(ReportCommands, OneApplicationPathIsOneGroup) {
  auto summary = parse_json(run_tool({"summary", "--json", "--no-source", "jvm.log"}).out);
  EXPECT_EQ(summary["group_by"].text, "application");
  std::map<std::string, const report_test::Json*> by_heading;
  for (const auto& group : summary["allocator_stacks"].items)
    by_heading[group["heading"][0].text] = &group;
  const auto& leak =
      *by_heading.at("Archiver.keep (Archiver.java) -> java.util.zip.Inflater -> libzip.so");
  EXPECT_TRUE(leak["by_application"].flag);
  EXPECT_EQ(leak["stack_count"].integer(), 4);
  EXPECT_EQ(leak["live_bytes"].integer(), 4 * 10 * 32768 + 4 * 10 * (7160 + 112));
  EXPECT_EQ(leak["growth_bytes"].integer(), 3 * 10 * 32768 + 3 * 10 * (7160 + 112));
  const auto& churn = *by_heading.at(
      "Archiver.churn (Archiver.java:60) -> java.util.zip.Inflater.<init> -> inflateInit2_ "
      "(libz.so.1)");
  EXPECT_EQ(churn["stack_count"].integer(), 1);
  EXPECT_EQ(churn["live_bytes"].integer(), 2 * 7160);
  // Unnamed frames of libjvm.so at two places, and one of libjava.so: three groups.
  for (const char* place : {"*Unknown* (libjvm.so+0x1000)", "*Unknown* (libjvm.so+0x1100)",
                            "*Unknown* (libjava.so+0x1000)"})
    EXPECT_EQ((*by_heading.at(place))["stack_count"].integer(), 1) << place;

  // A kept stream reached through its constructor and through its reads, two JDK classes
  // into one native library, is still one leak: one group, headed by the method and the
  // object, as the classes differ.
  auto cache = parse_json(run_tool({"summary", "--json", "--no-source", "gzip_cache.log"}).out);
  ASSERT_EQ(cache["allocator_stacks"].items.size(), 1u);
  const auto& kept = cache["allocator_stacks"].items[0];
  EXPECT_EQ(kept["heading"][0].text, "Cache.remember (Cache.java) -> libzip.so");
  EXPECT_EQ(kept["stack_count"].integer(), 2);
  EXPECT_EQ(kept["live_bytes"].integer(), 40 * (32768 + 7160));

  // By function, each of keep's stacks is a group of its own.
  auto by_function = parse_json(run_tool({"summary", "--json", "--no-source", "--group-by",
                                          "function", "--top", "30", "jvm.log"})
                                    .out);
  int keeps = 0;
  for (const auto& group : by_function["allocator_stacks"].items)
    for (const auto& line : group["heading"].items)
      keeps += line.text.starts_with("Archiver.keep (");
  EXPECT_EQ(keeps, 4);
}

// A library's leak is the leak of the method that called it: netty's pool takes 16 MiB
// chunks from the JDK for Server.hold in steps (3 of 8 periods, no fall), which is steady
// growth, one group headed by Server.hold, apart from the chunk the churning thread's arena
// took through the very same library frames.
TEST_F(ReportCommands, ALibrarysPoolIsTheLeakOfItsCaller) {
  auto leaks = parse_json(run_tool({"leaks", "--json", "--no-source", "netty_pool.log"}).out);
  EXPECT_EQ(leaks["verdict"]["steady"].integer(), 1);
  EXPECT_EQ(leaks["verdict"]["weak"].integer(), 0);
  ASSERT_EQ(leaks["stacks"].items.size(), 1u);
  const auto& pool = leaks["stacks"][0];
  EXPECT_EQ(pool["heading"][0].text,
            "Server.hold (Server.java:40) -> io.netty.buffer.AbstractByteBufAllocator.directBuffer "
            "-> java.nio.ByteBuffer.allocateDirect -> Unsafe_AllocateMemory0 (libjvm.so)");
  EXPECT_EQ(pool["label"].text, "steady");
  EXPECT_EQ(pool["periods_grown"].integer(), 3);
  EXPECT_EQ(pool["live_bytes"].integer(), 3 * (16 << 20));
  EXPECT_EQ(pool["growth_since_snapshot"].integer(), 2);
  EXPECT_NEAR(pool["growth_bytes_per_minute"].real(), 3.0 * (16 << 20) / 7, 1);

  auto summary = parse_json(run_tool({"summary", "--json", "--no-source", "netty_pool.log"}).out);
  ASSERT_EQ(summary["allocator_stacks"].items.size(), 2u);
  EXPECT_TRUE(summary["allocator_stacks"][1]["heading"][0].text.starts_with(
      "Server.churn (Server.java:61) -> io.netty."));
  EXPECT_EQ(summary["allocator_stacks"][1]["live_bytes"].integer(), 16 << 20);
}

// Which of two code bases is the library one stack cannot tell: a kept zstd stream, reached
// through its constructor and through a write it inherits from the JDK, is one leak of
// Cache.remember; two servlets that keep Deflaters, both called by the container's
// HttpServlet.service, are two leaks, each headed by the container's method and the
// servlet's.
TEST_F(ReportCommands, ALibrarysEntryClassKeepsItsCallersApart) {
  auto stream = parse_json(run_tool({"leaks", "--json", "--no-source", "library_stream.log"}).out);
  ASSERT_EQ(stream["stacks"].items.size(), 1u);
  EXPECT_EQ(stream["stacks"][0]["heading"][0].text,
            "app.Cache.remember (Cache.java) -> com.github.luben.zstd.ZstdOutputStream -> "
            "libzstd-jni.so");
  EXPECT_EQ(stream["stacks"][0]["stack_count"].integer(), 2);
  EXPECT_EQ(stream["stacks"][0]["live_bytes"].integer(), 20 * (4096 + (1 << 20)));

  auto servlets = parse_json(run_tool({"leaks", "--json", "--no-source", "servlets.log"}).out);
  EXPECT_EQ(servlets["verdict"]["steady"].integer(), 2);
  std::map<std::string, long long> live;
  for (const auto& group : servlets["stacks"].items)
    live[group["heading"][0].text] = group["live_bytes"].integer();
  const std::string container = "jakarta.servlet.http.HttpServlet.service (HttpServlet.java:564)";
  const std::string zlib = " -> java.util.zip.Deflater.<init> -> deflateInit2_ (libz.so.1)";
  EXPECT_EQ(live, (std::map<std::string, long long>{
                      {container + " -> app.ArchiveServlet.doGet" + zlib, 40 * 262144},
                      {container + " -> app.ExportServlet.doGet" + zlib, 40 * 65536}}));
}

// Categories: the summary's totals per category, and the agent's own blocks, which grow
// here, are its overhead and never a leak candidate.
TEST_F(ReportCommands, CategoriesAndTheAgentsOverhead) {
  auto summary = parse_json(run_tool({"summary", "--json", "--no-source", "jvm.log"}).out);
  const auto& categories = summary["categories"];
  EXPECT_EQ(categories["application"]["live_bytes"].integer(),
            4 * 10 * (32768 + 7160 + 112) + 2 * 7160 + 7000 + 8192);
  EXPECT_EQ(categories["jvm_gc"]["live_bytes"].integer(), 12 * 1048576);
  EXPECT_EQ(categories["jvm_compiler"]["live_bytes"].integer(), 65536);
  EXPECT_EQ(categories["jvm_symbols"]["live_bytes"].integer(), 40960);
  EXPECT_EQ(categories["jvm_other"]["live_bytes"].integer(), 3000 + 5000);
  EXPECT_EQ(categories["agent"]["live_bytes"].integer(), 204800 + 4 * 65536);
  EXPECT_EQ(categories["agent"]["growth_bytes"].integer(), 3 * 65536);
  EXPECT_EQ(categories["c_library"]["live_bytes"].integer(), 1024 + 4096);
  EXPECT_EQ(summary["allocator_stacks"][0]["category"].text, "jvm_gc");

  auto leaks = parse_json(run_tool({"leaks", "--json", "--no-source", "jvm.log"}).out);
  EXPECT_EQ(leaks["agent_overhead"]["live_bytes"].integer(), 204800 + 4 * 65536);
  ASSERT_EQ(leaks["stacks"].items.size(), 1u);
  EXPECT_EQ(leaks["stacks"][0]["category"].text, "application");
  EXPECT_EQ(leaks["verdict"]["steady"].integer(), 1);
}

// trigger_held.log: a trigger file held tracing back for four snapshots; then a session
// cache leaks 100 KiB a minute, a pool takes 16 MiB chunks every other minute, a label
// table gains 1 KiB a minute, a configuration is loaded once.
TEST_F(ReportCommands, VerdictsRatesAndTheTrigger) {
  auto leaks = parse_json(run_tool({"leaks", "--json", "--no-source", "trigger_held.log"}).out);
  EXPECT_EQ(leaks["snapshots_before_tracing"].integer(), 4);
  EXPECT_EQ(leaks["periods"].integer(), 6);  // from snapshot 4, the last one held
  EXPECT_EQ(leaks["verdict"]["steady"].integer(), 2);
  std::map<std::string, const report_test::Json*> by_symbol;
  auto function = [](const report_test::Json& group) {
    const std::string& line = group["heading"][0].text;
    return line.substr(0, line.find(" ("));
  };
  for (const auto& s : leaks["stacks"].items) by_symbol[function(s)] = &s;
  const auto& leak = *by_symbol.at("session_cache_put");
  EXPECT_EQ(leak["label"].text, "steady");
  EXPECT_EQ(leak["periods_grown"].integer(), 6);
  EXPECT_EQ(leak["growth_since_snapshot"].integer(), 4);
  EXPECT_EQ(leak["growth_since_time"].text, "Mon Jan  6 09:04:00 2025");
  EXPECT_DOUBLE_EQ(leak["growth_bytes_per_minute"].real(), 100 * 1024);
  ASSERT_EQ(leak["series"].items.size(), 10u);
  EXPECT_EQ(leak["series"][3]["live_bytes"].integer(), 0);
  EXPECT_EQ(leak["series"][9]["live_bytes"].integer(), 600 * 1024);
  EXPECT_EQ(leak["series"][9]["live_blocks"].integer(), 60);
  EXPECT_EQ(leak["series"][9]["time"].text, "Mon Jan  6 09:10:00 2025");
  // Steps of 16 MiB with a good fit and no fall grow steadily, though in half the periods.
  const auto& pool = *by_symbol.at("pool_chunk_new");
  EXPECT_EQ(pool["label"].text, "steady");
  EXPECT_EQ(pool["periods_grown"].integer(), 3);
  EXPECT_EQ(pool["largest_fall_bytes"].integer(), 0);
  // A steady kilobyte a minute is small beside the run's 56 MiB.
  EXPECT_EQ((*by_symbol.at("stats_label"))["label"].text, "weak");
  EXPECT_EQ((*by_symbol.at("config_load"))["label"].text, "weak");

  // Each rate agrees with diff of its window.
  for (const auto& [symbol, candidate] : by_symbol) {
    SCOPED_TRACE(symbol);
    std::string since = std::to_string((*candidate)["growth_since_snapshot"].integer());
    auto diff = parse_json(
        run_tool({"diff", "--json", "--no-source", "--from", since, "trigger_held.log"}).out);
    long long change = 0;
    for (const auto& s : diff["stacks"].items)
      if (s["frames"][0]["symbol"].text == symbol) change = s["change_bytes"].integer();
    double minutes = 10 - std::stod(since);
    EXPECT_NEAR((*candidate)["growth_bytes_per_minute"].real() * minutes,
                static_cast<double>(change), 0.1 * static_cast<double>(change));
  }

  // A window of the run, as diff takes it.
  auto window = parse_json(
      run_tool({"leaks", "--json", "--no-source", "--from", "6", "--to", "9", "trigger_held.log"})
          .out);
  EXPECT_EQ(window["from_snapshot"].integer(), 6);
  EXPECT_EQ(window["to_snapshot"].integer(), 9);
  for (const auto& s : window["stacks"].items) {
    if (function(s) != "session_cache_put") continue;
    EXPECT_EQ(s["window_growth_bytes"].integer(), 300 * 1024);
    EXPECT_EQ(s["growth_since_snapshot"].integer(), 6);
  }
  auto backwards = run_tool({"leaks", "--from", "5", "--to", "3", "trigger_held.log"});
  EXPECT_EQ(backwards.status, quorbel::report::exit_usage);
  EXPECT_NE(backwards.err.find("later --to than --from"), std::string::npos) << backwards.err;
}

// What a dashboard plots: summary --json carries each group's live bytes and blocks at
// every snapshot, with the snapshot's time.
TEST_F(ReportCommands, SummaryJsonHoldsEachGroupsTimeSeries) {
  auto summary = parse_json(run_tool({"summary", "--json", "--no-source", "jvm.log"}).out);
  for (const auto& group : summary["allocator_stacks"].items) {
    if (!group["heading"][0].text.starts_with("Archiver.keep (")) continue;
    ASSERT_EQ(group["series"].items.size(), 4u);
    for (long long k = 1; k <= 4; ++k) {
      const auto& point = group["series"][static_cast<size_t>(k - 1)];
      EXPECT_EQ(point["snapshot"].integer(), k);
      EXPECT_EQ(point["live_bytes"].integer(), k * 10 * (32768 + 7160 + 112));
      EXPECT_EQ(point["live_blocks"].integer(), k * 30);
      EXPECT_EQ(point["epoch"].integer(), 1736154000 + 60 * k);
    }
  }
}

// spread.log: one leak through inflateInit2_ from two call sites and two JIT tiers of its
// Java caller (four stacks), beside the same function called from load_png.
TEST_F(ReportCommands, GroupedJsonHoldsTheGroupAndItsMembers) {
  auto summary = parse_json(run_tool({"summary", "--json", "--no-source", "spread.log"}).out);
  EXPECT_EQ(summary["group_by"].text, "application");
  const auto& group = summary["allocator_stacks"][0];
  EXPECT_EQ(group["stack_count"].integer(), 4);
  ASSERT_EQ(group["group_frames"].items.size(), 3u);
  EXPECT_EQ(group["group_frames"][1]["symbol"].text, "Java_java_util_zip_Inflater_init");
  long long sum = 0;
  for (const auto& member : group["members"].items) {
    sum += member["live_bytes"].integer();
    EXPECT_EQ(member["frames"][0]["symbol"].text, "inflateInit2_");
  }
  EXPECT_EQ(sum, group["live_bytes"].integer());
  EXPECT_EQ(sum, 30 * (7160 + 32768) + 35 * (7160 + 32768));

  // By the innermost frame, load_png's calls join the leak's group.
  auto by_site =
      parse_json(run_tool({"summary", "--json", "--group-by", "frames:1", "spread.log"}).out);
  EXPECT_EQ(by_site["allocator_stacks"][0]["stack_count"].integer(), 5);
  EXPECT_EQ(by_site["allocator_stacks"][0]["live_bytes"].integer(), sum + 2 * 32768);

  auto leaks = parse_json(run_tool({"leaks", "--json", "--no-source", "spread.log"}).out);
  EXPECT_EQ(leaks["stacks"][0]["label"].text, "steady");
  EXPECT_EQ(leaks["stacks"][0]["periods_grown"].integer(), 5);
  EXPECT_EQ(leaks["stacks"][0]["members"].items.size(), 4u);
  auto exact = parse_json(run_tool({"leaks", "--json", "--group-by", "stack", "spread.log"}).out);
  EXPECT_EQ(exact["verdict"]["steady"].integer(), 2);  // the later tier's two stacks
  EXPECT_EQ(exact["stacks"][0]["frames"].items.size(), 3u);

  auto diff = parse_json(
      run_tool({"diff", "--json", "--group-by", "function", "--from", "2", "spread.log"}).out);
  EXPECT_EQ(diff["stacks"][0]["stack_count"].integer(), 4);
  EXPECT_EQ(diff["stacks"][0]["change_bytes"].integer(),
            10 * 7160 + 10 * 32768 + 35 * 7160 + 35 * 32768);
}

// A group of which one stack changed shows the group's change, and that member below.
TEST_F(ReportCommands, DiffOfAGroupListsTheMembersThatChanged) {
  // Builds one stack's section of a report. Nothing is freed, so the allocated total is also the
  // live size, and the allocation count stays at 1 so that only bytes change between snapshots.
  auto block = [](const char* offset, const char* address, int live) {
    return std::string("STACK_0:/lib/libz.so(0x7f0000000000):inflateInit2_+") + offset + " (" +
           address + ")\nTYPE:ALLOCATOR\nTOTAL_ALLOCATED:" + std::to_string(live) +
           "\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
  };
  // The minute is put after a literal 0, so it must be a single digit. The stack at 0x10 keeps its
  // 100 bytes in each snapshot; only the one at 0x80 takes the size passed in.
  auto snapshot = [&](int minute, int changing) {
    return "TIMESTAMP:Mon Jan  6 09:0" + std::to_string(minute) +
           ":00 2025\nMAX_PENDING:1\nDISCARDED_EVENTS:0\n" + block("0x10", "0x7f0000001010", 100) +
           block("0x80", "0x7f0000001080", changing) + "END\n";
  };
  report_test::TempDir dir;
  report_test::write_text(dir.file("one.log"),
                          "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, "
                          "stack depth = 1\n" +
                              snapshot(1, 10) + snapshot(2, 50));
  auto result = run_tool({"diff", "--group-by", "function", "--no-source", dir.file("one.log")});
  ASSERT_EQ(result.status, 0) << result.err;
  // The group goes from 100 + 10 to 100 + 50 bytes. Its shared frame has no offset because the
  // members differ there, while the listed member shows 0x7f0000001080 less the base, 0x1080. The
  // blank line closing the expected text proves that the unchanged stack is not listed after it.
  EXPECT_NE(result.out.find("   1. +40 B live (0 blocks): 110 B -> 150 B, 1 of 2 stacks changed\n"
                            "        inflateInit2_ (libz.so)\n"
                            "      - +40 B live (0 blocks): 10 B -> 50 B\n"
                            "          inflateInit2_ (libz.so+0x1080)\n\n"),
            std::string::npos)
      << result.out;
}

TEST_F(ReportCommands, LeaksJsonSaysWhatTooFewSnapshotsNeed) {
  auto two = parse_json(run_tool({"leaks", "--json", "--run", "1", "two_runs.log"}).out);
  EXPECT_FALSE(two["enough_snapshots"].flag);
  EXPECT_EQ(two["snapshots_needed"].integer(), 3);
  EXPECT_EQ(two["write_period_for_enough_seconds"].integer(), 40);  // 3 in its 2 minutes
  EXPECT_EQ(two["stacks"].items.size(), 0u);
  auto none = parse_json(run_tool({"leaks", "--json", "started.log"}).out);
  // Without a snapshot there is no time span to divide, so no period can be suggested and the
  // value is null.
  EXPECT_EQ(none["write_period_for_enough_seconds"].kind, report_test::Json::null);
  auto enough = parse_json(run_tool({"leaks", "--json", "steady.log"}).out);
  EXPECT_TRUE(enough["enough_snapshots"].flag);
  // Enough snapshots do not imply a leak: both stacks that grew here are only weak, and the steady
  // count stays 0.
  EXPECT_EQ(enough["verdict"]["steady"].integer(), 0);
  EXPECT_EQ(enough["verdict"]["weak"].integer(), 2);
}

TEST_F(ReportCommands, HelpAndDefaultFile) {
  auto help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quorbel-report [COMMAND]"), std::string::npos);
  // Without a file the agent's default report name is read.
  auto missing = run_tool({});
  // This holds only while the fixture directory has no file of that name.
  EXPECT_EQ(missing.err, "quorbel-report: native_memory.log: No such file or directory\n");
}

}  // namespace
