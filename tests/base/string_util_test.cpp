// String functions: case-insensitive comparison with its copy failures, and heap copies.
#include "base/string_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "test_heap.h"

namespace {

class StringUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    test_heap::reset();
    set_string_util_memory_for_testing(test_heap::allocate, test_heap::release);
  }
  void TearDown() override {
    EXPECT_EQ(test_heap::live(), 0u);
    EXPECT_EQ(test_heap::bad_releases(), 0);
    set_string_util_memory_for_testing(nullptr, nullptr);
  }
};

int sign(int32_t value) {
  return (value > 0) - (value < 0);
}

TEST_F(StringUtilTest, ComparesIgnoringCaseBytesUnsigned) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"BUFFERS", "buffers", 0}, {"abc", "abd", -1}, {"", "a", -1},     {"a", "", 1},
      {"Zeta", "alpha", 1},      {"\xff", "a", 1},   {"a_B", "A_b", 0}, {"[", "{", -1},
  };
  for (const auto& c : cases) {
    int32_t result = 99;
    EXPECT_EQ(strcmp_ci(c.a, c.b, &result), 0);
    EXPECT_EQ(sign(result), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(StringUtilTest, FailedCopyReportsWhichTextAndLeavesTheResult) {
  const struct {
    long fail_from;
    int code;
    int line;
  } cases[] = {{0, 1, 49}, {1, 2, 59}};
  for (const auto& c : cases) {
    test_heap::reset(c.fail_from);
    int32_t result = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(strcmp_ci("a", "b", &result), c.code);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "QUORBEL ERROR: Couldn't malloc space to copy string. Errno=" + std::to_string(ENOMEM) +
            " File: src/string_util, Line " + std::to_string(c.line) + "\n");
    EXPECT_EQ(result, 99);
    EXPECT_EQ(test_heap::live(), 0u);
  }
}

TEST_F(StringUtilTest, LocalStrdupCopiesIntoTheHeap) {
  const char text[] = "a=b,{c}";
  char* copy = local_strdup(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  EXPECT_EQ(test_heap::size_of(copy), sizeof text);
  test_heap::release(copy);

  char* empty = local_strdup(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(test_heap::size_of(empty), 1u);
  test_heap::release(empty);

  test_heap::fail_from(test_heap::requests());
  testing::internal::CaptureStderr();
  EXPECT_EQ(local_strdup("x"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// A number is used only when the whole text is one that fits: never wrapped, never cut at
// the first character that is not a digit.
TEST(ReadInt32, TakesOnlyWholeNumbersThatFit) {
  const struct {
    const char* text;
    bool read;
    int32_t value;
  } cases[] = {
      {"5", true, 5},
      {"  +9", true, 9},
      {"-4", true, -4},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"4294967301", false, 0},
      {"99999999999", false, 0},
      {"99999999999999999999999", false, 0},
      {"5s", false, 0},
      {"12abc", false, 0},
      {"7 ", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    int32_t value = 77;
    EXPECT_EQ(read_int32(c.text, &value), c.read ? 1 : 0) << "'" << c.text << "'";
    EXPECT_EQ(value, c.read ? c.value : 77) << "'" << c.text << "'";
  }
}
