// The reader's state machine and its two input sources (a file descriptor read in large
// chunks, plain or gzip, or text in memory). Single-threaded; one parser per input file.
#include "reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quorbel::report {

namespace {

constexpr std::string_view header_expected =
    "expected \"Started log at <time>, write period = <seconds> seconds, stack depth = <depth>\"";
constexpr std::string_view timestamp_expected =
    "expected \"TIMESTAMP:<time>\" or a run header \"Started log at ...\"";
constexpr std::string_view max_pending_expected = "expected \"MAX_PENDING:<decimal>\"";
constexpr std::string_view discarded_expected = "expected \"DISCARDED_EVENTS:<decimal>\"";
// This is the tail that follows a frame's index. frame_or_type puts the index it wants in front,
// so after three kept frames the message asks for "STACK_3" and this shape.
constexpr std::string_view frame_shape = ":<object>(<base>):<symbol>+<offset> (<address>)";
constexpr std::string_view type_expected =
    "expected \"TYPE:\" and one of ALLOCATOR, JNI_ALLOCATOR, UNMATCHED_FREER, "
    "UNMATCHED_REALLOCER, UNMATCHED_JNI_FREER, UNMATCHED_JNI_REALLOCER";
// The keys carry their colon, so cutting key.size() characters off a matching line leaves just the
// value.
constexpr std::string_view timestamp_key = "TIMESTAMP:";
constexpr std::string_view max_pending_key = "MAX_PENDING:";
constexpr std::string_view discarded_key = "DISCARDED_EVENTS:";
constexpr std::string_view type_key = "TYPE:";
constexpr std::string_view missed_key = "MISSED_SNAPSHOTS:";

// The count of complete snapshots is also the number of the last one, since numbering starts at 1
// in each run.
std::string read_up_to(uint32_t complete) {
  if (complete == 0) return "the run has no complete snapshot";
  return "read up to snapshot " + std::to_string(complete);
}

}  // namespace

FormatError::FormatError(const std::string& file, uint64_t line, const std::string& expected)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + expected), line_(line) {}

// The sink is held by reference and must outlive the parser.
ReportParser::ReportParser(std::string file, ReportSink& sink)
    : file_(std::move(file)), sink_(sink) {}

void ReportParser::fail(const std::string& expected) const {
  throw FormatError(file_, line_number_, expected);
}

// Takes one line without its newline. The count goes up before anything is parsed, so fail and the
// headers stored here name the current line, starting from 1. Exactly one state handler then sees
// the text.
void ReportParser::line(std::string_view text) {
  ++line_number_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  switch (state_) {
    case State::frames:
      frame_or_type(text);
      return;
    case State::counters:
      counter(text);
      return;
    case State::file_start: {
      auto fields = parse_header(text);
      if (!fields) fail(std::string(header_expected));
      start_run(*fields);
      return;
    }
    // The three states left, between_snapshots, max_pending and discarded, share one handler.
    default:
      snapshot_line(text);
  }
}

// A count of missed snapshots that was waiting for the old run's next snapshot is forgotten here,
// so the new run's first snapshot does not inherit it.
void ReportParser::start_run(const HeaderFields& fields) {
  missed_line_ = 0;
  RunHeader header;
  header.file = file_;
  header.line = line_number_;
  header.start_text = std::string(fields.start_text);
  header.start_time = parse_c_time(fields.start_text);
  header.write_period = fields.write_period;
  header.stack_depth = fields.stack_depth;
  run_snapshots_ = 0;
  state_ = State::between_snapshots;
  sink_.run_begins(header);
}

