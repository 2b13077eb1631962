// What a frame is, for grouping and for categories: a Java frame (object "[java]") of the
// JDK or of the application, a frame of the C library, the loader, the JVM or the agent, and
// the category of native memory that a stack's blocks belong to, told from its frames'
// names. Pure functions over names; no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::report {

inline constexpr std::string_view java_object = "[java]";

std::string demangle(const std::string& symbol);
std::string_view base_name(std::string_view path);

// A Java frame's method, "pkg.Class.method", without its source; empty for the JVM's
// labels ("<interpreter>", "<stub:call_stub>", "<unknown Java method>").
std::string_view java_method(std::string_view symbol);
// "pkg.Class" of "pkg.Class.method".
std::string_view java_class(std::string_view method);
// "File.java:21" of "pkg.Class.method(File.java:21)", "Native Method", or empty.
std::string_view java_source(std::string_view symbol);
// A method of the JDK's own packages: java., javax., jdk., sun., com.sun.
bool is_jdk_method(std::string_view method);

// The categories a JVM user knows from the JVM's own native memory tracking, and the two
// that are neither the application's nor the JVM's.
enum class Category : uint8_t {
  application,  // Java code and the native code it calls; a native program's own code
  jvm_gc,
  jvm_compiler,
  jvm_class_data,
  jvm_threads,
  jvm_symbols,
  jvm_other,
  agent,      // the agent's own blocks: its frames, and the JVM TI calls it made
  c_library,  // the C library and the loader on their own
};
inline constexpr int category_count = 9;
std::string_view category_name(Category category);  // "JVM: GC"
std::string_view category_key(Category category);   // "jvm_gc", for JSON
bool is_jvm_category(Category category);

// A frame as the rules see it: its object's path and its best name (the report's symbol,
// else what the tool found; empty when nobody knows it), demangled.
struct NamedFrame {
  std::string_view object;
  std::string_view name;
};

// Where a stack (innermost frame first) meets the application: the innermost Java frame
// outside the JDK, or, where that is a library's (its code base, as the agent keys stacks:
// the first two parts of its package), the first frame of another code base reached
// through the library's and the JDK's frames, the method that called the library; where
// the path enters from it (the Java frame it calls, or through a library the outermost
// frame of the library's code base); the library's innermost frame and the Java frame it
// calls (the JDK method it entered by); the first frame of a loaded object inside it all
// (where the native allocation path enters native code). Each `npos` when absent.
//
// Which of two code bases is the library cannot be told from one stack: a framework that
// calls the application (a servlet container) looks like an application that calls a
// library. So through a library a group is also keyed by the class of the library's entry
// (the servlet's class, under the container's method), and its heading names both.
struct ApplicationPath {
  size_t application = std::string_view::npos;
  size_t api = std::string_view::npos;
  size_t library = std::string_view::npos;
  size_t entry = std::string_view::npos;
  size_t native = std::string_view::npos;
};
ApplicationPath application_path(std::span<const NamedFrame> frames);

// The code base of a Java method: the prefix that names it ("io.netty." of
// io.netty.buffer.Unpooled.directBuffer; "app." of app.Main.run), or for a class without a
// package the class itself ("Main" of Main.run and Main$Task.run).
std::string_view code_base(std::string_view method);
bool same_code_base(std::string_view base, std::string_view method);

Category stack_category(std::span<const NamedFrame> frames, const ApplicationPath& path);

}  // namespace quorbel::report
