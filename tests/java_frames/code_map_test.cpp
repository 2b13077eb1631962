// The code map and the keys built from it, fed by hand as the JVM's events would feed it
// (a stand-in JVM TI environment answers IsMethodNative): compiled methods with their
// inlining chains, native wrappers, stubs and the interpreter, replays and unloads; and the
// key of a stack, in which Java frames replace the code cache's addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "java_frames/java_frames_internal.h"

namespace {

jmethodID method_id(uintptr_t value) {
  return reinterpret_cast<jmethodID>(value);
}

const jmethodID kOuter = method_id(0x7f0000001000);
const jmethodID kInner = method_id(0x7f0000002008);
const jmethodID kNative = method_id(0x7f0000003010);

jvmtiError JNICALL is_native(jvmtiEnv*, jmethodID method, jboolean* answer) {
  *answer = method == kNative ? JNI_TRUE : JNI_FALSE;
  return JVMTI_ERROR_NONE;
}

struct fake_jvmti {
  jvmtiInterface_1_ table{};
  _jvmtiEnv env{};
  fake_jvmti() {
    table.IsMethodNative = is_native;
    env.functions = &table;
  }
};

// A compiled method at `begin` with two recorded instructions: at +0x20 a call inlined
// from kInner (bci 7) into kOuter (bci 3), at +0x40 a call of kOuter's own (bci 9).
void load_compiled(fake_jvmti& jvmti, uintptr_t begin) {
  jmethodID chain[] = {kInner, kOuter};
  jint chain_bcis[] = {7, 3};
  jmethodID own[] = {kOuter};
  jint own_bcis[] = {9};
  PCStackInfo pcs[] = {
      {reinterpret_cast<void*>(begin + 0x20), 2, chain, chain_bcis},
      {reinterpret_cast<void*>(begin + 0x40), 1, own, own_bcis},
  };
  jvmtiCompiledMethodLoadInlineRecord record = {};
  record.header.kind = JVMTI_CMLR_INLINE_INFO;
  record.numpcs = 2;
  record.pcinfo = pcs;
  code_map_compiled_load(&jvmti.env, kOuter, 0x100, reinterpret_cast<void*>(begin), 0, nullptr,
                         &record);
}

std::vector<uint64_t> words_at(uintptr_t address) {
  uint64_t out[8];
  pthread_mutex_lock(&_code_map_mutex);
  uint32_t count = code_map_words(address, out, 8);
  pthread_mutex_unlock(&_code_map_mutex);
  return std::vector<uint64_t>(out, out + count);
}

class CodeMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(code_map_create(), 0); }
  fake_jvmti jvmti;
  java_key room_;
};

TEST(JavaFrameWords, CarryMethodAndBytecodeIndex) {
  struct {
    int32_t bci, expected;
  } cases[] = {{0, 0},           {12, 12},       {kNativeBci, kNativeBci},
               {-9, kNativeBci}, {65531, 65531}, {70000, 65531}};
  for (const auto& c : cases) {
    uint64_t word = java_method_word(kOuter, c.bci);
    EXPECT_TRUE(java_frame_word(reinterpret_cast<void*>(word)));
    EXPECT_FALSE(java_word_is_label(word));
    EXPECT_EQ(java_word_method(word), kOuter);
    EXPECT_EQ(java_word_bci(word), c.expected);
  }
  // An id beyond the word's 47 bits cannot be a key; neither can a null one.
  EXPECT_EQ(java_method_word(method_id(uintptr_t{1} << 50), 0), 0u);
  EXPECT_EQ(java_method_word(nullptr, 0), 0u);
  uint64_t label = java_label_word(kInterpreterLabel);
  EXPECT_TRUE(java_word_is_label(label));
  EXPECT_EQ(java_word_label(label), kInterpreterLabel);
  EXPECT_FALSE(java_frame_word(reinterpret_cast<void*>(uintptr_t{0x7fffffffe000})));
}

TEST_F(CodeMap, CompiledCodeGivesItsInliningChainInnermostFirst) {
  const uintptr_t begin = 0x10000000;
  load_compiled(jvmti, begin);
  const std::vector<uint64_t> chain = {java_method_word(kInner, 7), java_method_word(kOuter, 3)};
  const std::vector<uint64_t> own = {java_method_word(kOuter, 9)};
  EXPECT_EQ(words_at(begin + 0x20), chain);  // the return address that was recorded
  EXPECT_EQ(words_at(begin + 0x10), chain);  // before it: the next recorded instruction's
  EXPECT_EQ(words_at(begin + 0x21), own);
  EXPECT_EQ(words_at(begin + 0x40), own);
  // After the last recorded instruction, and without any: the method alone.
  EXPECT_EQ(words_at(begin + 0x80), std::vector<uint64_t>{java_method_word(kOuter, kUnknownBci)});
  EXPECT_TRUE(words_at(begin + 0x100).empty());
  EXPECT_TRUE(words_at(begin - 1).empty());
  EXPECT_TRUE(in_code_cache(begin + 0x80));
}