// A run header where a snapshot line was due, either whole or glued to the end of a line
// cut short: the process that wrote the snapshot died and a new one appended its run.
bool ReportParser::restart_inside(std::string_view text) {
  // The header is searched for anywhere in the line. If a writer stopped after "DISCARDED_EV" and
  // a new run was appended, the header is found at 12, and parsing starts there.
  size_t at = text.find(header_prefix);
  if (at == std::string_view::npos) return false;
  std::string_view header = text.substr(at);
  auto fields = parse_header(header);
  if (!fields) return false;
  // A header at the very start of a line between snapshots is an ordinary new run, with nothing
  // lost. In every other case a snapshot was cut. It has to be reported before start_run, which
  // resets the state and the snapshot count that the note is made from.
  if (state_ != State::between_snapshots || at != 0)
    drop_snapshot("a new run starts at line " + std::to_string(line_number_));
  start_run(*fields);
  return true;
}

void ReportParser::drop_snapshot(const std::string& why) {
  // Between snapshots, snapshot_ still describes an earlier one, so the note points at the current
  // line instead. With two complete snapshots in the run, the note says that snapshot 3 is
  // incomplete and that the run was read up to snapshot 2.
  uint64_t from = state_ == State::between_snapshots ? line_number_ : snapshot_.line;
  sink_.snapshot_incomplete(file_ + ":" + std::to_string(from) + ": note: snapshot " +
                            std::to_string(run_snapshots_ + 1) + " is incomplete (" + why + "); " +
                            read_up_to(run_snapshots_));
  state_ = State::between_snapshots;
}

void ReportParser::snapshot_line(std::string_view text) {
  if (state_ == State::between_snapshots) {
    // The agent's count of the snapshots it could not write, said before the next one.
    if (missed_line_ == 0 && text.starts_with(missed_key)) {
      // A count that does not parse falls through to the checks below, and so does a second such
      // line before the same snapshot, because missed_line_ is then set. Neither is a timestamp,
      // so they fail unless they contain a run header.
      if (auto value = parse_decimal(text.substr(missed_key.size()), UINT32_MAX)) {
        missed_ = static_cast<uint32_t>(*value);
        missed_line_ = line_number_;
        return;
      }
    }
    if (text.starts_with(timestamp_key)) {
      std::string_view time = text.substr(timestamp_key.size());
      // The time is free text, so a header glued to a cut timestamp would otherwise be swallowed
      // as part of it.
      if (time.find(header_prefix) != std::string_view::npos && restart_inside(text)) return;
      // Starting from a fresh header keeps the previous snapshot's missed_before and counts out of
      // this one.
      snapshot_ = SnapshotHeader{};
      if (missed_line_ != 0) {
        snapshot_.missed_before = missed_;
        sink_.note(file_ + ":" + std::to_string(missed_line_) + ": note: " +
                   std::to_string(missed_) + (missed_ == 1 ? " snapshot was" : " snapshots were") +
                   " not written before snapshot " + std::to_string(run_snapshots_ + 1) +
                   " (the agent could not write its report file then)");
        // Zero marks the count as used; line numbers start at 1, so it cannot be mistaken for a
        // real line.
        missed_line_ = 0;
      }
      snapshot_.line = line_number_;
      snapshot_.time_text = std::string(time);
      snapshot_.time = parse_c_time(time);
      state_ = State::max_pending;
      return;
    }
    if (!restart_inside(text)) fail(std::string(timestamp_expected));
    return;
  }
  // The two counts follow the timestamp in a fixed order, and this code reads either one. Only the
  // key, the error text and the field stored differ.
  bool pending = state_ == State::max_pending;
  std::string_view key = pending ? max_pending_key : discarded_key;
  std::optional<uint64_t> value;
  if (text.starts_with(key)) value = parse_decimal(text.substr(key.size()), UINT32_MAX);
  if (!value) {
    if (restart_inside(text)) return;
    fail(std::string(pending ? max_pending_expected : discarded_expected));
  }
  if (pending) {
    snapshot_.max_pending = static_cast<uint32_t>(*value);
    state_ = State::discarded;
    return;
  }
  snapshot_.discarded_events = static_cast<uint32_t>(*value);
  state_ = State::frames;
  arena_.clear();
  kept_.clear();
  // The sink hears of a snapshot only once all three of its header lines are read. One cut before
  // that reaches it as snapshot_incomplete without a snapshot_begins.
  sink_.snapshot_begins(snapshot_);
}

