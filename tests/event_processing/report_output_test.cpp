// The report file kept whole: the end of its last complete unit, the refusals of the open
// (symbolic links, files that are not reports), units cut back when a write fails (a file
// size limit stands in for a full disk), gzip members, rotation at the cap, and a file
// moved or truncated under the writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

class scratch {
 public:
  scratch() {
    path_ = std::filesystem::temp_directory_path() / "quorbel-output-XXXXXX";
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
  }
  ~scratch() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every gzip member of the text, decompressed in turn.
std::vector<std::string> members(const std::string& compressed) {
  std::vector<std::string> result;
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  while (stream.avail_in > 0) {
    std::string text;
    int status;
    do {
      char buffer[4096];
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      status = inflate(&stream, Z_NO_FLUSH);
      text.append(buffer, sizeof buffer - stream.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    if (status != Z_STREAM_END) break;
    result.push_back(text);
    inflateReset(&stream);
  }
  inflateEnd(&stream);
  return result;
}

const std::string kHeader =
    "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3\n";

std::string snapshot(int number, size_t frames) {
  std::string text = "TIMESTAMP:Mon Jan  6 09:0" + std::to_string(number % 10) + ":00 2025\n" +
                     "MAX_PENDING:1\nDISCARDED_EVENTS:0\n";
  for (size_t i = 0; i < frames; ++i) {
    text += "STACK_0:/lib/libx.so(0x1000):f" + std::to_string(i) + "+0x1 (0x1001)\n";
    text +=
        "TYPE:ALLOCATOR\nTOTAL_ALLOCATED:1\nNUMBER_OF_ALLOCATIONS:1\nTOTAL_FREED:0\n"
        "NUMBER_OF_FREES:0\n";
  }
  return text + "END\n";
}

uint64_t complete_length_of(const std::string& text, bool compressed = false) {
  FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
  uint64_t length = _complete_length(fileno(file), text.size(), compressed);
  std::fclose(file);
  return length;
}

// Whatever a writer killed mid-snapshot leaves is cut back to the end of the last "END" or
// run header line; a whole report is left as it is.
TEST(ReportCompleteLength, EndsAfterTheLastEndOrHeaderLine) {
  const std::string one = kHeader + snapshot(1, 2);
  const struct {
    const char* what;
    std::string text;
    size_t complete;
  } cases[] = {
      {"header alone", kHeader, kHeader.size()},
      {"whole", one, one.size()},
      {"torn snapshot", one + "TIMESTAMP:Mon\nMAX_PENDING:1\nSTACK_0:/lib", one.size()},
      {"torn after a whole line", one + snapshot(2, 3).substr(0, 60), one.size()},
      {"END lost its newline", one + "TIMESTAMP:x\nEND", one.size()},
      {"missed count, then nothing", one + "MISSED_SNAPSHOTS:2\n", one.size()},
      {"a second run's header", one + kHeader, one.size() + kHeader.size()},
      {"torn header", kHeader.substr(0, 20), 0},
      {"header of a torn second run", one + kHeader.substr(0, 30), one.size()},
      {"torn first snapshot", kHeader + "TIMESTAMP:Mon\n", kHeader.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(complete_length_of(c.text), c.complete);
  }
}

// Snapshots of every size, cut anywhere: the lines that end units fall on every offset of
// the 64 KiB chunks the scan reads backwards.
TEST(ReportCompleteLength, FindsTheLastUnitAcrossChunks) {
  std::mt19937 random(29);
  for (int round = 0; round < 40; ++round) {
    std::string text = kHeader;
    size_t snapshots = 1 + random() % 4;
    for (size_t i = 0; i < snapshots; ++i) text += snapshot(static_cast<int>(i), random() % 900);
    const size_t whole = text.size();
    std::string torn = snapshot(9, 1 + random() % 2000);
    size_t kept = random() % torn.size();  // never all of it: its END stays off
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(complete_length_of(text), whole);
    EXPECT_EQ(complete_length_of(text + torn.substr(0, kept)), whole);
  }
}

// ---- Opening --------------------------------------------------------------------------------

TEST(ReportOpen, RefusesLinksAndFilesThatAreNotReports) {
  scratch dir;
  const std::string victim = dir.file("victim");
  spit(victim, "root:x:0:0\n");
  ASSERT_EQ(symlink(victim.c_str(), dir.file("link.log").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling.log").c_str()), 0);
  spit(dir.file("notes.log"), "my notes\n");
  spit(dir.file("empty.log"), "");
  spit(dir.file("plain.log.gz"), kHeader);  // a plain report under a .gz name
  spit(dir.file("old.log"), kHeader + snapshot(1, 1));
  const struct {
    const char* name;
    bool compressed;
    int result;
  } cases[] = {
      {"link.log", false, kReportIsLink},
      {"dangling.log", false, kReportIsLink},
      {"notes.log", false, kReportNotReport},
      {"plain.log.gz", true, kReportNotReport},
      {"empty.log", false, 0},
      {"old.log", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_opened opened;
    int result = _open_report_locked(dir.file(c.name).c_str(), c.compressed, false, &opened);
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      EXPECT_FALSE(opened.created);
      close(opened.descriptor);
    }
  }
  EXPECT_EQ(slurp(victim), "root:x:0:0\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

TEST(ReportOpen, CutsATornTailUnlessOnlyChecking) {
  scratch dir;
  const std::string name = dir.file("report.log");
  const std::string whole = kHeader + snapshot(1, 3);
  const std::string torn = whole + snapshot(2, 3).substr(0, 100);
  for (bool check_only : {true, false}) {
    SCOPED_TRACE(check_only ? "checking" : "opening");
    spit(name, torn);
    report_opened opened;
    ASSERT_EQ(_open_report_locked(name.c_str(), false, check_only, &opened), 0);
    EXPECT_EQ(opened.cut, 100u);
    EXPECT_EQ(opened.length, check_only ? torn.size() : whole.size());
    close(opened.descriptor);
    EXPECT_EQ(slurp(name), check_only ? torn : whole);
  }
}

TEST(ReportOpen, NewReportsAreTheOwnersAlone) {
  scratch dir;
  mode_t saved = umask(022);
  report_opened opened;
  ASSERT_EQ(_open_report_locked(dir.file("new.log").c_str(), false, false, &opened), 0);
  umask(saved);
  EXPECT_TRUE(opened.created);
  struct stat status;
  ASSERT_EQ(fstat(opened.descriptor, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  close(opened.descriptor);
}

// ---- Units cut back when writing fails --------------------------------------------------

// Runs body in a child, its standard error in a file; the child's exit status and that text.
template <typename Body>
std::pair<int, std::string> in_child(const scratch& dir, Body body) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    int err = open(dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          slurp(dir.file("stderr.txt"))};
}

// A file size limit fails writes as a full disk does (EFBIG instead of ENOSPC, with
// SIGXFSZ ignored): every unit that does not fit is cut off whole, including one written in
// several pieces; the next unit written says how many were missed; one warning says that
// writing failed and one that it works again.
TEST(ReportUnits, FailedUnitsAreCutBackAndCounted) {
  scratch dir;
  const std::string name = dir.file("report.log");
  auto [status, err] = in_child(dir, [&] {
    signal(SIGXFSZ, SIG_IGN);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    report_output out;
    _output_adopt(&out, fd);
    out.name = "report.log";
    auto unit = [&](const std::string& text) {
      report_text t;
      _text_begin(&t, &out);
      // In 1000-byte puts, so that a large unit goes out in several pieces.
      for (size_t at = 0; at < text.size(); at += 1000)
        _text_put(&t, text.data() + at, std::min<size_t>(1000, text.size() - at));
      return _text_finish(&t);
    };
    const std::string small(1500, 's');
    const std::string large = std::string(kTextPieceSize + kTextPieceSize / 2, 'L');
    rlimit limit = {5000, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool results[4] = {unit(small + "\n"), unit(small + "\n"), unit(small + "\n"),
                       unit(small + "\n")};
    if (!results[0] || !results[1] || !results[2] || results[3]) return 10;
    limit.rlim_cur = 4500 + kTextPieceSize + 100;  // the first piece of the large unit fits
    setrlimit(RLIMIT_FSIZE, &limit);
    if (unit(large + "\n")) return 11;
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    if (!unit("after\n")) return 12;
    if (!unit("again\n")) return 13;
    return out.missed == 0 ? 0 : 14;
  });
  EXPECT_EQ(status, 0) << err;
  const std::string small(1500, 's');
  EXPECT_EQ(slurp(name),
            small + "\n" + small + "\n" + small + "\n" + "MISSED_SNAPSHOTS:2\nafter\nagain\n");
  EXPECT_EQ(err,
            "QUORBEL WARNING: Couldn't write report file report.log. Errno=27:File too large. It "
            "is kept whole up to its last complete snapshot; the snapshots not written are "
            "counted in the next one File: src/event_processing, Line 1602\n"
            "QUORBEL WARNING: Report file report.log is written again; 2 snapshots were not "
            "written before this one File: src/event_processing, Line 1604\n");
}

// ---- gzip members ---------------------------------------------------------------------------

TEST(ReportGzip, OneMemberPerUnitAndTheLastWholeOneFound) {
  const char* why = nullptr;
  ASSERT_TRUE(gzip_load(&why)) << why;
  scratch dir;
  const std::string name = dir.file("report.log.gz");
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  report_output out;
  _output_adopt(&out, fd);
  out.compressed = true;
  const std::string units[] = {kHeader, snapshot(1, 2000), snapshot(2, 1)};
  for (const std::string& text : units) {
    report_text t;
    _text_begin(&t, &out);
    _text_put(&t, text.data(), text.size());
    EXPECT_TRUE(_text_finish(&t));
  }
  const std::string file = slurp(name);
  std::vector<std::string> found = members(file);
  ASSERT_EQ(found.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(found[i], units[i]);
  EXPECT_LT(file.size(), (units[1].size() + units[2].size()) / 10);
  EXPECT_TRUE(gzip_starts_with(fd, kRunHeaderPrefix));

  // A member cut anywhere is cut back off; whole members stay.
  const uint64_t whole = file.size();
  EXPECT_EQ(gzip_complete_length(fd, whole), whole);
  report_text t;
  _text_begin(&t, &out);
  std::string fourth = snapshot(3, 3000);
  _text_put(&t, fourth.data(), fourth.size());
  EXPECT_TRUE(_text_finish(&t));
  struct stat status;
  fstat(fd, &status);
  const uint64_t longer = static_cast<uint64_t>(status.st_size);
  for (uint64_t cut : {uint64_t{1}, uint64_t{10}, (longer - whole) / 2, longer - whole - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(complete_length_of(slurp(name).substr(0, longer - cut), true), whole);
  }
  EXPECT_EQ(complete_length_of(slurp(name).substr(0, 5), true), 0u);  // a torn header alone
  close(fd);
}

// ---- The watched file ---------------------------------------------------------------------

struct watched_report {
  std::string name;
  report_output out;

  watched_report(const std::string& file, uint64_t max_bytes, uint32_t max_files) : name(file) {
    report_opened opened;
    EXPECT_EQ(_open_report_locked(name.c_str(), false, false, &opened), 0);
    _report_header_length = kHeader.copy(_report_header, kReportHeaderSize);
    _output_start(&out, name.c_str(), false, opened);
    out.max_bytes = max_bytes;
    out.max_files = max_files;
    EXPECT_TRUE(_output_write_header(&out));
  }
  ~watched_report() { close(out.descriptor); }
  void unit(const std::string& text) {
    report_text t;
    _text_begin(&t, &out);
    _text_put(&t, text.data(), text.size());
    EXPECT_TRUE(_text_finish(&t));
  }
};

// Past the cap the file becomes NAME.1 (older ones shift, the oldest beyond the count
// goes) and a new NAME begins with the run's header.
TEST(ReportWatch, RotatesAtTheCap) {
  scratch dir;
  const std::string name = dir.file("report.log");
  {
    watched_report report(name, 1000, 2);
    for (char i = 'a'; i <= 'l'; ++i)
      report.unit(std::string("UNIT ") + i + std::string(400, '.') + "\n");
  }
  // Three units make a file pass 1000 bytes: abc, def, ghi, jkl; with two kept, abc went.
  auto units_of = [](const std::string& text) {
    std::string found;
    for (size_t at = text.find("UNIT "); at != std::string::npos; at = text.find("UNIT ", at + 1))
      found += text[at + 5];
    return found;
  };
  EXPECT_EQ(units_of(slurp(name)), "jkl");
  EXPECT_EQ(units_of(slurp(name + ".1")), "ghi");
  EXPECT_EQ(units_of(slurp(name + ".2")), "def");
  EXPECT_FALSE(std::filesystem::exists(name + ".3"));
  // Each file reads alone: it begins with the run's header.
  for (const std::string& file : {name, name + ".1", name + ".2"}) {
    EXPECT_EQ(slurp(file).rfind(kHeader, 0), 0u) << file;
  }
}

TEST(ReportWatch, FollowsAMovedOrTruncatedFile) {
  scratch dir;
  const std::string name = dir.file("report.log");
  watched_report report(name, 0, 0);
  report.unit("one\n");
  // logrotate's default: the file is moved away (and something signals nobody).
  ASSERT_EQ(rename(name.c_str(), (name + ".old").c_str()), 0);
  report.unit("two\n");
  EXPECT_EQ(slurp(name + ".old"), kHeader + "one\n");
  EXPECT_EQ(slurp(name), kHeader + "two\n");
  // copytruncate: the content copied away and the file emptied under the writer.
  ASSERT_EQ(truncate(name.c_str(), 0), 0);
  report.unit("three\n");
  EXPECT_EQ(slurp(name), kHeader + "three\n");
  // Removed: a new file is started.
  ASSERT_EQ(unlink(name.c_str()), 0);
  report.unit("four\n");
  EXPECT_EQ(slurp(name), kHeader + "four\n");
}

}  // namespace
