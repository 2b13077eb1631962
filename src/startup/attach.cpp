// Agent_OnAttach: the JVM TI entry point of an agent loaded into a running JVM (HotSpot's
// dynamic attach; `quorbel attach PID`). It starts the agent as -agentpath without a
// preload does (agent-only mode: every loaded object's allocator references redirected),
// with Java frames caught up before the first traced allocation; blocks allocated before
// are glibc's and go back to it, and their frees are counted once (event_processing_attached). In a
// JVM that is traced already it writes a snapshot now, or stops the trace.
//
// The launcher's option text begins "quorbel-attach:ACTION:REPLY:" (ACTION start, snapshot
// or stop; REPLY a file it made, in which the agent says "report PATH" or "refused WHY"),
// then the agent options; any other text (jcmd PID JVMTI.agent_load) is the agent options
// of a start, whose refusals only reach the JVM's standard error.
//
// Threads: the JVM's attach listener thread, one request at a time. State: the start-up
// claim and the run's option text (initialise.cpp).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/config.h"
#include "base/secure.h"
#include "event_processing/producers.h"
#include "event_processing/run_control.h"
#include "java_frames/java_frames.h"
#include "memory_operations/memory_operations.h"
#include "quorbel.h"
#include "startup/initialise.h"

namespace {

constexpr int kParseFailureLine = 120;
constexpr int kEventProcessingFailureLine = 128;
constexpr int kMemoryOperationsFailureLine = 137;
constexpr int kSecondStartUpLine = 110;

constexpr char kLauncherPrefix[] = "quorbel-attach:";
enum attach_action { kStart, kSnapshot, kStop };

struct attach_request {
  attach_action action;
  char reply[PATH_MAX];  // the launcher's reply file; empty for none
  const char* options;   // the agent options, inside the given text
};

// False when the text begins as the launcher's but does not go on as it should.
bool _parse_request(const char* text, attach_request* request) {
  request->action = kStart;
  request->reply[0] = '\0';
  request->options = text != nullptr ? text : "";
  if (text == nullptr || std::strncmp(text, kLauncherPrefix, sizeof(kLauncherPrefix) - 1) != 0) {
    return true;
  }
  const char* action = text + sizeof(kLauncherPrefix) - 1;
  const char* colon = std::strchr(action, ':');
  if (colon == nullptr) return false;
  const size_t length = static_cast<size_t>(colon - action);
  if (length == 5 && std::strncmp(action, "start", 5) == 0) {
    request->action = kStart;
  } else if (length == 8 && std::strncmp(action, "snapshot", 8) == 0) {
    request->action = kSnapshot;
  } else if (length == 4 && std::strncmp(action, "stop", 4) == 0) {
    request->action = kStop;
  } else {
    return false;
  }
  const char* reply = colon + 1;
  const char* end = std::strchr(reply, ':');
  if (end == nullptr || static_cast<size_t>(end - reply) >= sizeof(request->reply)) return false;
  std::memcpy(request->reply, reply, static_cast<size_t>(end - reply));
  request->reply[end - reply] = '\0';
  request->options = end + 1;
  return true;
}

// One line into the launcher's reply file (made by the launcher: never created here).
__attribute__((format(printf, 2, 3))) void _reply(const attach_request& request, const char* format,
                                                  ...) {
  if (request.reply[0] == '\0') return;
  char line[PATH_MAX + 256];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<size_t>(length) > sizeof line - 2) length = static_cast<int>(sizeof line - 2);
  line[length++] = '\n';
  int descriptor = open(request.reply, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  ssize_t written = write(descriptor, line, static_cast<size_t>(length));
  (void)written;
  close(descriptor);
}

// The report's absolute path: relative names are the JVM's working directory's.
void _report_path(char* out, size_t size) {
  const char* name = get_output_file_name();
  if (name == nullptr) name = "";
  char directory[PATH_MAX];
  if (name[0] == '/' || getcwd(directory, sizeof directory) == nullptr) {
    std::snprintf(out, size, "%s", name);
  } else if (std::snprintf(out, size, "%s/%s", directory, name) >= static_cast<int>(size)) {
    std::snprintf(out, size, "%s", name);  // too long to make absolute: as the agent has it
  }
}

void _reply_report(const attach_request& request) {
  char path[PATH_MAX];
  _report_path(path, sizeof path);
  _reply(request, "report %s", path);
}

// The JVM unloads an agent whose Agent_OnAttach fails; once this library has threads,
// redirected references or blocks out, it must stay. So it never goes.
void _stay_loaded() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&Agent_OnAttach), &self) == 0 || self.dli_fname == nullptr) {
    return;
  }
  // The reference this takes is never given back either.
  dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The run's steps after the claim: options, pipeline, Java frames caught up, then the
