// The HTML report in a real browser: headless chromium loads the page from disk and dumps
// the DOM after the scripts ran. The page must render without a script error (the page
// writes one into #script-error), show the chart's lines and the table's rows, draw the
// flame graph, and sort the table as asked in the address (#sort=<column>). The legend's
// labels and the groups of stacks are checked in the page's data first, without a browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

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

// The text after each `open` up to the next `close`.
std::vector<std::string> each_between(const std::string& text, const std::string& open,
                                      const std::string& close) {
  std::vector<std::string> found;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(text.substr(at, end - at));
  }
  return found;
}

// The value of `attribute` in each element that begins with `open` ("<polyline", say).
std::vector<std::string> attribute_of_each(const std::string& dom, const std::string& open,
                                           const std::string& attribute) {
  std::vector<std::string> values;
  for (const std::string& tag : each_between(dom, open, ">"))
    for (const std::string& v : each_between(tag, " " + attribute + "=\"", "\""))
      values.push_back(v);
  return values;
}

bool distinct(const std::vector<std::string>& values) {
  return std::set<std::string>(values.begin(), values.end()).size() == values.size();
}

std::string html_page(const report_test::TempDir& dir, const std::string& report,
                      const std::vector<std::string>& options = {}) {
  std::string page = dir.file("report.html");
  std::vector<std::string> args = {"html", "--no-source", "-o", page, report};
  args.insert(args.end(), options.begin(), options.end());
  auto result = run_tool(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return page;
}

// The DOM of a page that rendered without a script error; empty when it did not.
std::string rendered(const std::string& url, const std::string& profile) {
  std::string dom = dump_dom(url, profile);
  EXPECT_NE(dom.find("data-rendered=\"yes\""), std::string::npos) << dom.substr(0, 2000);
  size_t error = dom.find("id=\"script-error\"");
  EXPECT_EQ(error, std::string::npos) << dom.substr(error == std::string::npos ? 0 : error, 300);
  return dom;
}

// Reports written from a table of stacks, whose values grow over the snapshots.
struct FixtureStack {
  const char* type;
  std::vector<std::string> frames;  // report STACK_ lines' text after "STACK_n:"
  int64_t mebibytes_last;           // live at the last snapshot, in KiB when negative
};

std::string frame(const char* object, uint64_t base, const char* symbol, uint64_t offset,
                  uint64_t symbol_address) {
  char text[256];
  std::snprintf(text, sizeof text, "%s(0x%llx):%s+0x%llx (0x%llx)", object,
                static_cast<unsigned long long>(base), symbol,
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(symbol_address + offset));
  return text;
}

std::string zlib(const char* symbol, uint64_t offset, uint64_t at) {
  return frame("/usr/lib/x86_64-linux-gnu/libz.so.1", 0x7f2000000000, symbol, offset,
               0x7f2000000000 + at);
}
std::string app(const char* symbol, uint64_t offset, uint64_t at) {
  return frame("/opt/app/lib/libapp.so", 0x7f4000000000, symbol, offset, 0x7f4000000000 + at);
}
std::string jit(uint64_t address) {
  char text[64];
  std::snprintf(text, sizeof text, "*Unknown*((nil)):*Unknown*+(nil) (0x%llx)",
                static_cast<unsigned long long>(address));
  return text;
}

const std::string inflater_init = zlib("Java_java_util_zip_Inflater_init", 0x40, 0x9000);

// One leak spread over stacks that share their innermost frame (one per call site inside
// the allocating function, one per JIT tier of the Java caller), other stacks sharing
// theirs, a stack that is all of others' innermost part, and a JNI stack: each stack
// apart, ten charted stacks and the two totals; by function, nine groups and the totals.
const std::vector<FixtureStack> leak_stacks = {
    {"ALLOCATOR", {zlib("inflateInit2_", 0x1a, 0x3000), inflater_init, jit(0x7fff00001000)}, 10},
    {"ALLOCATOR", {zlib("inflateInit2_", 0x2f, 0x3000), inflater_init, jit(0x7fff00001000)}, 9},
    {"ALLOCATOR", {zlib("inflateInit2_", 0x1a, 0x3000), inflater_init, jit(0x7fff00002000)}, 8},
    {"ALLOCATOR", {app("ZSTD_createCCtx", 0x10, 0x100), app("compress_block", 0x8, 0x200)}, 7},
    {"ALLOCATOR", {app("ZSTD_createCCtx", 0x10, 0x100), app("compress_stream", 0x8, 0x300)}, 6},
    {"ALLOCATOR", {app("ZSTD_createCCtx", 0x10, 0x100)}, 5},
    {"ALLOCATOR", {app("make_node", 0x4, 0x400), app("helper", 0x8, 0x500)}, 4},
    {"ALLOCATOR", {app("helper", 0x20, 0x500), app("main", 0x10, 0x600)}, 3},
    {"JNI_ALLOCATOR", {app("Java_io_Native_read", 0x18, 0x700)}, 2},
    {"ALLOCATOR", {app("make_node", 0x4, 0x400), app("other", 0x8, 0x800)}, 1},
    {"ALLOCATOR", {app("small", 0x1, 0x900)}, -1},  // charted when groups leave room
};

std::string report_of(const std::vector<FixtureStack>& stacks, int snapshots) {
  std::string text =
      "Started log at Mon Jan  6 08:00:00 2025, write period = 60 seconds, stack depth = 8\n";
  for (int k = 1; k <= snapshots; ++k) {
    char time[64];
    std::snprintf(time, sizeof time, "TIMESTAMP:Mon Jan  6 08:%02d:00 2025\n", k);
    text += std::string(time) + "MAX_PENDING:5\nDISCARDED_EVENTS:0\n";
    for (const FixtureStack& s : stacks) {
      for (size_t i = 0; i < s.frames.size(); ++i)
        text += "STACK_" + std::to_string(i) + ":" + s.frames[i] + "\n";
      int64_t last = s.mebibytes_last > 0 ? s.mebibytes_last << 20 : -s.mebibytes_last << 10;
      int64_t live = last * k / snapshots;
      text += std::string("TYPE:") + s.type + "\nTOTAL_ALLOCATED:" + std::to_string(live) +
              "\nNUMBER_OF_ALLOCATIONS:" + std::to_string(k) +
              "\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\n";
    }
    text += "END\n";
  }
  return text;
}

std::string leak_report(int snapshots) {
  return report_of(leak_stacks, snapshots);
}

// Each stack apart (--group-by stack), and grouped: a group is named by the function at
// which it parts from the other charted groups.
TEST(ReportHtml, LegendNamesTheFrameThatTellsEachLineApart) {
  struct Case {
    std::vector<FixtureStack> stacks;
    std::string group_by;
    std::vector<std::string> labels;
    std::vector<int> member_counts;  // empty: one stack each
  };
  const Case cases[] = {
      {leak_stacks,
       "stack",
       {
           // Parts from #3 at the JIT frame, which its caller names; from #2 earlier.
           "Java_java_util_zip_Inflater_init \u2190 0x7fff00001000",
           "inflateInit2_+0x2f",  // same names as #1: told by call site
           "Java_java_util_zip_Inflater_init \u2190 0x7fff00002000",  // the other JIT tier
           "compress_block",
           "compress_stream",
           "ZSTD_createCCtx (last frame)",  // all of #4's and #5's innermost part
           "make_node \u2190 helper",       // "helper" alone would also name #8
           "helper",
           "Java_io_Native_read (JNI_ALLOCATOR)",
           "other",
       },
       {}},
      // By function the three stacks of the leak are one line, named by the function they
      // share; the other labels stay as they were, and the small stack is charted too.
      {leak_stacks,
       "function",
       {"inflateInit2_", "compress_block", "compress_stream", "ZSTD_createCCtx (last frame)",
        "make_node \u2190 helper", "helper", "Java_io_Native_read (JNI_ALLOCATOR)", "other",
        "small"},
       {3, 1, 1, 1, 1, 1, 1, 1, 1}},
      // By the innermost frame alone, each line is named by it.
      {leak_stacks,
       "frames:1",
       {"inflateInit2_", "ZSTD_createCCtx", "make_node", "helper",
        "Java_io_Native_read (JNI_ALLOCATOR)", "small"},
       {3, 3, 2, 1, 1, 1}},
      // Two call sites times two JIT tiers: each label needs both branching frames.
      {{{"ALLOCATOR", {zlib("inflateInit2_", 0x1a, 0x3000), inflater_init, jit(0x7fff1000)}, 4},
        {"ALLOCATOR", {zlib("inflateInit2_", 0x2f, 0x3000), inflater_init, jit(0x7fff1000)}, 3},
        {"ALLOCATOR", {zlib("inflateInit2_", 0x1a, 0x3000), inflater_init, jit(0x7fff2000)}, 2},
        {"ALLOCATOR", {zlib("inflateInit2_", 0x2f, 0x3000), inflater_init, jit(0x7fff2000)}, 1}},
       "stack",
       {"inflateInit2_+0x1a \u2190 \u2026 \u2190 0x7fff1000",
        "inflateInit2_+0x2f \u2190 \u2026 \u2190 0x7fff1000",
        "inflateInit2_+0x1a \u2190 \u2026 \u2190 0x7fff2000",
        "inflateInit2_+0x2f \u2190 \u2026 \u2190 0x7fff2000"},
       {}},
      // Alone on the chart, a stack is named by its innermost frame.
      {{{"ALLOCATOR", {app("make_node", 0x4, 0x400), app("helper", 0x8, 0x500)}, 1}},
       "function",
       {"make_node"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group_by + " " + c.labels[0]);
    report_test::TempDir dir;
    report_test::write_text(dir.file("leak.log"), report_of(c.stacks, 3));
    auto result =
        run_tool({"html", "--json", "--no-source", "--group-by", c.group_by, dir.file("leak.log")});
    ASSERT_EQ(result.status, 0) << result.err;
    auto series = report_test::parse_json(result.out)["series"];
    ASSERT_EQ(series.items.size(), c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(series[i]["rank"].integer(), static_cast<long long>(i + 1));
      EXPECT_EQ(series[i]["label"].text, c.labels[i]) << "#" << i + 1;
      int members = c.member_counts.empty() ? 1 : c.member_counts[i];
      EXPECT_EQ(series[i]["stacks"].integer(), members) << "#" << i + 1;
      if (c.member_counts.empty()) {
        EXPECT_EQ(series[i]["frames"].items.size(), c.stacks[i].frames.size());
      }
    }
  }
}

// spread.log holds one leak over four stacks (two call sites in inflateInit2_, two JIT
// tiers of the Java caller), a cache and a churn from inflateInit2_ through another
// caller. By default (by application path, which for stacks without Java frames is by
// function) the leak is one line and one row whose values are its members' sums, its
// members listed below it; --group-by stack gives each stack its own line.
TEST(ReportHtml, GroupsOneLeakSpreadOverStacksAsOneLine) {
  std::string spread = report_test::fixture_dir() + "/spread.log";
  auto grouped = report_test::parse_json(run_tool({"html", "--json", "--no-source", spread}).out);
  EXPECT_EQ(grouped["group_by"].text, "application");
  auto series = grouped["series"];
  ASSERT_EQ(series.items.size(), 3u);
  EXPECT_EQ(series[0]["label"].text, "Java_java_util_zip_Inflater_init");
  EXPECT_EQ(series[1]["label"].text, "codec_cache_fill");
  EXPECT_EQ(series[2]["label"].text, "load_png");
  const auto& leak = series[0];
  EXPECT_EQ(leak["stacks"].integer(), 4);
  std::vector<std::string> shared;
  for (const auto& f : leak["frames"].items) shared.push_back(f.text);
  EXPECT_EQ(shared, (std::vector<std::string>{"inflateInit2_ (libz.so.1)",
                                              "Java_java_util_zip_Inflater_init (libzip.so)",
                                              "*Unknown*"}));
  ASSERT_EQ(leak["members"].items.size(), 4u);
  EXPECT_EQ(leak["more_stacks"].integer(), 0);
  // The line's values are the group's own: at each snapshot the sum of its members'.
  const std::vector<long long> leak_values = {71600 + 327680,
                                              143200 + 655360,
                                              214800 + 983040 + 35800 + 163840,
                                              214800 + 983040 + 107400 + 491520,
                                              214800 + 983040 + 179000 + 819200,
                                              214800 + 983040 + 250600 + 1146880};
  ASSERT_EQ(leak["values"].items.size(), leak_values.size());
  for (size_t k = 0; k < leak_values.size(); ++k)
    EXPECT_EQ(leak["values"][k].integer(), leak_values[k]) << "snapshot " << k + 1;
  long long members_live = 0, previous = INT64_MAX;
  for (const auto& m : leak["members"].items) {
    members_live += m["live"].integer();
    EXPECT_LE(m["live"].integer(), previous);  // largest first
    previous = m["live"].integer();
    EXPECT_EQ(m["frames"].items.size(), 3u);
    EXPECT_NE(m["frames"][0].text.find("inflateInit2_ (libz.so.1+0xa0"), std::string::npos);
  }
  EXPECT_EQ(members_live, leak_values.back());
  auto rows = grouped["stacks"];
  ASSERT_EQ(rows.items.size(), 3u);
  EXPECT_EQ(rows[0]["live"].integer(), leak_values.back());
  EXPECT_EQ(rows[0]["stacks"].integer(), 4);
  EXPECT_EQ(rows[0]["members"].items.size(), 4u);
  EXPECT_EQ(rows[1]["stacks"].integer(), 1);
  EXPECT_EQ(rows[1]["members"].items.size(), 0u);
  EXPECT_EQ(rows[1]["frames"][0].text, "codec_cache_fill (libcodec.so+0x13010)");

  auto apart = report_test::parse_json(
      run_tool({"html", "--json", "--no-source", "--group-by", "stack", spread}).out);
  EXPECT_EQ(apart["group_by"].text, "stack");
  EXPECT_EQ(apart["series"].items.size(), 6u);
  EXPECT_EQ(apart["stacks"].items.size(), 6u);
  for (const auto& line : apart["series"].items) {
    EXPECT_EQ(line["stacks"].integer(), 1);
    EXPECT_EQ(line["members"].items.size(), 0u);
  }
  EXPECT_EQ(apart["series"][0]["values"][5].integer(), 1146880);

  // By the innermost frame the churn through load_png joins the leak; "..." says that
  // the members' frames go on beyond the one compared.
  auto innermost = report_test::parse_json(
      run_tool({"html", "--json", "--no-source", "--group-by", "frames:1", spread}).out);
  ASSERT_EQ(innermost["series"].items.size(), 2u);
  EXPECT_EQ(innermost["series"][0]["label"].text, "inflateInit2_");
  EXPECT_EQ(innermost["series"][0]["stacks"].integer(), 5);
  EXPECT_EQ(innermost["series"][0]["members"].items.size(), 5u);
  EXPECT_EQ(innermost["series"][0]["values"][5].integer(), leak_values.back() + 65536);
  EXPECT_EQ(innermost["series"][0]["frames"].items.size(), 2u);
  EXPECT_EQ(innermost["series"][0]["frames"][1].text, "...");

  // A group of seven call sites lists its five largest; the rest are counted and summed.
  std::vector<FixtureStack> sites;
  for (int k = 1; k <= 7; ++k)
    sites.push_back({"ALLOCATOR", {zlib("inflateInit2_", 0x10 * k, 0x3000), inflater_init}, k});
  report_test::TempDir dir;
  report_test::write_text(dir.file("sites.log"), report_of(sites, 3));
  auto seven = report_test::parse_json(
      run_tool({"html", "--json", "--no-source", dir.file("sites.log")}).out)["stacks"];
  ASSERT_EQ(seven.items.size(), 1u);
  EXPECT_EQ(seven[0]["stacks"].integer(), 7);
  ASSERT_EQ(seven[0]["members"].items.size(), 5u);
  EXPECT_EQ(seven[0]["members"][0]["live"].integer(), 7 << 20);
  EXPECT_EQ(seven[0]["members"][4]["live"].integer(), 3 << 20);
  EXPECT_EQ(seven[0]["more_stacks"].integer(), 2);
  EXPECT_EQ(seven[0]["more_live"].integer(), (2 + 1) << 20);
}

// The page tells what summary and leaks tell: the same live bytes and growth per category,
// and for each group the growth figure and verdict of leaks (the rate over the window in
// which it grows, since the clock time that window began), not a ranking score. The
// agent's own blocks get no verdict; a trigger-held start counts from where tracing began.
TEST(ReportHtml, CarriesTheCategoriesOfSummaryAndTheGrowthFiguresOfLeaks) {
  for (const char* name : {"jvm.log", "trigger_held.log", "spread.log", "drops.log"}) {
    SCOPED_TRACE(name);
    std::string file = report_test::fixture_dir() + "/" + name;
    auto page = report_test::parse_json(run_tool({"html", "--json", "--no-source", file}).out);
    auto summary =
        report_test::parse_json(run_tool({"summary", "--json", "--no-source", file}).out);
    size_t seen = 0;
    for (const auto& [key, totals] : summary["categories"].members) {
      const report_test::Json* shown = nullptr;
      for (const auto& c : page["categories"].items)
        if (c["key"].text == key) shown = &c;
      bool held = totals["live_bytes"].integer() != 0 || totals["growth_bytes"].integer() != 0;
      ASSERT_EQ(shown != nullptr, held) << key;
      if (!shown) continue;
      ++seen;
      EXPECT_EQ((*shown)["name"].text, totals["name"].text);
      EXPECT_EQ((*shown)["live"].integer(), totals["live_bytes"].integer()) << key;
      EXPECT_EQ((*shown)["growth"].integer(), totals["growth_bytes"].integer()) << key;
    }
    EXPECT_EQ(seen, page["categories"].items.size());
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(page["categories_since_snapshot"].integer(),
              summary["snapshots_before_tracing"].integer() == 0
                  ? 1
                  : summary["snapshots_before_tracing"].integer());

    std::string leaks = run_tool({"leaks", "--top", "100", "--no-source", file}).out;
    size_t judged = 0;
    for (const auto& row : page["stacks"].items) {
      const std::string& verdict = row["verdict"].text;
      const std::string& growing = row["growing"].text;
      EXPECT_EQ(row["growing_rate"].kind == report_test::Json::null, growing.empty());
      if (row["category"].text == "agent") {
        EXPECT_EQ(verdict, "");
      }
      if (verdict.empty()) continue;
      ++judged;
      // The very words of the leaks line that names this group.
      EXPECT_NE(leaks.find(". " + verdict + ": " + growing + ", fit"), std::string::npos)
          << growing << "\n"
          << leaks;
      EXPECT_NE(growing.find("/min since "), std::string::npos) << growing;
      EXPECT_NE(growing.find(" UTC (snapshot " +
                             std::to_string(row["growing_since_snapshot"].integer()) + ")"),
                std::string::npos)
          << growing;
    }
    EXPECT_GT(judged, 0u);
  }

  // Held back by a trigger for four snapshots: growth is counted from the fourth, and the
  // page says where tracing began.
  auto held = report_test::parse_json(
      run_tool({"html", "--json", "--no-source", report_test::fixture_dir() + "/trigger_held.log"})
          .out);
  EXPECT_EQ(held["snapshots_before_tracing"].integer(), 4);
  EXPECT_EQ(held["epochs"].items.size(), 10u);
  EXPECT_EQ(held["epochs"][1].integer() - held["epochs"][0].integer(), 60);
  auto rows = held["stacks"];
  ASSERT_GE(rows.items.size(), 2u);
  EXPECT_EQ(rows[0]["frames"][0].text, "pool_chunk_new (libpool.so+0x2018)");
  EXPECT_EQ(rows[0]["verdict"].text, "steady");  // step-shaped, as leaks judges it
  EXPECT_EQ(rows[0]["growing"].text, "+8.0 MiB/min since 09:04:00 UTC (snapshot 4)");
  EXPECT_EQ(rows[0]["growing_since_snapshot"].integer(), 4);
  bool said = false;
  for (const auto& pair : held["summary"].items)
    said = said || (pair[0].text == "tracing began" &&
                    pair[1].text.rfind("after snapshot 4 (Mon Jan  6 09:04:00 2025): ", 0) == 0);
  EXPECT_TRUE(said);
}

TEST(ReportHtml, RendersChartTableAndFlameGraphInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  std::string page = html_page(dir, report_test::fixture_dir() + "/two_runs.log");
  std::string html = report_test::read_text(page);
  // Self-contained: nothing to fetch; links stay inside the page.
  EXPECT_EQ(count(html, "src="), 0u);
  EXPECT_EQ(count(html, "href="), count(html, "href=\"#"));
  EXPECT_EQ(count(html, "http"), count(html, "http://www.w3.org/2000/svg"));

  std::string dom = rendered("file://" + page, dir.file("profile"));
  EXPECT_EQ(count(dom, "<svg id=\"chart-svg\""), 1u);
  // Totals of ALLOCATOR and JNI_ALLOCATOR, and the four stacks with live bytes.
  EXPECT_EQ(count(dom, "class=\"series\""), 6u);
  EXPECT_EQ(count(dom, "class=\"stack-row\""), 4u);
  EXPECT_GT(count(dom, "class=\"flame-node\""), 5u);
  std::regex first_row("<tr class=\"stack-row\">(.*?)</tr>");
  std::smatch row;
  ASSERT_TRUE(std::regex_search(dom, row, first_row));
  EXPECT_NE(row[1].str().find("codec_cache_fill"), std::string::npos);  // most live bytes

  // The flame graph is one link away from the top, and comes before the long table.
  size_t nav = dom.find("<nav id=\"top-nav\">"), chart = dom.find("id=\"chart-section\"");
  size_t flame = dom.find("<section id=\"flame-section\">"),
         table = dom.find("<table id=\"stacks\"");
  ASSERT_NE(nav, std::string::npos);
  EXPECT_LT(nav, dom.find("<table id=\"summary\""));
  EXPECT_NE(dom.find("<a href=\"#flame-section\">", nav), std::string::npos);
  EXPECT_LT(dom.find("<a href=\"#flame-section\">", nav), chart);
  ASSERT_NE(flame, std::string::npos);
  EXPECT_NE(dom.find("class=\"flame-node\"", flame), std::string::npos);
  EXPECT_LT(flame, table);

  std::string sorted = rendered("file://" + page + "#sort=growth", dir.file("profile2"));
  ASSERT_TRUE(std::regex_search(sorted, row, first_row));
  EXPECT_NE(row[1].str().find("codec::Stream::read"), std::string::npos);  // most growth
  EXPECT_NE(sorted.find("<th data-key=\"growth\" class=\"sorted-desc\">"), std::string::npos);
}

// Ten stacks that share innermost frames, with both totals: every line its own colour,
// every legend label its own text, and axes whose ticks all differ. Each stack apart, no
// label is the innermost frame they share; by function, the leak's three stacks are one
// line named by it.
TEST(ReportHtml, LegendAndLinesAreDistinctInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  report_test::write_text(dir.file("leak.log"), leak_report(3));
  std::string grouped =
      rendered("file://" + html_page(dir, dir.file("leak.log")), dir.file("profile0"));
  EXPECT_EQ(attribute_of_each(grouped, "<polyline", "stroke").size(), 11u);
  EXPECT_TRUE(distinct(attribute_of_each(grouped, "<polyline", "stroke")));
  EXPECT_TRUE(distinct(each_between(grouped, "<span class=\"legend-label\">", "</span>")));
  EXPECT_NE(grouped.find("<span class=\"legend-label\">inflateInit2_</span>"
                         "<span class=\"legend-stacks\">3 stacks</span>"),
            std::string::npos);
  std::string dom =
      rendered("file://" + html_page(dir, dir.file("leak.log"), {"--group-by", "stack"}),
               dir.file("profile"));
  auto strokes = attribute_of_each(dom, "<polyline", "stroke");
  auto legend_colours = attribute_of_each(dom, "<li class=\"legend-item\"", "data-colour");
  auto labels = each_between(dom, "<span class=\"legend-label\">", "</span>");
  EXPECT_EQ(strokes.size(), 12u);
  EXPECT_TRUE(distinct(strokes)) << testing::PrintToString(strokes);
  EXPECT_EQ(legend_colours, strokes);
  EXPECT_EQ(labels.size(), 12u);
  EXPECT_TRUE(distinct(labels)) << testing::PrintToString(labels);
  EXPECT_EQ(count(dom, "<span class=\"legend-label\">inflateInit2_</span>"), 0u);
  EXPECT_EQ(count(dom, "class=\"legend-stacks\""), 0u);
  auto y_ticks = each_between(dom, "class=\"y-tick\">", "<");
  auto x_ticks = each_between(dom, "class=\"x-tick\">", "<");
  EXPECT_GE(y_ticks.size(), 3u);
  EXPECT_TRUE(distinct(y_ticks)) << testing::PrintToString(y_ticks);
  EXPECT_GE(x_ticks.size(), 3u);
  EXPECT_TRUE(distinct(x_ticks)) << testing::PrintToString(x_ticks);
}

// The chart's points in the order drawn: the x of each point of the first polyline.
std::vector<double> first_line_xs(const std::string& dom) {
  std::vector<double> xs;
  auto points = attribute_of_each(dom, "<polyline", "points");
  if (points.empty()) return xs;
  std::istringstream in(points[0]);
  std::string point;
  while (in >> point) xs.push_back(std::stod(point.substr(0, point.find(','))));
  return xs;
}

// The x-axis ticks as (position, text).
std::vector<std::pair<double, std::string>> x_ticks_of(const std::string& dom) {
  std::vector<std::pair<double, std::string>> ticks;
  std::regex tick("<text x=\"([^\"]+)\"[^>]*class=\"x-tick\">([^<]*)<");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tick); it != std::sregex_iterator();
       ++it)
    ticks.emplace_back(std::stod((*it)[1].str()), (*it)[2].str());
  return ticks;
}