// Collects frames until a TYPE line closes the stack. A line that fits nowhere falls to the end,
// where it is either a new run's header or an error.
void ReportParser::frame_or_type(std::string_view text) {
  if (text.starts_with("STACK_")) {
    FrameFields fields;
    // Frames must be numbered from 0 without gaps. With two frames kept, only STACK_2 is accepted,
    // so a lost or repeated line is noticed.
    if (parse_frame(text, fields) && fields.index == kept_.size()) {
      // Keep the texts: the line's buffer is reused before the block is complete.
      kept_.push_back({arena_.size(), fields.object.size(), fields.symbol.size(), fields.base,
                       fields.offset, fields.address});
      // Object and symbol are stored back to back, and the kept frame records an offset, not a
      // pointer, because growing the arena can move it. A 7-byte object and a 1-byte symbol stored
      // at 0 put the next frame at 8.
      arena_.append(fields.object);
      arena_.append(fields.symbol);
      return;
    }
  } else if (text.starts_with(type_key)) {
    // TYPE is accepted with no frames before it; such a block reaches the sink with an empty
    // stack.
    auto type = caller_type_from_name(text.substr(type_key.size()));
    if (!type) {
      if (restart_inside(text)) return;
      fail(std::string(type_expected));
    }
    type_ = *type;
    type_line_ = line_number_;
    counter_index_ = 0;
    // Types differ in how many counters they list, so those a type does not list stay zero.
    counters_ = Counters{};
    state_ = State::counters;
    // END counts only between blocks. After a frame it is an error, since that stack has no type
    // or counters yet.
    return;
  } else if (kept_.empty() && text == "END") {
    ++run_snapshots_;
    state_ = State::between_snapshots;
    sink_.snapshot_ends(line_number_);
    return;
  }
  if (restart_inside(text)) return;
  if (kept_.empty())
    fail("expected \"STACK_0" + std::string(frame_shape) + "\", \"TYPE:<caller type>\" or \"END\"");
  fail("expected \"STACK_" + std::to_string(kept_.size()) + std::string(frame_shape) +
       "\" or \"TYPE:<caller type>\"");
}

// The counters must come in the order of the type's keys. The position of a key, not its name,
// picks the slot its value goes to.
void ReportParser::counter(std::string_view text) {
  const CounterKeys& keys = counter_keys(type_);
  std::string_view key = keys.keys[static_cast<size_t>(counter_index_)];
  std::optional<uint64_t> value;
  if (text.starts_with(key)) value = parse_decimal(text.substr(key.size()));
  if (!value) {
    if (restart_inside(text)) return;
    fail("expected \"" + std::string(key) + "<decimal>\"");
  }
  uint64_t* slots[] = {&counters_.allocated, &counters_.allocations, &counters_.freed,
                       &counters_.frees};
  *slots[counter_index_] = *value;
  if (++counter_index_ < keys.count) return;

  // Views are made only now, when the arena has stopped growing and its address is final.
  frames_.clear();
  for (const KeptFrame& kept : kept_) {
    const char* object = arena_.data() + kept.object_at;
    frames_.push_back({std::string_view(object, kept.object_size), kept.base,
                       std::string_view(object + kept.object_size, kept.symbol_size), kept.offset,
                       kept.address});
  }
  // The block's frames point into arena_, which is cleared right after the call, so a sink must
  // copy any text it wants to keep.
  sink_.block(Block{type_, frames_, counters_, type_line_});
  arena_.clear();
  kept_.clear();
  state_ = State::frames;
}

