// Frame and stack classification. The JVM's categories are told from HotSpot's class and
// function names, matched innermost frame first: the first frame whose function belongs
// to a subsystem decides, past the generic allocation frames (os::malloc, AllocateHeap,
// Arena::grow) that every subsystem shares.
#include "frames.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>

namespace quorbel::report {

namespace {

// Stands for a missing name in both places it is compared: as a symbol in java_method, and as an
// object in application_path's search for the native frame.
constexpr std::string_view unknown_name = "*Unknown*";

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

// Matches a part anywhere in the text, case-sensitively, so a short entry such as "Klass" also
// covers "InstanceKlass". An empty part is found in every text. The name tables below therefore
// need a declared size equal to their number of entries, since a larger size would leave empty
// views at the end that match everything.
bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  for (std::string_view part : parts)
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

// A demangled name without its parameter list: "A<B>::f(Symbol*, int) const" is "A<B>::f",
// so that a parameter's type does not decide the category.
std::string_view function_part(std::string_view name) {
  // Depth of open template brackets. A parenthesis inside them belongs to a template argument, so
  // "A<void (*)(int)>::f(int)" is cut only before the last "(int)".
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    // The depth test keeps the '>' of a name such as "operator->" from taking the count below
    // zero.
    if (c == '>' && depth > 0) --depth;
    // A parenthesis at position 0 starts no parameter list: "(anonymous namespace)::f(int)" is cut
    // at the second one and gives "(anonymous namespace)::f".
    if (c == '(' && depth == 0 && i > 0) return name.substr(0, i);
  }
  return name;
}

constexpr std::array<std::string_view, 6> symbol_names = {
    "Symbol", "StringTable", "java_lang_String::", "UNICODE::", "UTF8::", "StringDedup"};
// Entries ending in "::" match a class qualifier, not longer class names that merely begin the
// same way: "Method::" does not match "MethodData", which has its own entry.
constexpr std::array<std::string_view, 33> class_data_names = {"ClassFileParser",
                                                               "ClassLoader",
                                                               "SystemDictionary",
                                                               "Metaspace",
                                                               "ConstantPool",
                                                               "InstanceKlass",
                                                               "Klass",
                                                               "MethodData",
                                                               "Method::",
                                                               "ConstMethod",
                                                               "Rewriter",
                                                               "LinkResolver",
                                                               "Verifier",
                                                               "StackMapTable",
                                                               "Annotations",
                                                               "ModuleEntry",
                                                               "PackageEntry",
                                                               "Dictionary",
                                                               "ClassFileStream",
                                                               "vmClasses",
                                                               "FileMapInfo",
                                                               "MetaspaceShared",
                                                               "CDS",
                                                               "JVM_DefineClass",
                                                               "jvm_define_class",
                                                               "Unsafe_DefineClass",
                                                               "MethodHandles::",
                                                               "ResolvedMethod",
                                                               "ClassListParser",
                                                               "Modules::",
                                                               "LambdaForm",
                                                               "MethodCounters",
                                                               "Bytecode"};
constexpr std::array<std::string_view, 31> compiler_names = {
    "Compile",      "Compilation",     "C2Compiler",   "LinearScan",  "Phase",
    "Matcher",      "Parse::",         "GraphBuilder", "ciEnv",       "ciObject",
    "ciMethod",     "ciInstanceKlass", "ciField",      "ciSignature", "CodeBuffer",
    "nmethod",      "CodeCache",       "CodeBlob",     "LIR_",        "Node::",
    "IdealKit",     "JVMCI",           "Runtime1",     "OptoRuntime", "ConnectionGraph",
    "Dependencies", "Deoptimization",  "InlineTree",   "ValueMap",    "BlockBegin",
    "PhaseOutput"};
// Some entries are stems: "ZRelocat" covers both "ZRelocate" and "ZRelocation". "WorkerThreads"
// also contains "Thread" from the thread table, and counts as GC because this table is tried
// earlier.
constexpr std::array<std::string_view, 42> gc_names = {"G1",
                                                       "Shenandoah",
                                                       "ZHeap",
                                                       "ZPage",
                                                       "ZRelocat",
                                                       "ZMark",
                                                       "ZForwarding",
                                                       "XHeap",
                                                       "PSScavenge",
                                                       "PSParallelCompact",
                                                       "PSPromotion",
                                                       "PSOldGen",
                                                       "PSYoungGen",
                                                       "ParallelScavengeHeap",
                                                       "CollectedHeap",
                                                       "SerialHeap",
                                                       "GenCollectedHeap",
                                                       "DefNewGeneration",
                                                       "TenuredGeneration",
                                                       "CardTable",
                                                       "ReferenceProcessor",
                                                       "OopStorage",
                                                       "WeakProcessor",
                                                       "GCTask",
                                                       "WorkerThreads",
                                                       "WorkGang",
                                                       "WorkerManager",
                                                       "GCId",
                                                       "GCTrace",
                                                       "HeapRegion",
                                                       "OtherRegionsTable",
                                                       "BlockOffset",
                                                       "MarkBitMap",
                                                       "Epsilon",
                                                       "PLAB",
                                                       "TaskQueue",
                                                       "SATB",
                                                       "DirtyCardQueue",
                                                       "PtrQueue",
                                                       "ObjectStartArray",
                                                       "MutableSpace",
                                                       "ContiguousSpace"};
// "Thread" occurs in the class names of many subsystems, so this table is the last one tried and
// takes only what the others left.
constexpr std::array<std::string_view, 14> thread_names = {
    "Thread",         "pthread_create", "create_thread", "ObjectSynchronizer", "ObjectMonitor",
    "JNIHandleBlock", "HandleArea",     "ResourceArea",  "ThreadCritical",     "Mutex",
    "Monitor::",      "ParkEvent",      "Parker",        "os::start_thread"};

// The JVM subsystem a function belongs to, by its name; jvm_other when none.
Category jvm_subsystem(std::string_view name) {
  // The order of the tests decides for a name that fits several tables. "CompilerThread::run()"
  // contains both "Compile" and "Thread" and becomes jvm_compiler because that table comes first.
  // Reordering the tests, or adding a broad entry to an early table, moves blocks between
  // categories.
  std::string_view function = function_part(name);
  if (contains_any(function, symbol_names)) return Category::jvm_symbols;
  if (contains_any(function, class_data_names)) return Category::jvm_class_data;
  if (contains_any(function, compiler_names)) return Category::jvm_compiler;
  if (contains_any(function, gc_names)) return Category::jvm_gc;
  if (contains_any(function, thread_names)) return Category::jvm_threads;
  return Category::jvm_other;
}

// Prefixes of an object's base name, so whatever version follows ".so" still matches. The ".so" in
// "libm.so" keeps other libraries whose names start with "libm" out.
constexpr std::array<std::string_view, 9> c_library_objects = {
    "libc.so", "ld-linux", "ld-2.",        "libdl.so", "libpthread.so",
    "libm.so", "librt.so", "libresolv.so", "libnss_"};

// The object alone is not enough: the JVM's labels, such as "<interpreter>", also carry "[java]",
// but java_method returns nothing for them.
bool is_java_frame(const NamedFrame& f) {
  return f.object == java_object && !java_method(f.name).empty();
}

// Recognizes the agent by its library's file name, or by the JVM TI functions it calls, whose
// frames lie in another object.
bool is_agent_frame(const NamedFrame& f) {
  return base_name(f.object).starts_with("libquorbel") || f.name.starts_with("jvmti_") ||
         f.name.starts_with("JvmtiEnv::") || f.name.starts_with("JvmtiEnvBase::");
}

}  // namespace

