// Launcher mode's pieces that run without a launcher: the option text each process of a
// traced tree starts with, and the environment read and changed in place.
#include "startup/launched.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorbel.h"

namespace {

std::string text_for(const char* options, bool command, int32_t pid) {
  char* text = launched_option_text(options, command, pid);
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? text : "";
  dlfree(text);
  return result;
}

// The output name that start-up will use: the last output item of the text.
std::string output_of(const std::string& text) {
  config_option* list = nullptr;
  EXPECT_EQ(parse_config_string(text.c_str(), &list), 0);
  config_option* output = find_option(&list, "output");
  std::string name = output != nullptr ? output->value : "(none)";
  free_config_option(&output);
  while (list != nullptr) {
    config_option* next = list->next;
    free_config_option(&list);
    list = next;
  }
  return name;
}

}  // namespace

TEST(LaunchedOptionText, EveryProcessButTheCommandGetsADistinctName) {
  const struct {
    const char* options;
    std::string output;  // of process 4711, not the command
  } cases[] = {
      {"output=app.log", "app.4711.log"},
      {"", "native_memory.4711.log"},
      {"unwinder=libunwind,stack_depth=7", "native_memory.4711.log"},
      {"OUTPUT=first.log,output=logs/second.txt", "logs/second.4711.txt"},
      {"output=run.d/report", "run.d/report.4711"},
      {"output=/tmp/.hidden", "/tmp/.hidden.4711"},
      {"output=a.b.c", "a.b.4711.c"},
      {"output={x,y}.log", "{x,y}.4711.log"},
      // %p is expanded by the report writer: the name is per process already.
      {"output=app.%p.log", "app.%p.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string text = text_for(c.options, false, 4711);
    EXPECT_EQ(output_of(text), c.output) << text;
    // The rest of the text is kept as it was, in front.
    EXPECT_EQ(text.rfind(c.options, 0), 0u) << text;
    // The command's own process keeps the text unchanged.
    EXPECT_EQ(text_for(c.options, true, 4711), c.options);
  }
}

TEST(LaunchedOptionText, TextThatDoesNotParseGoesOnForStartUpToReport) {
  EXPECT_EQ(text_for("output={a,b", false, 12), "output={a,b");
  EXPECT_EQ(text_for("output=", false, 12), "output=");
  EXPECT_EQ(text_for(nullptr, true, 12), "");
}

// The environment is changed where the C library keeps it: what getenv (and a child's
// exec) sees, whatever the program does with its own copies.
TEST(LaunchedEnvironment, ReadsAndRemovesInPlace) {
  setenv("QUORBEL_TEST_A", "1", 1);
  setenv("QUORBEL_TEST_AB", "2", 1);
  EXPECT_STREQ(environment_value("QUORBEL_TEST_A"), "1");
  EXPECT_STREQ(environment_value("QUORBEL_TEST_AB"), "2");
  EXPECT_EQ(environment_value("QUORBEL_TEST_"), nullptr);
  environment_remove("QUORBEL_TEST_A");
  EXPECT_EQ(getenv("QUORBEL_TEST_A"), nullptr);
  EXPECT_STREQ(getenv("QUORBEL_TEST_AB"), "2");
  environment_remove("QUORBEL_TEST_AB");
  environment_remove("QUORBEL_TEST_AB");
  EXPECT_EQ(getenv("QUORBEL_TEST_AB"), nullptr);
  EXPECT_NE(getenv("PATH"), nullptr);
}

namespace {
int seen_while_settling = -1;
bool lookup_wanted_while_settling = true;
void look_while_settling() {
  seen_while_settling = launched_state.load();
  lookup_wanted_while_settling = launched_wants_lookup("JNI_CreateJavaVM");
}
}  // namespace

// Another thread that reads the state while the environment is being read must see it
// undecided, never a decision whose fields are not written yet; once decided, the fields
// are there.
TEST(LaunchedSettling, TheStateIsPublishedAfterItsFields) {
  setenv("QUORBEL_LAUNCHED", "jvm", 1);
  setenv("QUORBEL_AGENT_OPTIONS", "output=settled.log", 1);
  const int state = launched_resettle_for_testing(look_while_settling);
  EXPECT_EQ(seen_while_settling, kLaunchSettling);
  EXPECT_FALSE(lookup_wanted_while_settling);
  EXPECT_EQ(state, kLaunchNever);  // a JVM of the tree starts through its own start
  EXPECT_TRUE(launched_wants_lookup("JNI_CreateJavaVM"));
  unsetenv("QUORBEL_LAUNCHED");
  unsetenv("QUORBEL_AGENT_OPTIONS");
  EXPECT_EQ(launched_resettle_for_testing(nullptr), kLaunchNever);
}