// Call once, after the last line, with whatever followed the last newline. Apart from a bare END,
// that text is never parsed, even if it looks whole, because it may have been cut short.
void ReportParser::finish(std::string_view unterminated) {
  if (!unterminated.empty()) {
    // The partial line is counted so that the notes below name it.
    ++line_number_;
    // "END" that lost only its newline still closes a complete snapshot.
    if (state_ == State::frames && kept_.empty() && unterminated == "END") {
      ++run_snapshots_;
      state_ = State::between_snapshots;
      sink_.snapshot_ends(line_number_);
      return;
    }
  }
  switch (state_) {
    case State::file_start:
      // An empty file ends without a word to the sink.
      if (!unterminated.empty())
        sink_.snapshot_incomplete(file_ + ":" + std::to_string(line_number_) +
                                  ": note: the file ends inside its first line; nothing to read");
      return;
    case State::between_snapshots:
      // Ending right after a complete snapshot, or after a run header, is a normal end. Leftover
      // text here means another snapshot had been started.
      if (unterminated.empty()) return;
      break;
    default:
      break;
  }
  drop_snapshot("the file ends before its END line");
}

namespace {

// Where a file's text comes from: the bytes of the descriptor, or, when they begin as gzip
// does, what they decompress to (every member in turn: the agent writes one per snapshot).
class TextSource {
 public:
  // The descriptor is borrowed: this class reads it but leaves closing it to the caller.
  TextSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    // Two bytes tell gzip apart; standard input cannot seek back, so they are kept.
    while (held_ < 2) {
      // A pipe may deliver a single byte at a time, hence the loop. Input shorter than two bytes
      // is taken as plain text.
      ssize_t got = ::read(fd_, start_ + held_, 2 - held_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
      if (got == 0) break;
      held_ += static_cast<size_t>(got);
    }
    compressed_ = held_ == 2 && static_cast<unsigned char>(start_[0]) == 0x1f &&
                  static_cast<unsigned char>(start_[1]) == 0x8b;
    if (compressed_) {
      input_.reset(new char[input_size]);
      // Inflate has to see the two peeked bytes as well, as they begin the gzip header. They
      // become the first input, and held_ drops to 0.
      std::memcpy(input_.get(), start_, held_);
      stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
      stream_.avail_in = static_cast<uInt>(held_);
      held_ = 0;
      // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error(name_ + ": zlib could not be set up");
      inflating_ = true;
    }
  }
  ~TextSource() {
    if (inflating_) inflateEnd(&stream_);
  }
  // zlib's internal state belongs to this one z_stream; a copy would end it twice.
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  // Up to n bytes of text; 0 at the end.
  size_t read(char* out, size_t n) {
    if (!compressed_) return read_plain(out, n);
    return read_compressed(out, n);
  }

 private:
  static constexpr size_t input_size = 1 << 20;

  size_t read_plain(char* out, size_t n) {
    // The peeked bytes go out first, as a short read of their own. The caller must accept fewer
    // bytes than it asked for, since only 0 means the end.
    if (held_ != 0) {
      size_t given = std::min(held_, n);
      std::memcpy(out, start_, given);
      std::memmove(start_, start_ + given, held_ - given);
      held_ -= given;
      return given;
    }
    for (;;) {
      ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw std::runtime_error(name_ + ": " + std::strerror(errno));
    }
  }

  // Makes sure inflate has input, and returns false once the descriptor is exhausted. The buffer
  // is overwritten only when all of it has been used.
  bool refill() {
    if (stream_.avail_in != 0) return true;
    if (input_end_) return false;
    for (;;) {
      ssize_t got = ::read(fd_, input_.get(), input_size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
      if (got == 0) {
        input_end_ = true;
        return false;
      }
      consumed_before_ += static_cast<uint64_t>(got);
      stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
      stream_.avail_in = static_cast<uInt>(got);
      return true;
    }
  }

  size_t read_compressed(char* out, size_t n) {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
    const uInt wanted = stream_.avail_out;
    // Loops until at least one byte comes out, because inflate can consume a header or trailer
    // without producing text, and returning 0 then would look like the end.
    while (stream_.avail_out == wanted && !ended_) {
      if (member_done_) {
        // Another member follows, or the input ends here.
        if (!refill()) {
          ended_ = true;
          break;
        }
        if (stream_.avail_in >= 1 && static_cast<unsigned char>(*stream_.next_in) != 0x1f) {
          // What follows the last member is not another: it is left unread, as gzip does.
          ended_ = true;
          break;
        }
        // Reuses the allocated state for the next member and keeps the gzip setting.
        inflateReset(&stream_);
        member_done_ = false;
      }
      // A file cut inside a member (a writer killed while writing) ends there: the parser
      // drops the snapshot it was in, as it does for a plain file.
      if (!refill()) {
        ended_ = true;
        break;
      }
      int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        member_done_ = true;
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        throw std::runtime_error(name_ + ": the compressed data is damaged near byte " +
                                 std::to_string(consumed_before_ - stream_.avail_in));
      }
    }
    return wanted - stream_.avail_out;
  }