// Returns the symbol unchanged when it is not a mangled name or cannot be demangled, so the caller
// gets a usable name in either case.
std::string demangle(const std::string& symbol) {
  // The demangler also accepts bare type codes and would turn a C function named "f" into "float";
  // requiring the "_Z" prefix prevents that.
  if (!symbol.starts_with("_Z")) return symbol;
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !text) return symbol;
  std::string out(text);
  // Given a null buffer, __cxa_demangle allocates the result with malloc and the caller owns it,
  // so it is copied first and then released with free.
  std::free(text);
  return out;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The result is a view into the symbol and lives no longer than its text. A symbol without a
// parenthesis is returned whole. Only a leading '<' marks a label, so a constructor such as
// "app.Main.<init>" is kept.
std::string_view java_method(std::string_view symbol) {
  if (symbol.empty() || symbol[0] == '<' || symbol == unknown_name) return {};
  size_t open = symbol.find('(');
  if (open == 0) return {};
  return symbol.substr(0, open);
}

// Expects java_method's result: with the source still attached, the last dot would be the one in
// "Main.java". A name without a dot is returned whole.
std::string_view java_class(std::string_view method) {
  size_t dot = method.rfind('.');
  return dot == std::string_view::npos ? method : method.substr(0, dot);
}

std::string_view java_source(std::string_view symbol) {
  size_t open = symbol.find('(');
  // Finding a parenthesis proves that the symbol is not empty, so back() is valid when it is
  // reached.
  if (open == std::string_view::npos || symbol.back() != ')') return {};
  // The 2 takes off both parentheses. In "app.Main.run(Main.java:21)" the opening one is at 12 and
  // the size is 26, so 12 characters from position 13 give "Main.java:21".
  return symbol.substr(open + 1, symbol.size() - open - 2);
}