// hooks (installed, or after a stop put back).
int32_t _begin_run(void* vm, const attach_request& request, bool after_stop) {
  event_processing_attached.store(true);
  note_run_options(request.options);
  config_option* list = nullptr;
  int error = parse_config_string(request.options, &list);
  if (error != 0) {
    std::fprintf(stderr, "QUORBEL ERROR: Couldn't parse input string. Err = %d File: %s, Line %d\n",
                 error, kAttachFile, kParseFailureLine);
    _reply(request, "refused the agent options cannot be read: %s", request.options);
    return -1;
  }
  error = configure_event_processing(&list, vm);
  if (error != 0) {
    std::fprintf(stderr,
                 "QUORBEL ERROR: Couldn't configure event processing. Err = %d File: %s, Line %d\n",
                 error, kAttachFile, kEventProcessingFailureLine);
    _reply(request,
           "refused the agent could not start (event processing, error %d; its message "
           "is on the JVM's standard error)",
           error);
    return -1;
  }
  // Before the first traced allocation, so that it has its Java frames.
  java_frames_catch_up_attached();
  if (after_stop) {
    resume_memory_operation_hooking();
  } else {
    error = configure_memory_operation_hooking(&list);
    if (error != 0) {
      std::fprintf(
          stderr,
          "QUORBEL ERROR: Couldn't configure memory operations. Err = %d File: %s, Line %d\n",
          error, kAttachFile, kMemoryOperationsFailureLine);
      _reply(request,
             "refused the agent could not start (memory operations, error %d; its message "
             "is on the JVM's standard error)",
             error);
      return -1;
    }
  }
  set_run_stopped(false);
  warn_unknown_options(&list);
  print_start_up_banner();
  _reply_report(request);
  return 0;
}

int32_t _start(void* vm, const attach_request& request) {
  if (!claim_start_up(kAttachFile, kSecondStartUpLine)) {
    _reply(request, "refused a start-up of the agent in this process failed before");
    return -1;
  }
  _stay_loaded();
  avoid_the_break_unless_preloaded();
  return _begin_run(vm, request, false);
}

// The end of the run: no call traced from here on, the last snapshot, the agent's threads
// ended, the report closed. The private heap goes on serving what is redirected to it.
int32_t _stop(const attach_request& request) {
  pause_memory_operation_hooking();
  java_frames_stop();
  const bool written = event_processing_stop();
  set_run_stopped(true);
  char path[PATH_MAX];
  _report_path(path, sizeof path);
  if (!written) {
    _reply(request, "refused the last snapshot could not be written to %s", path);
    return 1;
  }
  _reply(request, "report %s", path);
  return 0;
}

bool _same_options(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

}  // namespace

using agent_on_attach_function = int32_t (*)(void*, char*, void*);

extern "C" QUORBEL_API int32_t Agent_OnAttach(void* vm, char* options, void* reserved) {
  // A JVM preloaded with another copy of this library is served by that copy.
  auto owner = reinterpret_cast<agent_on_attach_function>(allocator_owner_entry("Agent_OnAttach"));
  if (owner == nullptr) {
    // A JVM started with -agentpath naming another file: that copy holds its agent.
    owner = reinterpret_cast<agent_on_attach_function>(earlier_copy_entry("Agent_OnAttach"));
  }
  if (owner != nullptr) return owner(vm, options, reserved);
  attach_request request;
  if (!_parse_request(options, &request)) {
    std::fprintf(stderr, "QUORBEL ERROR: Unreadable attach request: %s File: %s, Line %d\n",
                 options, kAttachFile, kParseFailureLine);
    return -1;
  }
  const bool claimed = agent_start_claimed() != 0;
  const bool running = claimed && !run_stopped();
  const int pid = static_cast<int>(getpid());
  switch (request.action) {
    case kSnapshot:
    case kStop:
      if (!running) {
        _reply(request,
               claimed ? "refused process %d was traced by Quorbel, but its trace was stopped"
                       : "refused process %d is not traced by Quorbel",
               pid);
        return 1;
      }
      if (request.action == kStop) return _stop(request);
      if (!event_processing_snapshot_now()) {
        _reply(request, "refused process %d did not write the snapshot in time", pid);
        return 1;
      }
      _reply_report(request);
      return 0;
    case kStart:
      break;
  }
  // Its options would come from a less privileged user (see base/secure.h).
  if (process_is_secure()) {
    _reply(request, "refused process %d runs with privileges its user lacks: it is never traced",
           pid);
    return 1;
  }
  if (!claimed) return _start(vm, request);
  if (!running) return _begin_run(vm, request, true);
  if (_same_options(run_options(), request.options)) {
    _reply_report(request);  // tracing already, as asked
    return 0;
  }
  _reply(request,
         "refused process %d is already traced by Quorbel with other options (%s); "
         "quorbel attach %d stop ends that trace first",
         pid, run_options() != nullptr ? run_options() : "", pid);
  return 1;
}
