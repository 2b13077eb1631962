// The report file's name and lock, and snapshot text that reaches the file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pipeline_fixture.h"

using namespace pipeline_test;

namespace {

std::string taken(char* text) {
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? text : "";
  dlfree(text);
  return result;
}

TEST(ReportFileName, ExpandsProcessIdAndStartTime) {
  // 2025-01-06 09:01:02 UTC; %t is local time, so the test fixes the zone.
  const time_t start = 1736154062;
  const char* saved = getenv("TZ");
  std::string saved_zone = saved != nullptr ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* pattern;
    const char* name;
  } cases[] = {
      {"report.log", "report.log"},
      {"report_%p.log", "report_4711.log"},
      {"%p-%p", "4711-4711"},
      {"gc_%t.log", "gc_2025-01-06_09-01-02.log"},
      {"/tmp/%t/%p", "/tmp/2025-01-06_09-01-02/4711"},
      {"100%", "100%"},
      {"%x%%p", "%x%4711"},  // other sequences stay; no %% escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(taken(_expand_file_name(c.pattern, 4711, start)), c.name);
  }
  if (saved != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ReportFileName, ProcessIdGoesBeforeTheExtension) {
  const struct {
    const char* name;
    const char* own;
  } cases[] = {
      {"report.log", "report.42.log"},
      {"native_memory", "native_memory.42"},
      {"a.b.log", "a.b.42.log"},
      {"logs.d/report", "logs.d/report.42"},  // a dot in a directory is no extension
      {"logs/.hidden", "logs/.hidden.42"},    // nor a leading dot
      {"/var/tmp/x.txt", "/var/tmp/x.42.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taken(report_file_name_for_process(c.name, 42)), c.own);
  }
}

// flock locks belong to an open file description: a second open, even in this process,
// finds the file held until the first descriptor is closed.
TEST(ReportFileLock, OneHolderAtATime) {
  std::string directory = std::filesystem::temp_directory_path() / "quorbel-lock-XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  std::string name = directory + "/report.log";
  report_opened first;
  ASSERT_EQ(_open_report_locked(name.c_str(), false, false, &first), 0);
  EXPECT_TRUE(first.created);
  EXPECT_NE(fcntl(first.descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(first.descriptor, F_GETFL) & O_APPEND, 0);
  report_opened second;
  EXPECT_EQ(_open_report_locked(name.c_str(), false, false, &second), kReportInUse);
  close(first.descriptor);
  ASSERT_EQ(_open_report_locked(name.c_str(), false, false, &second), 0);
  EXPECT_FALSE(second.created);
  close(second.descriptor);
  EXPECT_EQ(_open_report_locked((directory + "/missing/x.log").c_str(), false, false, &second),
            ENOENT);
  std::filesystem::remove_all(directory);
}

// Text far beyond the first buffer, with pieces of every size, reaches the file as written.
TEST(ReportText, GrowsAndWritesEverythingInOrder) {
  FILE* out = std::tmpfile();
  report_text text;
  _text_begin(&text, fileno(out));
  std::string expected;
  std::string long_name(100000, 'n');
  for (int i = 0; i < 3000; ++i) {
    _text_printf(&text, "LINE_%d:", i);
    expected += "LINE_" + std::to_string(i) + ":";
    const std::string& name =
        i % 1000 == 7 ? long_name : std::string(static_cast<size_t>(i % 50), 'x');
    _text_put(&text, name.data(), name.size());
    expected += name;
    _text_put(&text, "\n", 1);
    expected += "\n";
  }
  EXPECT_EQ(read_stream(out), "");  // nothing before the end
  _text_finish(&text);
  EXPECT_EQ(read_stream(out), expected);
  std::fclose(out);
}

// A prepared buffer is kept from text to text, grown or not: each text reaches its file
// whole and alone, whatever the one before it held.
TEST(ReportText, KeptBufferServesEachTextAfresh) {
  _text_prepare(4096);
  const std::string texts[] = {std::string(10000, 'a') + "\n", "short\n", std::string(5000, 'c')};
  for (const std::string& expected : texts) {
    FILE* out = std::tmpfile();
    report_text text;
    _text_begin(&text, fileno(out));
    for (size_t at = 0; at < expected.size(); at += 700) {
      _text_put(&text, expected.data() + at, std::min<size_t>(700, expected.size() - at));
    }
    _text_finish(&text);
    EXPECT_EQ(read_stream(out), expected);
    std::fclose(out);
  }
}

}  // namespace
