// Single report lines: frame lines with awkward object paths and symbols, pointers,
// headers, numbers and the "%c" time stamps.
#include <gtest/gtest.h>

#include "format.h"

using namespace quorbel::report;

namespace {

// Checks the parsers for single report lines on literal text, with accepted and rejected forms
// side by side. Frame lines run from a table: parse_frame fills a FrameFields and returns whether
// the line was valid, and this struct holds the line with the expected fields, whose defaults let
// a rejected case name just the line and false. The other parsers return a value that tests false
// on bad input, so one call checks both validity and result. The tests are independent of one
// another.
struct FrameCase {
  const char* line;
  bool ok;
  const char* object = "";
  uint64_t base = 0;
  const char* symbol = "";
  uint64_t offset = 0;
  uint64_t address = 0;
};

TEST(ReportFormat, FrameLines) {
  // Names may contain the separators themselves, so a line cannot be cut at the first one found.
  // In the STACK_2 case the offset follows the last '+', which leaves "operator+(A const&, B)
  // const" as the symbol and 0x10 as the offset. (nil) reads as 0, and sixteen hexadecimal digits
  // are the most a 64-bit value can take.
  const FrameCase cases[] = {
      {"STACK_0:/opt/app/lib/libcodec.so(0x7fff9a000000):codec_open+0x5c (0x7fff9a01235c)", true,
       "/opt/app/lib/libcodec.so", 0x7fff9a000000, "codec_open", 0x5c, 0x7fff9a01235c},
      {"STACK_1:*Unknown*((nil)):*Unknown*+(nil) (0x7fff9b001234)", true, "*Unknown*", 0,
       "*Unknown*", 0, 0x7fff9b001234},
      // Parentheses, colons and blanks in the path; '+', blanks and parentheses in the symbol.
      {"STACK_2:/opt/my app (v2):x/lib.so(0x1000):operator+(A const&, B) const+0x10 (0x2010)", true,
       "/opt/my app (v2):x/lib.so", 0x1000, "operator+(A const&, B) const", 0x10, 0x2010},
      {"STACK_3:/lib/a.so(0x10):f (int) (x)+0x1 (0x11)", true, "/lib/a.so", 0x10, "f (int) (x)", 1,
       0x11},
      {"STACK_4:(0x10):+0x0 (0x10)", true, "", 0x10, "", 0, 0x10},  // empty name and symbol
      {"STACK_12:/lib/a.so(0xffffffffffffffff):g+0x1 ((nil))", true, "/lib/a.so",
       0xffffffffffffffff, "g", 1, 0},
      {"STACK_0:/lib/a.so(0x10):g+0x1 (0x11", false},    // no closing parenthesis
      {"STACK_0:/lib/a.so(0x10):g+0x1(0x11)", false},    // no blank before the address
      {"STACK_0:/lib/a.so(0x10):g+0xz1 (0x11)", false},  // bad hexadecimal
      {"STACK_0:/lib/a.so(0x10):g (0x11)", false},       // no offset
      {"STACK_0:/lib/a.so:g+0x1 (0x11)", false},         // no base
      {"STACK_0:/lib/a.so(0x10):g+0x1 (0x11111111111111111)", false},  // 17 digits
      {"STACK_x:/lib/a.so(0x10):g+0x1 (0x11)", false},                 // index not a number
      {"STACK_-1:/lib/a.so(0x10):g+0x1 (0x11)", false},
      {"STACK_0/lib/a.so(0x10):g+0x1 (0x11)", false},
  };
  for (const FrameCase& c : cases) {
    // A fresh object for each line keeps fields of an earlier case from passing as this one's.
    FrameFields f;
    ASSERT_EQ(parse_frame(c.line, f), c.ok) << c.line;
    // After a rejected line the fields carry no promise, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.object, c.object) << c.line;
    EXPECT_EQ(f.base, c.base) << c.line;
    EXPECT_EQ(f.symbol, c.symbol) << c.line;
    EXPECT_EQ(f.offset, c.offset) << c.line;
    EXPECT_EQ(f.address, c.address) << c.line;
  }
}

TEST(ReportFormat, HeaderLines) {
  auto h = parse_header(
      "Started log at Mon Jan  6 09:00:00 2025, write period = 60 seconds, stack depth = 3");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->start_text, "Mon Jan  6 09:00:00 2025");
  EXPECT_EQ(h->write_period, 60);
  EXPECT_EQ(h->stack_depth, 3);
  // A time text in another locale is kept as it is.
  auto other =
      parse_header("Started log at lun. 06 janv. 2025, write period = -1 seconds, stack depth = 0");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->start_text, "lun. 06 janv. 2025");
  EXPECT_EQ(other->write_period, -1);
  // In turn: no stack depth, a period that is not a number, a blank after the end, and a
  // lower-case first letter. The whole line has to match.
  for (const char* bad : {"Started log at x, write period = 60 seconds",
                          "Started log at x, write period = sixty seconds, stack depth = 3",
                          "Started log at x, write period = 60 seconds, stack depth = 3 ",
                          "started log at x, write period = 60 seconds, stack depth = 3"})
    EXPECT_FALSE(parse_header(bad)) << bad;
}

TEST(ReportFormat, Numbers) {
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
  // One above the maximum is rejected instead of wrapping round to 0.
  EXPECT_FALSE(parse_decimal("18446744073709551616"));
  EXPECT_FALSE(parse_decimal(""));
  EXPECT_FALSE(parse_decimal("+1"));
  EXPECT_FALSE(parse_decimal("1 "));
  // The optional second argument is the largest value allowed, itself included.
  EXPECT_EQ(parse_decimal("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_FALSE(parse_decimal("4294967296", UINT32_MAX));
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_signed("9223372036854775808"));
  EXPECT_EQ(parse_pointer("(nil)"), 0u);
  EXPECT_EQ(parse_pointer("0xABCdef"), 0xabcdefu);
  // A pointer needs the 0x prefix and at least one digit after it.
  EXPECT_FALSE(parse_pointer("0x"));
  EXPECT_FALSE(parse_pointer("abc"));
}

TEST(ReportFormat, CLocaleTimes) {
  EXPECT_EQ(parse_c_time("Thu Jan  1 00:00:00 1970"), 0);
  // The text names no time zone and is read as UTC, so the result does not depend on the machine's
  // zone.
  EXPECT_EQ(parse_c_time("Mon Jan  6 09:01:00 2025"), 1736154060);
  // The last second of a leap day, one before 1 March 2024 begins at 1709251200.
  EXPECT_EQ(parse_c_time("Thu Feb 29 23:59:59 2024"), 1709251199);
  EXPECT_EQ(parse_c_time("Thu Dec 18 20:13:05 2025"), 1766088785);
  // The day is padded to two columns, so a single blank before the 6 is already an error. Day 0,
  // hour 24 and unknown names are refused rather than carried over into a neighbouring date.
  for (const char* bad :
       {"Mon Jan 6 09:01:00 2025", "Xyz Jan  6 09:01:00 2025", "Mon Foo  6 09:01:00 2025",
        "Mon Jan  0 09:01:00 2025", "Mon Jan  6 24:01:00 2025", "lun. 06 janv. 2025 09:01:00", ""})
    EXPECT_FALSE(parse_c_time(bad)) << bad;
}

}  // namespace
