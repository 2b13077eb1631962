// Option parser: the grammar over a table of option texts, lookups with duplicates and
// case, the error messages, and memory failure at every allocation of a parse.
#include "base/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "test_heap.h"

namespace {

// One parsed item as the tests see it: "(none)" stands for the shared value of an item
// written without '='; any other value must be a copy of the record's own.
struct item {
  std::string name;
  std::string value;
  bool operator==(const item&) const = default;
};
const char* const kNone = "(none)";

std::ostream& operator<<(std::ostream& out, const item& i) {
  return out << "{" << i.name << ": " << i.value << "}";
}

std::vector<item> items_of(const config_option* list) {
  std::vector<item> items;
  for (; list != nullptr; list = list->next) {
    std::string value = list->value == config_no_value ? kNone : list->value;
    items.push_back({list->name, value});
  }
  return items;
}

void free_list(config_option** list) {
  while (*list != nullptr) {
    config_option* record = *list;
    *list = record->next;
    free_config_option(&record);
  }
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    test_heap::reset();
    set_config_memory_for_testing(test_heap::allocate, test_heap::release);
    set_string_util_memory_for_testing(test_heap::allocate, test_heap::release);
  }
  void TearDown() override {
    EXPECT_EQ(test_heap::bad_releases(), 0);
    set_config_memory_for_testing(nullptr, nullptr);
    set_string_util_memory_for_testing(nullptr, nullptr);
  }
  // Parses text into list_, expecting success.
  std::vector<item> parse(const char* text) {
    EXPECT_EQ(parse_config_string(text, &list_), 0) << text;
    return items_of(list_);
  }

  config_option* list_ = reinterpret_cast<config_option*>(0x1);  // must be overwritten
};

TEST_F(ConfigTest, GrammarSplitsItemsNamesAndValues) {
  const struct {
    const char* text;
    std::vector<item> items;
  } cases[] = {
      {"a", {{"a", kNone}}},
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=", {{"a", ""}}},
      {"a=,b", {{"a", ""}, {"b", kNone}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=1", {{"", "1"}}},
      {"a,", {{"a", kNone}}},
      {",", {{"", kNone}}},
      {",,", {{"", kNone}, {"", kNone}}},
      {"a=1,,b=2", {{"a", "1"}, {"", kNone}, {"b", "2"}}},
      {"a={x,y},b=2", {{"a", "{x,y}"}, {"b", "2"}}},
      {"a=p{x,y}q,b", {{"a", "p{x,y}q"}, {"b", kNone}}},
      {"a={x}y{z,w}", {{"a", "{x}y{z,w}"}}},
      {"a={{x},y}", {{"a", "{{x}"}, {"y}", kNone}}},
      {"{a,b}=c", {{"{a", kNone}, {"b}", "c"}}},
      {"a=}", {{"a", "}"}}},
      {"A=1,a=2", {{"A", "1"}, {"a", "2"}}},
      {"a = b", {{"a ", " b"}}},
      {" \"q\\\"=\t'x',=", {{" \"q\\\"", "\t'x'"}, {"", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.items) << c.text;
    free_list(&list_);
    EXPECT_EQ(test_heap::live(), 0u) << c.text;
  }
}

TEST_F(ConfigTest, NullOrEmptyTextGivesAnEmptyList) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    list_ = reinterpret_cast<config_option*>(0x1);
    EXPECT_EQ(parse_config_string(text, &list_), 0);
    EXPECT_EQ(list_, nullptr);
  }
  EXPECT_EQ(parse_config_string("a=1", nullptr), 1);
  EXPECT_EQ(test_heap::requests(), 0);
}

TEST_F(ConfigTest, UnclosedBraceFailsAndReleasesEverything) {
  for (const char* text : {"a={x,y", "a={", "a=x{", "b=1,c,a={x}{y"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_config_string(text, &list_), 1) << text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QUORBEL ERROR: Parse error, did not close curly brace for option a File: "
              "src/config, Line 230\n")
        << text;
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(test_heap::live(), 0u) << text;
  }
}

// Allocation order of this text: record, name, [value] per item. Failing each request in
// turn must name the failing site, release everything and leave the head null.
TEST_F(ConfigTest, MemoryFailureAtEveryAllocationLeavesNothing) {
  const char* text = "ab=1,{c}=d={e,f},g,,h=";
  const std::string create =
      "QUORBEL ERROR: Failed malloc trying to create config_option., "
      "File: src/config, Line: 345\n";
  auto allocate = [&](int line) {
    return create + "QUORBEL ERROR: config_option allocate failed., File: src/config, Line: " +
           std::to_string(line) + "\n";
  };
  const std::string name =
      "QUORBEL ERROR: Failed malloc trying to copy config_option name., "
      "File: src/config, Line: 196\n";
  const std::string value =
      "QUORBEL ERROR: Failed malloc trying to copy config_option "
      "value., File: src/config, Line: 214\n";
  const std::vector<std::string> messages = {
      allocate(89),  name, value,  // ab=1
      allocate(184), name, value,  // {c}=d={e,f}
      allocate(184), name,         // g
      allocate(148), name,         // (empty)
      allocate(148), name, value,  // h=
  };
  for (size_t fail = 0; fail < messages.size(); ++fail) {
    test_heap::reset(static_cast<long>(fail));
    testing::internal::CaptureStderr();
    list_ = reinterpret_cast<config_option*>(0x1);
    EXPECT_EQ(parse_config_string(text, &list_), 1) << "request " << fail;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), messages[fail]) << "request " << fail;
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(test_heap::live(), 0u) << "request " << fail;
  }
  test_heap::reset(static_cast<long>(messages.size()));
  EXPECT_EQ(
      parse(text),
      (std::vector<item>{{"ab", "1"}, {"{c}", "d={e,f}"}, {"g", kNone}, {"", kNone}, {"h", ""}}));
  free_list(&list_);
  EXPECT_EQ(test_heap::live(), 0u);
}