TEST_F(CodeMap, NativeWrappersStubsAndTheInterpreter) {
  code_map_compiled_load(&jvmti.env, kNative, 0x80, reinterpret_cast<void*>(0x20000000), 0, nullptr,
                         nullptr);
  EXPECT_EQ(words_at(0x20000010), std::vector<uint64_t>{java_method_word(kNative, kNativeBci)});
  code_map_dynamic_code(&jvmti.env, "Interpreter", reinterpret_cast<void*>(0x21000000), 0x1000);
  EXPECT_EQ(words_at(0x21000800), std::vector<uint64_t>{java_label_word(kInterpreterLabel)});
  EXPECT_TRUE(in_interpreter(0x21000800));
  EXPECT_FALSE(in_interpreter(0x21001000));
  // Stubs of one name share one label, so that their frames key alike.
  code_map_dynamic_code(&jvmti.env, "call_stub", reinterpret_cast<void*>(0x22000000), 0x40);
  code_map_dynamic_code(&jvmti.env, "call_stub", reinterpret_cast<void*>(0x22001000), 0x40);
  std::vector<uint64_t> first = words_at(0x22000010);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_STREQ(java_word_label(first[0]), "<stub:call_stub>");
  EXPECT_EQ(words_at(0x22001010), first);
}

TEST_F(CodeMap, ReplaysReplaceAndUnloadsRemoveOnlyTheirOwnMethod) {
  const uintptr_t begin = 0x30000000;
  load_compiled(jvmti, begin);
  load_compiled(jvmti, begin);  // a replay of the same code
  EXPECT_EQ(words_at(begin + 0x40).size(), 1u);
  // The address already holds other code whose load came first: its entry stays.
  code_map_compiled_unload(&jvmti.env, kInner, reinterpret_cast<void*>(begin));
  EXPECT_EQ(words_at(begin + 0x40).size(), 1u);
  code_map_compiled_unload(&jvmti.env, kOuter, reinterpret_cast<void*>(begin));
  EXPECT_TRUE(words_at(begin + 0x40).empty());
}

call_stack stack_of(std::vector<void*>& addresses) {
  return call_stack{static_cast<uint32_t>(addresses.size()), addresses.data()};
}

TEST_F(CodeMap, KeysExpandCompiledFramesAndKeepNativeOnes) {
  const uintptr_t begin = 0x40000000;
  load_compiled(jvmti, begin);
  void* native_inner = reinterpret_cast<void*>(0x1234);
  void* native_outer = reinterpret_cast<void*>(0x5678);
  std::vector<void*> raw = {native_inner, reinterpret_cast<void*>(begin + 0x20), native_outer};
  call_stack stack = stack_of(raw);
  call_stack* key = java_frames_key_of(&stack, &room_);
  ASSERT_EQ(key->count, 4u);
  EXPECT_EQ(key->addresses[0], native_inner);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key->addresses[1]), java_method_word(kInner, 7));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key->addresses[2]), java_method_word(kOuter, 3));
  EXPECT_EQ(key->addresses[3], native_outer);
  // A stack with nothing of Java is its own key.
  std::vector<void*> plain = {native_inner, native_outer};
  call_stack plain_stack = stack_of(plain);
  EXPECT_EQ(java_frames_key_of(&plain_stack, &room_), &plain_stack);
}

TEST_F(CodeMap, TracedKeysDropCodeCacheFramesTheirJavaFramesStandFor) {
  const uintptr_t begin = 0x50000000;
  load_compiled(jvmti, begin);
  const uint64_t traced = java_method_word(kOuter, 3);
  std::vector<void*> raw = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(begin + 0x20),
                            reinterpret_cast<void*>(static_cast<uintptr_t>(traced))};
  call_stack stack = stack_of(raw);
  call_stack* key = java_frames_key_of(&stack, &room_);
  ASSERT_EQ(key->count, 2u);
  EXPECT_EQ(key->addresses[0], raw[0]);
  EXPECT_EQ(key->addresses[1], raw[2]);
}

}  // namespace

// The depth the key's Java frames fall back to (the pipeline's setting).
extern int32_t _stack_depth;

