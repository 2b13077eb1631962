// The streaming reader: malformed lines with their exact messages and exit status, input
// cut at any byte, a run restarted inside a snapshot, and reading in chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "generator.h"
#include "model.h"
#include "report_test_util.h"

using namespace quorbel::report;
using report_test::run_tool;
using report_test::TempDir;
using report_test::ToolResult;

namespace {

constexpr const char* header =
    "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3\n";
constexpr const char* status =
    "TIMESTAMP:Mon Jan  6 09:01:00 2025\nMAX_PENDING:1\nDISCARDED_EVENTS:0\n";
// The frame lines count up from STACK_0 in every snapshot. A case that puts STACK_1 first, or
// STACK_0 twice, is malformed.
constexpr const char* frame0 = "STACK_0:/lib/a.so(0x1000):f+0x1 (0x1001)\n";
constexpr const char* frame1 = "STACK_1:/lib/a.so(0x1000):g+0x2 (0x1102)\n";
// The four counters of an ALLOCATOR block must come in this order. A block that goes from
// TOTAL_ALLOCATED straight to TOTAL_FREED is reported as lacking NUMBER_OF_ALLOCATIONS.
constexpr const char* counters =
    "TOTAL_ALLOCATED:10\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";

std::string good_snapshot() {
  return std::string(status) + frame0 + frame1 + "TYPE:ALLOCATOR\n" + counters +
         "TYPE:UNMATCHED_REALLOCER\nUNMATCHED_REALLOCSS:2\nEND\n";
}

// Each text is wrong in one place, and the number that opens its message is the line where reading
// stops. The two decimal overflows are the first values that no longer fit: 4294967296 is 2 to the
// power 32, for MAX_PENDING, and 18446744073709551616 is 2 to the power 64, for TOTAL_ALLOCATED.
// What is expected also depends on the state: with no frame read yet END is allowed, but after
// STACK_0 only another frame or a TYPE line is.
TEST(ReportReader, MalformedLinesNameFileLineAndWhatWasExpected) {
  // The tail of the frame pattern shared by the messages. It ends with the closing quote, so a
  // case adds only the frame number before it and the alternatives after it.
  const std::string frame_shape = ":<object>(<base>):<symbol>+<offset> (<address>)\"";
  struct Case {
    std::string text;
    std::string message;  // after "<file>:"
  };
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
    // Every case overwrites the same file, so one path serves for all the expected messages.
    report_test::write_text(file, c.text);
    auto result = run_tool({"summary", file});
    EXPECT_EQ(result.status, exit_malformed) << c.message;
    // The whole of standard error is compared, so a second message or a changed word fails.
    // Standard output must stay empty, which means that no part of a summary is printed before the
    // error is found.
    EXPECT_EQ(result.err, file + ":" + c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// Counts what a prefix of a report gives, read from memory.
struct Read {
  uint32_t snapshots = 0;
  size_t notes = 0;
};

// Reads through the library and not through the tool, so that the test below can afford one call
// for every possible cut. An exception from the reader passes through to the caller, which checks
// for it.
Read read_prefix(const std::string& text) {
  Model model;
  read_report_text("cut.log", text, model);
  Read r;
  // A text without a usable run, such as the empty prefix, may leave nothing selected. The count
  // then stays 0.
  if (model.selected()) r.snapshots = static_cast<uint32_t>(model.selected()->snapshots.size());
  r.notes = model.notes().size();
  return r;
}

// The loop computes from the raw text what the reader should find, without using the reader's own
// parsing. Both ends are included: cut 0 is the empty input, which must give no snapshot and no
// note, and the last cut is the whole text with two snapshots.
TEST(ReportReader, InputCutAtAnyByteReadsUpToTheLastCompleteSnapshot) {
  std::string text = std::string(header) + good_snapshot() + good_snapshot();
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string prefix = text.substr(0, cut);
    // What a reader must make of it: complete snapshots, and a note for anything after.
    uint32_t complete = 0;
    // The boundary is the end of the last thing read completely. A header counts only with its
    // newline, so until then the boundary is 0 and any byte at all is a leftover that needs a
    // note.
    size_t boundary = prefix.find('\n') == std::string::npos ? 0 : prefix.find('\n') + 1;
    // Each END line moves the boundary to just past its four characters. MAX_PENDING does not
    // match, because its END is followed by ING and not by a newline.
    for (size_t at = prefix.find("END\n"); at != std::string::npos;
         at = prefix.find("END\n", at + 1))
      ++complete, boundary = at + 4;
    // An END that has lost only its newline still completes the snapshot. The newline in front is
    // needed in the pattern: a cut after "MAX_PEND" also ends in END but is the middle of a key.
    if (prefix.ends_with("\nEND")) ++complete, boundary = prefix.size();
    bool leftover = boundary < prefix.size();
    // Declared outside the macro because the assignment happens inside it, and the checks after it
    // need the value.
    Read r;
    ASSERT_NO_THROW(r = read_prefix(prefix)) << "cut at " << cut;
    EXPECT_EQ(r.snapshots, complete) << "cut at " << cut;
    // One note at most, however many lines are left over. A cut exactly at a boundary gives none.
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
  // The note in the JSON is the same text as on standard error, file name and line included, only
  // without the newline.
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
    // The same text is read twice, once asking for run 1 and once with the default options, which
    // must pick the last run. This shows that the broken run keeps its complete snapshots and that
    // the new one is unaffected.
    ModelOptions first_run;
    first_run.run = 1;
    Model first(first_run), last;
    read_report_text("restart.log", c.text, first);
    read_report_text("restart.log", c.text, last);
    ASSERT_EQ(last.runs().size(), 2u) << c.note;
    EXPECT_EQ(last.notes(), std::vector<std::string>{c.note});
    // The last case breaks off in its first snapshot, so its first run has none. The others
    // completed one before the cut.
    EXPECT_EQ(first.selected()->snapshots.size(),
              c.text.find("MAX_PEN\n") == std::string::npos &&
                      c.text.find("MAX_PENStarted") == std::string::npos
                  ? 1u
                  : 0u);
    EXPECT_EQ(last.selected()->snapshots.size(), 1u);
    // Compares the header lines to prove that the default choice is the second run, as the
    // snapshot count alone could also fit the first.
    EXPECT_EQ(last.selected()->header.line, first.runs()[1].header.line);
  }
}

// Reading a file in chunks (lines cross chunk ends) gives what reading it whole gives.
TEST(ReportReader, ChunkedFileReadingMatchesInMemoryReading) {
  TempDir dir;
  std::string file = dir.file("big.log");
  GeneratorOptions options;
  // Sizes chosen to make the report large enough for the check below. Lowering them can make the
  // text fit in too few chunks and leave the chunk ends untested.
  options.stacks = 3000;
  options.snapshots = 12;
  options.runs = 2;
  std::string text;
  generate_report(options, [&](std::string_view piece) { text += piece; });
  // The limit is 3 times 4 MiB, or 12582912 bytes.
  ASSERT_GT(text.size(), 3u * (4u << 20));  // several chunks of the file reader
  report_test::write_text(file, text);
  Model from_file, from_memory;
  read_report_file(file, from_file);
  // Given the same name as the file, so that the two models differ only in how the bytes arrived.
  read_report_text(file, text, from_memory);
  ASSERT_EQ(from_file.stack_count(), from_memory.stack_count());
  ASSERT_GT(from_file.stack_count(), 2000u);
  auto a = from_file.stack_stats(), b = from_memory.stack_stats();
  ASSERT_EQ(a.size(), b.size());
  // The entries are compared by position, so the order must agree as well as the values.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].now, b[i].now);
    ASSERT_EQ(a[i].slope_per_minute, b[i].slope_per_minute);
    auto fa = from_file.frames(a[i].id), fb = from_memory.frames(b[i].id);
    ASSERT_EQ(fa.size(), fb.size());
    for (size_t k = 0; k < fa.size(); ++k) {
      ASSERT_EQ(fa[k].address, fb[k].address);
      // Symbols and objects are compared by name, each looked up in its own model, because a
      // number in a frame has a meaning only within the model that holds it.
      ASSERT_EQ(from_file.symbol_name(fa[k].symbol), from_memory.symbol_name(fb[k].symbol));
      ASSERT_EQ(from_file.object_name(fa[k].object), from_memory.object_name(fb[k].object));
    }
  }
  EXPECT_EQ(from_file.selected()->snapshots.size(), 12u);
  EXPECT_EQ(from_file.runs().size(), 2u);
}

}  // namespace