// The time axis is the snapshots' clock (UTC): each tick sits where a snapshot of its time
// is drawn, a tick on a new day is dated, and the caption names the day. Snapshots that a
// trigger file held back are shaded, and a mark stands at the last of them, where tracing
// began; a run traced from its start has none. The categories of summary head the page,
// and the table gives each group the growth figure of leaks.
TEST(ReportHtml, ClockAxisTracingMarkAndCategoriesInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  std::string held =
      rendered("file://" + html_page(dir, report_test::fixture_dir() + "/trigger_held.log"),
               dir.file("profile"));
  // Snapshots at 09:01 to 09:10, one a minute.
  std::vector<double> xs = first_line_xs(held);
  ASSERT_EQ(xs.size(), 10u);
  auto ticks = x_ticks_of(held);
  ASSERT_GE(ticks.size(), 3u);
  for (const auto& [x, text] : ticks) {
    ASSERT_TRUE(std::regex_match(text, std::regex("09:(0[1-9]|10)"))) << text;
    int minute = std::stoi(text.substr(3));
    EXPECT_NEAR(x, xs[static_cast<size_t>(minute - 1)], 0.01) << text;
  }
  EXPECT_NE(held.find("class=\"x-caption\">time (UTC), 2025-01-06<"), std::string::npos);
  auto mark = attribute_of_each(held, "<line", "class");
  EXPECT_EQ(std::count(mark.begin(), mark.end(), "tracing-began"), 1);
  std::smatch line;
  ASSERT_TRUE(std::regex_search(
      held, line, std::regex("<line x1=\"([^\"]+)\"[^>]*class=\"tracing-began\">(.*?)</line>")));
  EXPECT_NEAR(std::stod(line[1].str()), xs[3], 0.01);  // snapshot 4, the last held back
  EXPECT_NE(line[2].str().find("tracing began after snapshot 4 (Mon Jan  6 09:04:00 2025)"),
            std::string::npos)
      << line[2].str();
  auto shade = attribute_of_each(held, "<rect", "width");
  ASSERT_EQ(shade.size(), 1u);
  EXPECT_NEAR(std::stod(shade[0]), xs[3] - xs[0], 0.01);
  EXPECT_NE(held.find("<td>tracing began</td><td>after snapshot 4"), std::string::npos);
  // The categories, and the growth figure of leaks in the table.
  EXPECT_NE(held.find("<tr class=\"category-row\" data-category=\"application\"><td>application"
                      "</td><td>56.6 MiB</td><td>+56.6 MiB</td>"),
            std::string::npos);
  EXPECT_NE(held.find("<th>growth since snapshot 4</th>"), std::string::npos);
  EXPECT_NE(held.find("<td class=\"growing\">steady: +8.0 MiB/min since 09:04:00 UTC "
                      "(snapshot 4)</td>"),
            std::string::npos);
  EXPECT_EQ(count(held, "steady growth/min"), 0u);

  // Traced from the start: no mark; short periods tick in seconds.
  report_test::write_text(dir.file("leak.log"), leak_report(3));
  std::string traced =
      rendered("file://" + html_page(dir, dir.file("leak.log")), dir.file("profile2"));
  EXPECT_EQ(count(traced, "class=\"tracing-began"), 0u);
  EXPECT_EQ(count(traced, "class=\"before-tracing\""), 0u);
  auto seconds = x_ticks_of(traced);
  ASSERT_GE(seconds.size(), 3u);
  EXPECT_EQ(seconds.front().second, "08:01:00");
  EXPECT_EQ(seconds.back().second, "08:03:00");
  EXPECT_EQ(count(traced, "<tr class=\"category-row\""), 1u);
  EXPECT_EQ(count(traced, "started late"), 0u);

  // Begun by an attach: the heading says that the run started late, under "started".
  std::string attached =
      rendered("file://" + html_page(dir, report_test::fixture_dir() + "/attached.log"),
               dir.file("profile4"));
  const size_t started = attached.find("<td>started</td>");
  const size_t late_line = attached.find(
      "<td>started late</td><td>attached to a running process: blocks allocated before the "
      "attach are not counted");
  ASSERT_NE(late_line, std::string::npos) << attached;
  EXPECT_LT(started, late_line);
  EXPECT_NE(attached.find("200 frees of older blocks counted apart</td>", late_line),
            std::string::npos);

  // Across midnight the first tick of the new day carries its date.
  std::string midnight =
      "Started log at Mon Jan  6 23:57:00 2025, write period = 60 seconds, stack depth = 1\n";
  const char* times[] = {"Mon Jan  6 23:58:00 2025", "Mon Jan  6 23:59:00 2025",
                         "Tue Jan  7 00:00:00 2025", "Tue Jan  7 00:01:00 2025",
                         "Tue Jan  7 00:02:00 2025"};
  for (int k = 0; k < 5; ++k)
    midnight += std::string("TIMESTAMP:") + times[k] +
                "\nMAX_PENDING:1\nDISCARDED_EVENTS:0\nSTACK_0:" + app("helper", 0x8, 0x500) +
                "\nTYPE:ALLOCATOR\nTOTAL_ALLOCATED:" + std::to_string(4096 * (k + 1)) +
                "\nNUMBER_OF_ALLOCATIONS:" + std::to_string(k + 1) +
                "\nTOTAL_FREED:0\nNUMBER_OF_FREES:0\nEND\n";
  report_test::write_text(dir.file("midnight.log"), midnight);
  std::string late =
      rendered("file://" + html_page(dir, dir.file("midnight.log")), dir.file("profile3"));
  std::vector<std::string> texts;
  for (const auto& tick : x_ticks_of(late)) texts.push_back(tick.second);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "01-07 00:00:00"), texts.end())
      << testing::PrintToString(texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "23:59:00"), texts.end());
  EXPECT_NE(late.find("time (UTC), 2025-01-06 to 2025-01-07"), std::string::npos);
}

