// The streaming reader: malformed lines with their exact messages and exit status, input
// cut at any byte, a run restarted inside a snapshot, and reading in chunks.
#include <gtest/gtest.h>

#include "generator.h"
#include "model.h"
#include "report_test_util.h"

using namespace quorbel::report;
using report_test::run_tool;
using report_test::TempDir;

namespace {

constexpr const char* header =
    "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3\n";
constexpr const char* status =
    "TIMESTAMP:Mon Jan  6 09:01:00 2025\nMAX_PENDING:1\nDISCARDED_EVENTS:0\n";
constexpr const char* frame0 = "STACK_0:/lib/a.so(0x1000):f+0x1 (0x1001)\n";
constexpr const char* frame1 = "STACK_1:/lib/a.so(0x1000):g+0x2 (0x1102)\n";
constexpr const char* counters =
    "TOTAL_ALLOCATED:10\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";

std::string good_snapshot() {
  return std::string(status) + frame0 + frame1 + "TYPE:ALLOCATOR\n" + counters +
         "TYPE:UNMATCHED_REALLOCER\nUNMATCHED_REALLOCSS:2\nEND\n";
}

TEST(ReportReader, MalformedLinesNameFileLineAndWhatWasExpected) {
  // Starts after the frame number and ends with the closing quote, so that a case writes the
  // opening quote and the STACK_n it expects in front.
  const std::string frame_shape = ":<object>(<base>):<symbol>+<offset> (<address>)\"";
  struct Case {
    std::string text;
    std::string message;  // after "<file>:"
  };
  // The numeric limits are tested one past the end: 4294967296 is 2^32 for MAX_PENDING,
  // 18446744073709551616 is 2^64 for TOTAL_ALLOCATED. Frames must count up from 0, and once
  // STACK_0 is read the entry needs a TYPE line, so END is refused there although it is accepted
  // directly after the status lines.
  const Case cases[] = {
      {"hello\n",
       "1: expected \"Started log at <time>, write period = <seconds> seconds, stack "
       "depth = <depth>\""},
      {std::string(header) + "MAX_PENDING:1\n",
       "2: expected \"TIMESTAMP:<time>\" or a run header \"Started log at ...\""},
      {std::string(header) + "TIMESTAMP:x\nMAX_PENDING:-1\n",
       "3: expected \"MAX_PENDING:<decimal>\""},
      {std::string(header) + "TIMESTAMP:x\nMAX_PENDING:4294967296\n",
       "3: expected \"MAX_PENDING:<decimal>\""},
      {std::string(header) + "TIMESTAMP:x\nMAX_PENDING:1\nDISCARDED:0\n",
       "4: expected \"DISCARDED_EVENTS:<decimal>\""},
      {std::string(header) + status + "STACK_1:/a(0x1):f+0x1 (0x2)\n",
       "5: expected \"STACK_0" + frame_shape + ", \"TYPE:<caller type>\" or \"END\""},
      {std::string(header) + status + frame0 + "STACK_0:/a(0x1):f+0x1 (0x2)\n",
       "6: expected \"STACK_1" + frame_shape + " or \"TYPE:<caller type>\""},
      {std::string(header) + status + frame0 + "END\n",
       "6: expected \"STACK_1" + frame_shape + " or \"TYPE:<caller type>\""},
      {std::string(header) + status + frame0 + "STACK_1:/a(0x1):f+0x1 0x2\n",
       "6: expected \"STACK_1" + frame_shape + " or \"TYPE:<caller type>\""},
      {std::string(header) + status + "TYPE:MALLOC\n",
       "5: expected \"TYPE:\" and one of ALLOCATOR, JNI_ALLOCATOR, UNMATCHED_FREER, "
       "UNMATCHED_REALLOCER, UNMATCHED_JNI_FREER, UNMATCHED_JNI_REALLOCER"},
      {std::string(header) + status + "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:1\nTOTAL_FREED:0\n",
       "7: expected \"NUMBER_OF_ALLOCATIONS:<decimal>\""},
      {std::string(header) + status + "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:18446744073709551616\n",
       "6: expected \"TOTAL_ALLOCATED:<decimal>\""},
      // The key as the agent spells it, with a double S; the single-S spelling is wrong.
      {std::string(header) + status + "TYPE:UNMATCHED_JNI_REALLOCER\nUNMATCHED_REALLOCS:1\n",
       "6: expected \"UNMATCHED_REALLOCSS:<decimal>\""},
      {std::string(header) + status + "TYPE:UNMATCHED_JNI_FREER\nUNMATCHED_REALLOCSS:1\n",
       "6: expected \"UNMATCHED_FREES:<decimal>\""},
      {std::string(header) + status + "END\nEND\n",
       "6: expected \"TIMESTAMP:<time>\" or a run header \"Started log at ...\""},
      {std::string(header) + std::string(max_line_length + 1, 'x') + "\n",
       "2: expected a line of at most 1048576 bytes"},
  };
  TempDir dir;
  std::string file = dir.file("bad.log");
  for (const Case& c : cases) {
    report_test::write_text(file, c.text);
    auto result = run_tool({"summary", file});
    EXPECT_EQ(result.status, exit_malformed) << c.message;
    // The whole error output is compared, so a malformed line must give exactly one message and
    // nothing after it.
    EXPECT_EQ(result.err, file + ":" + c.message + "\n");
    // No partial report is printed, even where a complete snapshot precedes the bad line, as in
    // the case with two END lines.
    EXPECT_EQ(result.out, "");
  }
}

// Counts what a prefix of a report gives, read from memory.
struct Read {
  uint32_t snapshots = 0;
  size_t notes = 0;
};

Read read_prefix(const std::string& text) {
  Model model;
  read_report_text("cut.log", text, model);
  Read r;
  // No run is selected when the text ends before a header was read, for example for the empty
  // prefix; the count then stays 0.
  if (model.selected()) r.snapshots = static_cast<uint32_t>(model.selected()->snapshots.size());
  r.notes = model.notes().size();
  return r;
}

TEST(ReportReader, InputCutAtAnyByteReadsUpToTheLastCompleteSnapshot) {
  std::string text = std::string(header) + good_snapshot() + good_snapshot();
  // Both ends are included: cut 0 is the empty input, which gives no note, and cut text.size() is
  // the whole text with its two snapshots.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string prefix = text.substr(0, cut);
    // What a reader must make of it: complete snapshots, and a note for anything after.
    uint32_t complete = 0;
    // The boundary is the end of the last part that needs no note. It starts behind the header
    // line, or at 0 while that line has no newline yet, so a header cut anywhere, even just before
    // its newline, counts as leftover.
    size_t boundary = prefix.find('\n') == std::string::npos ? 0 : prefix.find('\n') + 1;
    // Each END line moves the boundary behind its four characters.
    for (size_t at = prefix.find("END\n"); at != std::string::npos;
         at = prefix.find("END\n", at + 1))
      ++complete, boundary = at + 4;
    // The last END counts without its newline, which the loop above cannot find. The newline in
    // front of it matters: a prefix cut after "MAX_PEND" also ends in "END" but completes nothing.
    if (prefix.ends_with("\nEND")) ++complete, boundary = prefix.size();
    bool leftover = boundary < prefix.size();
    Read r;
    // A line cut in the middle, such as "TYPE:ALLOC", must not be treated as malformed when the
    // input ends there.
    ASSERT_NO_THROW(r = read_prefix(prefix)) << "cut at " << cut;
    EXPECT_EQ(r.snapshots, complete) << "cut at " << cut;
    EXPECT_EQ(r.notes, leftover ? 1u : 0u) << "cut at " << cut;
  }
}