bool is_jdk_method(std::string_view method) {
  // The closing dots matter: "java." does not match a package such as "javassist", and is also why
  // "javax." needs its own entry.
  static constexpr std::array<std::string_view, 5> jdk = {"java.", "javax.", "jdk.", "sun.",
                                                          "com.sun."};
  return starts_with_any(method, jdk);
}

std::string_view category_name(Category category) {
  // Indexed by the enum's value, so the order must follow Category exactly, here and in
  // category_key. A new category needs an entry in both tables; a forgotten one at the end would
  // compile and yield an empty name.
  static constexpr std::array<std::string_view, category_count> names = {
      "application",  "JVM: GC",    "JVM: compiler",   "JVM: class data",     "JVM: threads",
      "JVM: symbols", "JVM: other", "the agent's own", "C library and loader"};
  return names[static_cast<size_t>(category)];
}

std::string_view category_key(Category category) {
  static constexpr std::array<std::string_view, category_count> keys = {
      "application", "jvm_gc",    "jvm_compiler", "jvm_class_data", "jvm_threads",
      "jvm_symbols", "jvm_other", "agent",        "c_library"};
  return keys[static_cast<size_t>(category)];
}

bool is_jvm_category(Category category) {
  // Relies on the JVM categories standing together in the enum, with jvm_gc first and jvm_other
  // last.
  return category >= Category::jvm_gc && category <= Category::jvm_other;
}

std::string_view code_base(std::string_view method) {
  // Three dots are enough to tell the cases apart, and the loop stops there, which also keeps it
  // within the array. In "io.netty.buffer.Unpooled.directBuffer" they are at 2, 8 and 15, and
  // cutting after the second leaves "io.netty.".
  size_t dots[3];
  size_t found = 0;
  for (size_t i = 0; i < method.size() && found < 3; ++i)
    if (method[i] == '.') dots[found++] = i;
  // Parts: package..., class, method. Without a package, the class up to its first '$'.
  if (found >= 3) return method.substr(0, dots[1] + 1);
  // Two dots mean a package of one part: "app.Main.run" gives "app.". The closing dot is kept
  // because same_code_base tells a package from a class by it.
  if (found == 2) return method.substr(0, dots[0] + 1);
  return method.substr(0, method.find_first_of("$."));
}

bool same_code_base(std::string_view base, std::string_view method) {
  // The empty test must come first: every method starts with an empty base, and back() on it would
  // be undefined.
  if (base.empty() || !method.starts_with(base)) return false;
  // A class without a package: its nested classes are its own, other names are not.
  return base.back() == '.' || (method.size() > base.size() &&
                                (method[base.size()] == '.' || method[base.size()] == '$'));
}