  int fd_;
  std::string name_;
  char start_[2];
  size_t held_ = 0;
  bool compressed_ = false;
  bool inflating_ = false;
  z_stream stream_{};
  std::unique_ptr<char[]> input_;
  bool input_end_ = false;
  bool member_done_ = false;
  bool ended_ = false;
  uint64_t consumed_before_ = 2;  // input bytes read so far (the two peeked included)
};

// Feeds a parser from a descriptor, in chunks of `chunk` bytes; lines may span chunks.
void read_descriptor(int fd, const std::string& name, ReportSink& sink) {
  constexpr size_t chunk = 4 << 20;
  ReportParser parser(name, sink);
  TextSource source(fd, name);
  // The extra room holds an unfinished line. At most max_line_length bytes are carried over, so
  // each read has room for at least a full chunk and 0 can only mean the end of input.
  std::unique_ptr<char[]> buffer(new char[chunk + max_line_length]);
  size_t filled = 0;  // bytes held: the unfinished line at the front, then new data
  for (;;) {
    size_t got = source.read(buffer.get() + filled, chunk + max_line_length - filled);
    if (got == 0) break;
    size_t end = filled + got;
    const char* at = buffer.get();
    const char* stop = buffer.get() + end;
    while (const char* newline = static_cast<const char*>(std::memchr(at, '\n', stop - at))) {
      // Leaves `at` on the overlong line, so the length check after the loop raises the error.
      if (static_cast<size_t>(newline - at) > max_line_length) break;
      parser.line(std::string_view(at, newline - at));
      at = newline + 1;
    }
    filled = static_cast<size_t>(stop - at);
    // This also stops a line whose newline has not arrived yet, before it can fill the buffer. The
    // parser has not seen the line, hence lines_read() + 1.
    if (filled > max_line_length)
      throw FormatError(name, parser.lines_read() + 1,
                        "expected a line of at most " + std::to_string(max_line_length) + " bytes");
    // The parser is done with the earlier lines, so the remainder may overwrite them; the two
    // ranges can overlap.
    std::memmove(buffer.get(), at, filled);
  }
  parser.finish(std::string_view(buffer.get(), filled));
}

}  // namespace

void read_report_file(const std::string& path, ReportSink& sink) {
  if (path == "-") {
    read_descriptor(0, "<stdin>", sink);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Format errors, read errors and whatever the sink throws all pass through here, so the
  // descriptor is closed before the exception goes on.
  try {
    read_descriptor(fd, path, sink);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Applies the same line rules and length limit to text in memory. Lines are passed as views into
// `text` without copying, and gzip is not unpacked on this path.
void read_report_text(const std::string& name, std::string_view text, ReportSink& sink) {
  ReportParser parser(name, sink);
  size_t at = 0;
  while (at < text.size()) {
    size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;
    if (newline - at > max_line_length)
      throw FormatError(name, parser.lines_read() + 1,
                        "expected a line of at most " + std::to_string(max_line_length) + " bytes");
    parser.line(text.substr(at, newline - at));
    at = newline + 1;
  }
  if (text.size() - at > max_line_length)
    throw FormatError(name, parser.lines_read() + 1,
                      "expected a line of at most " + std::to_string(max_line_length) + " bytes");
  // The rest may be empty, when the text ended in a newline; finish is still needed to report a
  // snapshot left open.
  parser.finish(text.substr(at));
}

}  // namespace quorbel::report