TEST(ReportReader, TruncatedSnapshotNoteTellsWhatWasRead) {
  TempDir dir;
  std::string file = dir.file("cut.log");
  std::string text = std::string(header) + good_snapshot() + status + frame0 + "TYPE:ALLOC";
  report_test::write_text(file, text);
  auto result = run_tool({"summary", "--json", file});
  EXPECT_EQ(result.status, exit_ok);
  EXPECT_EQ(result.err, file +
                            ":15: note: snapshot 2 is incomplete (the file ends before its END "
                            "line); read up to snapshot 1\n");
  auto json = report_test::parse_json(result.out);
  EXPECT_EQ(json["snapshots"].integer(), 1);
  // The JSON carries the same note as the error output, without the final newline.
  EXPECT_EQ(json["notes"][0].text + "\n", result.err);
}

// A process that died inside a snapshot and was started again appends a new run: the
// header stands on a line of its own, or follows the cut-off line without a newline.
TEST(ReportReader, NewRunInsideASnapshotEndsThePreviousRun) {
  std::string second = std::string(header) + good_snapshot();
  struct Case {
    std::string text;
    const char* note;
  };
  const Case cases[] = {
      {std::string(header) + good_snapshot() + status + frame0 + second,
       "restart.log:15: note: snapshot 2 is incomplete (a new run starts at line 19); read up to "
       "snapshot 1"},
      {std::string(header) + good_snapshot() + status + frame0 + "TYPE:ALLOCATOR\nTOTAL_ALL" +
           second,
       "restart.log:15: note: snapshot 2 is incomplete (a new run starts at line 20); read up to "
       "snapshot 1"},
      {std::string(header) + good_snapshot() + "TIMESTAMP:Mon Ja" + second,
       "restart.log:15: note: snapshot 2 is incomplete (a new run starts at line 15); read up to "
       "snapshot 1"},
      {std::string(header) + "TIMESTAMP:Mon Jan  6 09:01:00 2025\nMAX_PEN" + second,
       "restart.log:2: note: snapshot 1 is incomplete (a new run starts at line 3); the run has no "
       "complete snapshot"},
  };
  for (const Case& c : cases) {
    // The same text is read twice: once with run 1 selected, once with the default options, which
    // select the last run.
    ModelOptions first_run;
    first_run.run = 1;
    Model first(first_run), last;
    read_report_text("restart.log", c.text, first);
    read_report_text("restart.log", c.text, last);
    ASSERT_EQ(last.runs().size(), 2u) << c.note;
    // The note about the first run is kept although the second run is the selected one.
    EXPECT_EQ(last.notes(), std::vector<std::string>{c.note});
    // Expects 0 for the last case, whose first run breaks off in "MAX_PEN" before any END, and 1
    // for the other three.
    EXPECT_EQ(first.selected()->snapshots.size(),
              c.text.find("MAX_PEN\n") == std::string::npos &&
                      c.text.find("MAX_PENStarted") == std::string::npos
                  ? 1u
                  : 0u);
    EXPECT_EQ(last.selected()->snapshots.size(), 1u);
    // Runs that are not selected are still listed with their header line, so both models must
    // agree on where the second run starts.
    EXPECT_EQ(last.selected()->header.line, first.runs()[1].header.line);
  }
}

