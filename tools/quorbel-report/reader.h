// Streaming reader of report files (plain, or gzip members as the agent writes for a .gz
// output, told by their first bytes; "-" is standard input). It holds one block's frames and one
// read buffer at a time, never the file: a multi-gigabyte report needs as much memory as its
// longest line. Lines are checked strictly; a line that does not fit where it stands is an error
// "file:line: what was expected". The end of the input inside a snapshot (a process that
// died while writing, a file still being written) and a new run header inside a snapshot
// (a process restarted after such a death) drop that snapshot with a note instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace quorbel::report {

struct RunHeader {
  std::string file;
  uint64_t line = 0;
  std::string start_text;
  std::optional<int64_t> start_time;  // seconds since the epoch, when the text parses
  int64_t write_period = 0;
  int64_t stack_depth = 0;
};

struct SnapshotHeader {
  uint64_t line = 0;  // of its TIMESTAMP line
  std::string time_text;
  std::optional<int64_t> time;
  uint32_t max_pending = 0;
  uint32_t discarded_events = 0;
  // Snapshots the agent could not write just before this one (a full disk): its
  // "MISSED_SNAPSHOTS:<n>" line before TIMESTAMP.
  uint32_t missed_before = 0;
};

// One frame as read; the views live until the sink's block() returns.
struct FrameText {
  std::string_view object;
  uint64_t base = 0;
  std::string_view symbol;
  uint64_t offset = 0;
  uint64_t address = 0;
};

struct Block {
  CallerType type = CallerType::allocator;
  std::span<const FrameText> frames;
  Counters counters;
  uint64_t line = 0;  // of its type line
};

// Receives what the reader finds, in file order.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void run_begins(const RunHeader& header) = 0;
  virtual void snapshot_begins(const SnapshotHeader& header) = 0;
  virtual void block(const Block& block) = 0;
  virtual void snapshot_ends(uint64_t end_line) = 0;
  // The snapshot being read (possibly only its status lines) is incomplete and dropped.
  virtual void snapshot_incomplete(const std::string& note) = 0;
  // Something worth saying that drops nothing (snapshots the agent could not write).
  virtual void note(const std::string& text) = 0;
};

// A malformed line. what() is the whole "file:line: expected ..." text.
class FormatError : public std::runtime_error {
 public:
  FormatError(const std::string& file, uint64_t line, const std::string& expected);
  uint64_t line() const { return line_; }

 private:
  uint64_t line_;
};

inline constexpr size_t max_line_length = 1 << 20;

// The state machine over lines. Feed it every complete line (without the newline), then
// finish() with the unterminated rest of the input, if any.
class ReportParser {
 public:
  ReportParser(std::string file, ReportSink& sink);
  void line(std::string_view text);
  void finish(std::string_view unterminated);
  uint64_t lines_read() const { return line_number_; }

 private:
  enum class State { file_start, between_snapshots, max_pending, discarded, frames, counters };

  void start_run(const HeaderFields& fields);
  bool restart_inside(std::string_view text);
  void snapshot_line(std::string_view text);
  void frame_or_type(std::string_view text);
  void counter(std::string_view text);
  void drop_snapshot(const std::string& why);
  [[noreturn]] void fail(const std::string& expected) const;

  std::string file_;
  ReportSink& sink_;
  State state_ = State::file_start;
  uint64_t line_number_ = 0;
  uint32_t run_snapshots_ = 0;  // complete snapshots of the current run
  uint32_t missed_ = 0;         // from a MISSED_SNAPSHOTS line, for the snapshot that follows
  uint64_t missed_line_ = 0;
  SnapshotHeader snapshot_;
  CallerType type_ = CallerType::allocator;
  int counter_index_ = 0;
  Counters counters_;
  uint64_t type_line_ = 0;
  // The current block's frames: texts copied into one arena, fields beside them.
  struct KeptFrame {
    size_t object_at, object_size, symbol_size;
    uint64_t base, offset, address;
  };
  std::string arena_;
  std::vector<KeptFrame> kept_;
  std::vector<FrameText> frames_;
};

// Reads a whole file ("-" is standard input) through a parser. Throws FormatError for a
// malformed line and std::runtime_error ("file: reason") when the file cannot be read.
void read_report_file(const std::string& path, ReportSink& sink);
// The same over text in memory, named `name` in messages.
void read_report_text(const std::string& name, std::string_view text, ReportSink& sink);

}  // namespace quorbel::report
