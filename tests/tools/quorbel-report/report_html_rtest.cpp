// The HTML report in a real browser: headless chromium loads the page from disk and dumps
// the DOM after the scripts ran. The page must render without a script error (the page
// writes one into #script-error), show the chart's lines and the table's rows, draw the
// flame graph, and sort the table as asked in the address (#sort=<column>).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <regex>

#include "report_test_util.h"

using report_test::run_tool;

namespace {

bool chromium_installed() {
  return std::system("command -v chromium >/dev/null 2>&1") == 0;
}

std::string dump_dom(const std::string& url, const std::string& profile) {
  std::string command = "timeout 120 chromium --headless --disable-gpu ";
  if (::geteuid() == 0) command += "--no-sandbox ";
  command +=
      "--disable-background-networking --disable-component-update --disable-sync "
      "--no-first-run --user-data-dir=" +
      profile + " --dump-dom '" + url + "' 2>/dev/null";
  std::string dom;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 65536> buffer;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      dom.append(buffer.data(), got);
    ::pclose(pipe);
  }
  return dom;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReportHtml, RendersChartTableAndFlameGraphInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  std::string page = dir.file("report.html");
  auto result =
      run_tool({"html", "--no-source", "-o", page, report_test::fixture_dir() + "/two_runs.log"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string html = report_test::read_text(page);
  // Self-contained: nothing to fetch.
  EXPECT_EQ(count(html, "src="), 0u);
  EXPECT_EQ(count(html, "href="), 0u);
  EXPECT_EQ(count(html, "http"), count(html, "http://www.w3.org/2000/svg"));

  std::string dom = dump_dom("file://" + page, dir.file("profile"));
  ASSERT_NE(dom.find("data-rendered=\"yes\""), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(count(dom, "id=\"script-error\""), 0u)
      << dom.substr(dom.find("id=\"script-error\""), 300);
  EXPECT_EQ(count(dom, "<svg id=\"chart-svg\""), 1u);
  // Totals of ALLOCATOR and JNI_ALLOCATOR, and the four stacks with live bytes.
  EXPECT_EQ(count(dom, "class=\"series\""), 6u);
  EXPECT_EQ(count(dom, "class=\"stack-row\""), 4u);
  EXPECT_GT(count(dom, "class=\"flame-node\""), 5u);
  std::regex first_row("<tr class=\"stack-row\">(.*?)</tr>");
  std::smatch row;
  ASSERT_TRUE(std::regex_search(dom, row, first_row));
  EXPECT_NE(row[1].str().find("codec_cache_fill"), std::string::npos);  // most live bytes

  std::string sorted = dump_dom("file://" + page + "#sort=growth", dir.file("profile2"));
  EXPECT_EQ(count(sorted, "id=\"script-error\""), 0u);
  ASSERT_TRUE(std::regex_search(sorted, row, first_row));
  EXPECT_NE(row[1].str().find("codec::Stream::read"), std::string::npos);  // most growth
  EXPECT_NE(sorted.find("<th data-key=\"growth\" class=\"sorted-desc\">"), std::string::npos);
}

}  // namespace