// Reading a file in chunks (lines cross chunk ends) gives what reading it whole gives.
TEST(ReportReader, ChunkedFileReadingMatchesInMemoryReading) {
  TempDir dir;
  std::string file = dir.file("big.log");
  GeneratorOptions options;
  options.stacks = 3000;
  options.snapshots = 12;
  options.runs = 2;
  std::string text;
  // The generated pieces are collected first, so that the file and the in-memory text hold the
  // same bytes.
  generate_report(options, [&](std::string_view piece) { text += piece; });
  ASSERT_GT(text.size(), 3u * (4u << 20));  // several chunks of the file reader
  report_test::write_text(file, text);
  Model from_file, from_memory;
  read_report_file(file, from_file);
  read_report_text(file, text, from_memory);
  ASSERT_EQ(from_file.stack_count(), from_memory.stack_count());
  // Keeps the comparison below from passing on an empty or tiny model.
  ASSERT_GT(from_file.stack_count(), 2000u);
  auto a = from_file.stack_stats(), b = from_memory.stack_stats();
  ASSERT_EQ(a.size(), b.size());
  // Stacks are compared by position, so both ways of reading must also give the same order.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].now, b[i].now);
    // Exact equality is intended for the floating-point slope: the same input must go through the
    // same arithmetic, however it was split.
    ASSERT_EQ(a[i].slope_per_minute, b[i].slope_per_minute);
    auto fa = from_file.frames(a[i].id), fb = from_memory.frames(b[i].id);
    ASSERT_EQ(fa.size(), fb.size());
    for (size_t k = 0; k < fa.size(); ++k) {
      ASSERT_EQ(fa[k].address, fb[k].address);
      // Symbols and objects are compared by name, each looked up in its own model, because an id
      // has a meaning within the model it came from.
      ASSERT_EQ(from_file.symbol_name(fa[k].symbol), from_memory.symbol_name(fb[k].symbol));
      ASSERT_EQ(from_file.object_name(fa[k].object), from_memory.object_name(fb[k].object));
    }
  }
  EXPECT_EQ(from_file.selected()->snapshots.size(), 12u);
  EXPECT_EQ(from_file.runs().size(), 2u);
}

}  // namespace
