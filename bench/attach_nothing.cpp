// An agent that does nothing: loaded into a running JVM with `quorbel --library=PATH
// attach PID` (scripts/bench-attach --library), it shows what the JVM's own load of an
// agent costs the service, apart from anything Quorbel's agent does. With an option text
// that holds "jvmti" it also takes a JVM TI environment (as Quorbel's agent does for Java
// frames) and nothing more: what the JVM does for the environment alone.
#include <jvmti.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) jint Agent_OnAttach(JavaVM* vm, char* options,
                                                                      void*) {
  if (options != nullptr && std::strstr(options, "jvmti") != nullptr) {
    void* environment = nullptr;
    vm->GetEnv(&environment, JVMTI_VERSION_1_2);  // kept: the agent stays loaded
  }
  return 0;
}