namespace {

const jmethodID kLibraryInit = method_id(0x7f0000010000);        // java.util.zip.Inflater.init
const jmethodID kLibraryCaller = method_id(0x7f0000011000);      // java.util.zip.Inflater.<init>
const jmethodID kPlatformOther = method_id(0x7f0000012000);      // com.sun.net.Helper.call
const jmethodID kApplication = method_id(0x7f0000013000);        // com.example.Leaky.keep
const jmethodID kApplicationCaller = method_id(0x7f0000014000);  // com.example.Leaky.main
const jmethodID kOutermost = method_id(0x7f0000015000);          // java.lang.Thread.run
const jmethodID kLibraryEntry = method_id(0x7f0000016000);       // io.netty.buffer.Unpooled...
const jmethodID kLibraryInner = method_id(0x7f0000017000);       // io.netty.buffer.Direct...
const jmethodID kPlain = method_id(0x7f0000018000);              // Plain.leak
const jmethodID kPlainNested = method_id(0x7f0000019000);        // Plain$1.run
const jmethodID kPlainOther = method_id(0x7f000001a000);         // Plainer.main

void name_methods() {
  java_frames_name_for_testing(kLibraryInit, "java.util.zip.Inflater.init");
  java_frames_name_for_testing(kLibraryCaller, "java.util.zip.Inflater.<init>");
  java_frames_name_for_testing(kPlatformOther, "com.sun.net.Helper.call");
  java_frames_name_for_testing(kApplication, "com.example.Leaky.keep");
  java_frames_name_for_testing(kApplicationCaller, "com.example.Leaky.main");
  java_frames_name_for_testing(kOutermost, "java.lang.Thread.run");
  java_frames_name_for_testing(kLibraryEntry, "io.netty.buffer.Unpooled.directBuffer");
  java_frames_name_for_testing(kLibraryInner, "io.netty.buffer.Direct.allocate");
  java_frames_name_for_testing(kPlain, "Plain.leak");
  java_frames_name_for_testing(kPlainNested, "Plain$1.run");
  java_frames_name_for_testing(kPlainOther, "Plainer.main");
}

void* word(jmethodID method, int32_t bci) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(java_method_word(method, bci)));
}

}  // namespace

// A key keeps the native frames, then the Java frames up to the first application frame
// (the first outside the JDK's packages), the frames of its code base and of the JDK that
// called it, and the first frame of another code base (the application's method that
// called a library), wherever the walk ended further out; without an application frame,
// the depth's worth of Java frames.
TEST_F(CodeMap, KeysEndAfterTheApplicationsCodeBase) {
  name_methods();
  void* native = reinterpret_cast<void*>(0x1234);
  void* unknown =
      reinterpret_cast<void*>(static_cast<uintptr_t>(java_label_word(kUnknownMethodLabel)));
  struct key_case {
    const char* label;
    int32_t depth;
    std::vector<void*> stack;
    size_t kept;  // the key is the stack's first kept words
  } cases[] = {
      {"through the library to the application and the thread's start",
       5,
       {native, word(kLibraryInit, kNativeBci), word(kLibraryCaller, 3), word(kApplication, 7),
        word(kApplicationCaller, 2), word(kOutermost, 1), word(kOutermost, 9)},
       7},
      {"the application frame outermost",
       5,
       {native, word(kLibraryInit, 0), word(kApplication, 7)},
       3},
      {"com.sun. is the platform's",
       5,
       {native, word(kPlatformOther, 1), word(kApplication, 7), word(kPlain, 1),
        word(kOutermost, 2)},
       4},
      {"a label ends the code base",
       5,
       {native, word(kApplication, 7), unknown, word(kApplicationCaller, 2), word(kOutermost, 1)},
       3},
      {"a library's frames, the JDK's between, then the method that called it",
       2,
       {native, word(kLibraryInit, 0), word(kLibraryInner, 4), word(kOutermost, 3),
        word(kLibraryEntry, 5), word(kApplication, 7), word(kApplicationCaller, 2)},
       6},
      {"a class without a package, and its nested class",
       5,
       {native, word(kPlain, 1), word(kPlainNested, 2), word(kPlainOther, 3), word(kOutermost, 1)},
       4},
      {"no application frame: the depth in Java frames",
       2,
       {native, native, word(kLibraryInit, 0), word(kLibraryCaller, 3), word(kOutermost, 1)},
       4},
      {"the application frame beyond the depth",
       2,
       {native, word(kLibraryInit, 0), word(kLibraryCaller, 3), word(kPlatformOther, 1),
        word(kApplication, 7), word(kLibraryEntry, 1), word(kOutermost, 2)},
       6},
      {"a native stack is its own key", 2, {native, native, native}, 3},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.label);
    _stack_depth = c.depth;
    std::vector<void*> raw = c.stack;
    call_stack stack = stack_of(raw);
    call_stack* key = java_frames_key_of(&stack, &room_);
    ASSERT_EQ(key->count, c.kept);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(key->addresses[i], raw[i]) << i;
  }
  _stack_depth = 0;
}