TEST_F(ConfigTest, FindOptionTakesOutEveryMatchAndReturnsTheLast) {
  parse("x=1,Buffers=2,y,BUFFERS=3,buffers={4},z=5");
  config_option* found = find_option(&list_, "buffers");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->value, "{4}");
  EXPECT_EQ(found->next, nullptr);
  EXPECT_EQ(items_of(list_), (std::vector<item>{{"x", "1"}, {"y", kNone}, {"z", "5"}}));
  EXPECT_EQ(find_option(&list_, "BuFfErS"), nullptr);
  free_config_option(&found);
  EXPECT_EQ(found, nullptr);
  free_list(&list_);
  EXPECT_EQ(test_heap::live(), 0u);
}

TEST_F(ConfigTest, LaterDuplicateWinsWhateverTheCase) {
  parse("A=1,a=2");
  config_option* found = find_option(&list_, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->value, "2");
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(find_option(&list_, "a"), nullptr);
  free_config_option(&found);
  EXPECT_EQ(test_heap::live(), 0u);

  parse("a = b");
  EXPECT_EQ(find_option(&list_, "a"), nullptr);
  free_list(&list_);
}

TEST_F(ConfigTest, FindOptionOnAnEmptyListComparesNothing) {
  config_option* empty = nullptr;
  EXPECT_EQ(find_option(&empty, "a"), nullptr);
  EXPECT_EQ(test_heap::requests(), 0);
}

// The lookup of "a" in a=1,b=2,a=3: each comparison copies two texts. A copy failing in
// the second comparison stops the walk with the first match in hand.
TEST_F(ConfigTest, FailedComparisonStopsTheLookup) {
  const struct {
    long fail_from;
    int code;
    int copy_line;
  } cases[] = {{2, 1, 49}, {3, 2, 59}};
  for (const auto& c : cases) {
    parse("a=1,b=2,a=3");
    long parse_requests = test_heap::requests();
    test_heap::fail_from(parse_requests + c.fail_from);
    testing::internal::CaptureStderr();
    config_option* found = find_option(&list_, "a");
    std::string messages = testing::internal::GetCapturedStderr();
    test_heap::fail_from(-1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->value, "1");
    EXPECT_EQ(items_of(list_), (std::vector<item>{{"b", "2"}, {"a", "3"}}));
    EXPECT_EQ(
        messages,
        "QUORBEL ERROR: Couldn't malloc space to copy string. Errno=" + std::to_string(ENOMEM) +
            " File: src/string_util, Line " + std::to_string(c.copy_line) +
            "\nQUORBEL ERROR: Error comparing a and b, err code = " + std::to_string(c.code) +
            " File: src/config, Line 364\n");
    free_config_option(&found);
    free_list(&list_);
    EXPECT_EQ(test_heap::live(), 0u);
  }
}

TEST_F(ConfigTest, FreeReleasesOnlyTheRecordsOwnTexts) {
  config_option* none = nullptr;
  free_config_option(&none);
  free_config_option(nullptr);

  parse("bare,owned=v");
  config_option* bare = list_;
  config_option* owned = list_->next;
  long before = static_cast<long>(test_heap::live());
  free_config_option(&bare);  // name and record; the shared value stays
  EXPECT_EQ(bare, nullptr);
  EXPECT_EQ(static_cast<long>(test_heap::live()), before - 2);
  EXPECT_EQ(config_no_value[0], '\0');
  free_config_option(&owned);
  EXPECT_EQ(test_heap::live(), 0u);
  EXPECT_EQ(test_heap::bad_releases(), 0);
}

}  // namespace