// A run with no snapshot yet says so instead of drawing an axis; a run with one snapshot
// draws that snapshot's bars, one per line of the legend.
TEST(ReportHtml, EmptyAndOneSnapshotPagesInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  report_test::write_text(dir.file("empty.log"), leak_report(0));
  std::string empty =
      rendered("file://" + html_page(dir, dir.file("empty.log")), dir.file("profile"));
  EXPECT_NE(empty.find("<div id=\"chart\"><p class=\"empty\">no snapshot yet</p></div>"),
            std::string::npos);
  EXPECT_EQ(count(empty, "<svg"), 0u);
  EXPECT_EQ(count(empty, "class=\"y-tick\""), 0u);
  EXPECT_EQ(count(empty, "<li class=\"legend-item\""), 0u);
  EXPECT_NE(empty.find("<td>snapshots</td><td>none yet</td>"), std::string::npos);

  report_test::write_text(dir.file("one.log"), leak_report(1));
  std::string one = rendered("file://" + html_page(dir, dir.file("one.log")), dir.file("profile2"));
  EXPECT_EQ(count(one, "<svg id=\"chart-svg\""), 1u);
  EXPECT_EQ(count(one, "class=\"series\""), 0u);
  auto bars = attribute_of_each(one, "<rect", "fill");
  auto legend_colours = attribute_of_each(one, "<li class=\"legend-item\"", "data-colour");
  EXPECT_EQ(bars.size(), 11u);  // the totals, and nine groups by function
  EXPECT_EQ(bars, legend_colours);
  for (const std::string& height : attribute_of_each(one, "<rect", "height"))
    EXPECT_GT(std::stod(height), 0.0);
  EXPECT_NE(one.find("snapshot 1: Mon Jan  6 08:01:00 2025"), std::string::npos);
}