namespace {

// Java frames passed after a library's innermost frame, at most, looking for its caller:
// as many as the agent keeps there.
constexpr size_t library_frames = 16;

// The first frame of another code base outward of `first`, through frames of first's code
// base and of the JDK; npos when the stack ends (or meets a label) before one. `outermost`:
// the last frame of first's code base before it, where the library was entered.
size_t library_caller(std::span<const NamedFrame> frames, size_t first, size_t& outermost) {
  // `first` must be a Java frame with a method name, as application_path ensures; otherwise the
  // base would be empty and match no frame.
  std::string_view base = code_base(java_method(frames[first].name));
  size_t passed = 0;
  outermost = first;
  for (size_t i = first + 1; i < frames.size(); ++i) {
    if (frames[i].object != java_object) continue;  // native code between
    // The limit counts the library's and the JDK's Java frames alike, but not the native frames
    // skipped above. A caller that is the 16th Java frame outward is still found; at the 17th the
    // search gives up.
    if (!is_java_frame(frames[i]) || ++passed > library_frames) return std::string_view::npos;
    std::string_view method = java_method(frames[i].name);
    if (same_code_base(base, method))
      outermost = i;
    else if (!is_jdk_method(method))
      return i;
  }
  return std::string_view::npos;
}

size_t java_frame_inside(std::span<const NamedFrame> frames, size_t at) {
  // Walks inward from the frame just before `at`. Testing before decrementing keeps the unsigned
  // index from wrapping, and with `at` 0 nothing is searched and npos results.
  for (size_t i = at; i-- > 0;)
    if (is_java_frame(frames[i])) return i;
  return std::string_view::npos;
}

}  // namespace

ApplicationPath application_path(std::span<const NamedFrame> frames) {
  ApplicationPath path;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!is_java_frame(frames[i]) || is_jdk_method(java_method(frames[i].name))) continue;
    path.application = i;
    break;
  }
  // With no Java frame outside the JDK, all fields stay npos, and stack_category goes on to judge
  // the stack by its native frames.
  if (path.application == std::string_view::npos) return path;
  // `innermost` keeps its value when path.application moves outward to a library's caller, so the
  // native search below still starts inside the library.
  size_t innermost = path.application, outermost = innermost;
  if (size_t caller = library_caller(frames, innermost, outermost);
      caller != std::string_view::npos) {
    // Example, innermost first: 0 malloc in libc, 1 a libjvm function, 2 a java.nio method, 3 and
    // 4 io.netty methods, 5 app.Main.run. The search from 3 finds the caller 5, so library is 3,
    // entry 2, application 5, api 4 and native 1. Without frame 5, application would stay 3 and
    // api would be 2.
    path.library = innermost;
    path.entry = java_frame_inside(frames, innermost);
    path.application = caller;
    path.api = outermost;  // past JDK frames between (an inherited stream method)
  } else {
    path.api = java_frame_inside(frames, path.application);
  }
  // The native frame nearest the Java frames: where the path leaves Java, whatever
  // functions further in asked for the bytes.
  for (size_t i = innermost; i-- > 0;) {
    const NamedFrame& f = frames[i];
    // A frame whose object is not known cannot show where native code was entered, so the search
    // goes on inward past it.
    if (f.object == java_object || f.object.empty() || f.object == unknown_name) continue;
    path.native = i;
    break;
  }
  return path;
}

Category stack_category(std::span<const NamedFrame> frames, const ApplicationPath& path) {
  // Tested before the application, because the agent's blocks may be allocated beneath Java
  // methods and would otherwise be charged to the application. One agent frame anywhere in the
  // stack is enough.
  for (const NamedFrame& f : frames)
    if (is_agent_frame(f)) return Category::agent;
  if (path.application != std::string_view::npos) return Category::application;
  // Starting from !frames.empty() keeps a stack without frames from passing as C library only; it
  // ends up as application.
  bool java = false, jvm = false, c_library_only = !frames.empty();
  for (const NamedFrame& f : frames) {
    java = java || is_java_frame(f);
    jvm = jvm || base_name(f.object).starts_with("libjvm");
    c_library_only = c_library_only && starts_with_any(base_name(f.object), c_library_objects);
  }
  if (jvm) {
    for (const NamedFrame& f : frames) {
      // Java frames are left out because their names would match the tables too:
      // "java.lang.Thread.run" contains "Thread".
      if (f.object == java_object || f.name.empty()) continue;
      Category subsystem = jvm_subsystem(f.name);
      // jvm_other means that no table knew the function, so the search moves outward: os::malloc
      // is passed, and a G1 function calling it gives jvm_gc.
      if (subsystem != Category::jvm_other) return subsystem;
    }
    // A stack with application methods has already returned, so any Java frame here is the JDK's.
    // JDK code that reaches the JVM without a known subsystem counts as application.
    return java ? Category::application : Category::jvm_other;
  }
  // Needs every frame to lie in these objects; a single frame with another or an empty object
  // makes the stack the application's.
  if (c_library_only) return Category::c_library;
  return Category::application;
}

}  // namespace quorbel::report