// ---- What the agent adds for a full disk, and compressed reports ----------------------------

namespace {

// The text as the agent writes output=NAME.gz: one gzip member per unit (the header, each
// snapshot).
std::string gzip_members(const std::string& text) {
  std::string result;
  size_t at = 0;
  while (at < text.size()) {
    // The search is for END as a whole line, and the 5 added below is the length of that pattern,
    // which keeps the newline in the unit. Text after the last END becomes a final unit of its
    // own.
    size_t end = text.find("\nEND\n", at);
    size_t header_end = text.find('\n', at) + 1;
    end = text.compare(at, 15, "Started log at ") == 0 ? header_end
          : end == std::string::npos                   ? text.size()
                                                       : end + 5;
    // Zeroed so that zlib uses its default allocation functions.
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer has room for the worst case, so a single call with Z_FINISH must reach the end of
    // the stream. The string is then shortened to the bytes written.
    std::string out(deflateBound(&stream, end - at), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    stream.avail_in = static_cast<uInt>(end - at);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    result += out;
    at = end;
  }
  return result;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched string
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// "MISSED_SNAPSHOTS:<n>" before a TIMESTAMP says how many snapshots the agent could not
// write (its disk was full): a note, and the snapshots read as usual.
TEST(ReportReader, MissedSnapshotsLineIsANote) {
  std::string text = std::string(header) + good_snapshot() + "MISSED_SNAPSHOTS:3\n" +
                     good_snapshot() + "MISSED_SNAPSHOTS:1\n" + good_snapshot();
  Model model;
  read_report_text("full.log", text, model);
  ASSERT_EQ(model.runs().size(), 1u);
  EXPECT_EQ(model.selected()->snapshots.size(), 3u);
  EXPECT_EQ(model.notes(),
            (std::vector<std::string>{
                "full.log:15: note: 3 snapshots were not written before snapshot 2 (the agent "
                "could not write its report file then)",
                "full.log:29: note: 1 snapshot was not written before snapshot 3 (the agent "
                "could not write its report file then)"}));
  // It stands only before a TIMESTAMP line.
  TempDir dir;
  std::string file = dir.file("bad.log");
  report_test::write_text(file, std::string(header) + "MISSED_SNAPSHOTS:1\nEND\n");
  auto result = run_tool({"summary", file});
  EXPECT_EQ(result.status, exit_malformed);
  EXPECT_EQ(result.err, file +
                            ":3: expected \"TIMESTAMP:<time>\" or a run header \"Started log "
                            "at ...\"\n");
}

// Every command reads a gzip report (one member per snapshot, as the agent writes) as it
// reads the plain text, and standard input too; a file cut inside a member reads up to the
// snapshot before it.
TEST(ReportReader, CompressedReportsReadAsPlainOnesByEveryCommand) {
  GeneratorOptions options;
  options.stacks = 200;
  options.snapshots = 6;
  std::string text;
  generate_report(options, [&](std::string_view piece) { text += piece; });
  TempDir dir;
  const std::string plain = dir.file("r.log"), compressed = dir.file("r.log.gz");
  const std::string packed = gzip_members(text);
  report_test::write_text(plain, text);
  report_test::write_text(compressed, packed);
  const std::vector<std::vector<std::string>> commands = {
      {"summary"}, {"leaks"}, {"diff"}, {"flame"}, {"html"}, {"summary", "--json"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    // The file goes after the options of the command, so one helper serves both the bare commands
    // and the one with --json.
    auto with = [&](const std::string& file) {
      std::vector<std::string> args = command;
      args.push_back(file);
      return run_tool(args);
    };
    ToolResult a = with(plain), b = with(compressed);
    EXPECT_EQ(a.status, exit_ok) << a.err;
    EXPECT_EQ(b.status, exit_ok) << b.err;
    // The output contains the name of the file, so the compressed name is changed to the plain one
    // before comparing.
    EXPECT_EQ(replaced(b.out, compressed, plain), a.out);
    EXPECT_EQ(replaced(b.err, compressed, plain), a.err);
  }
  ToolResult across = run_tool({"diff", plain, compressed});
  EXPECT_EQ(across.status, exit_ok) << across.err;

  // Standard input, compressed.
  int saved = dup(0);
  int in = open(compressed.c_str(), O_RDONLY);
  dup2(in, 0);
  close(in);
  ToolResult piped = run_tool({"summary", "-"});
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(piped.status, exit_ok) << piped.err;
  EXPECT_EQ(replaced(piped.out, "<stdin>", plain), run_tool({"summary", plain}).out);

  // Cut inside the last member: the last snapshot is dropped with a note.
  report_test::write_text(compressed, packed.substr(0, packed.size() - 30));
  Model model;
  read_report_file(compressed, model);
  EXPECT_EQ(model.selected()->snapshots.size(), 5u);
  ASSERT_EQ(model.notes().size(), 1u);
  EXPECT_NE(model.notes()[0].find("snapshot 6 is incomplete"), std::string::npos);
  // Damaged data is an error, not a silent end.
  std::string damaged = packed;
  // XOR with 0x55 flips four bits, so each of the two bytes is certain to change. Only failure is
  // checked, not the message, since what breaks depends on where the middle falls.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  report_test::write_text(compressed, damaged);
  ToolResult bad = run_tool({"summary", compressed});
  EXPECT_NE(bad.status, exit_ok);
}
