// The java_frames option: taken out of the option list whatever its value, refused when
// unknown, and without a virtual machine nothing is set up whatever it says.
#include <gtest/gtest.h>

#include "java_frames/java_frames.h"

namespace {

TEST(JavaFramesOption, IsTakenAndCheckedWithoutAVirtualMachine) {
  struct {
    const char* text;
    int32_t expected;
  } cases[] = {{"java_frames=off", 0},   {"java_frames=ON", 0}, {"java_frames=full", 0},
               {"java_frames=bogus", 1}, {"java_frames", 1},    {"output=x.log", 0}};
  for (const auto& c : cases) {
    config_option* list = nullptr;
    ASSERT_EQ(parse_config_string(c.text, &list), 0) << c.text;
    testing::internal::CaptureStderr();
    EXPECT_EQ(configure_java_frames(&list, nullptr), c.expected) << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Unknown java_frames value") != std::string::npos, c.expected != 0)
        << c.text << ": " << err;
    EXPECT_EQ(find_option(&list, "java_frames"), nullptr) << c.text;
    EXPECT_EQ(_java_naming.load(), 0);
    EXPECT_EQ(_java_capture_mode.load(), 0);
    while (list != nullptr) {
      config_option* next = list->next;
      free_config_option(&list);
      list = next;
    }
  }
}

}  // namespace