// The grouped page: one line per group, the table's row of a group with its member stacks
// below its shared frames, the heading naming the grouping; and the dropped events said
// at the top of the page, as a warning when there were any.
TEST(ReportHtml, GroupedPageWithMembersAndDroppedEventsInChromium) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not on PATH";
  report_test::TempDir dir;
  std::string spread = rendered(
      "file://" + html_page(dir, report_test::fixture_dir() + "/spread.log"), dir.file("profile"));
  EXPECT_EQ(count(spread, "class=\"series\""), 4u);  // the total and three groups
  EXPECT_EQ(count(spread, "class=\"stack-row\""), 3u);
  EXPECT_NE(spread.find("<span id=\"stacks-heading\">Groups of stacks by application</span>"),
            std::string::npos);
  EXPECT_NE(spread.find("<th data-key=\"stacks\">stacks</th>"), std::string::npos);
  // The leak's line names its member stacks in its tooltip.
  auto tips = attribute_of_each(spread, "<li class=\"legend-item\"", "title");
  ASSERT_EQ(tips.size(), 3u);  // the total has none
  EXPECT_NE(tips[0].find("4 stacks, the largest:\n1.1 MiB live in 35 blocks"), std::string::npos)
      << tips[0];
  EXPECT_EQ(tips[1].find("stacks, the largest"), std::string::npos) << tips[1];
  std::regex first_row("<tr class=\"stack-row\">(.*?)</tr>");
  std::smatch row;
  ASSERT_TRUE(std::regex_search(spread, row, first_row));
  std::string leak = row[1].str();
  EXPECT_NE(leak.find("inflateInit2_ (libz.so.1)<br>"), std::string::npos) << leak;
  EXPECT_NE(leak.find("<summary>4 stacks</summary>"), std::string::npos) << leak;
  EXPECT_EQ(count(leak, "<div class=\"member\">"), 4u) << leak;
  EXPECT_NE(leak.find("<div>1.1 MiB live in 35 blocks, +1.1 MiB</div>"), std::string::npos) << leak;
  EXPECT_NE(spread.find("<td>dropped events</td><td>none</td>"), std::string::npos);
  EXPECT_EQ(count(spread, "class=\"warning\""), 0u);

  std::string drops = rendered(
      "file://" + html_page(dir, report_test::fixture_dir() + "/drops.log"), dir.file("profile2"));
  EXPECT_NE(drops.find("<td>dropped events</td><td>250 DISCARDED_EVENTS in 1 of "),
            std::string::npos);
  size_t warning = drops.find("<p class=\"warning\">250 events were dropped");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(warning, drops.find("id=\"chart-section\""));
  // As in leaks: the two groups that grew in the period with drops are uncertain.
  EXPECT_EQ(count(drops, "<td class=\"uncertain\""), 2u);
  EXPECT_NE(drops.find("grew in 1 period that dropped events"), std::string::npos);
}

}  // namespace
