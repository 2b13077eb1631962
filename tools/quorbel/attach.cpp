// quorbel attach: HotSpot's dynamic attach protocol, spoken here so that a JRE without
// jcmd works and a JVM in another mount namespace (a container) is reached through
// /proc/PID/root.
//
// The protocol: when the JVM's socket /tmp/.java_pid<PID> (PID as the JVM's own namespace
// numbers it) is missing, a file .attach_pid<PID> in its working directory (or /tmp) and a
// SIGQUIT have the JVM start its attach listener, which makes the socket; then one request
// on a connection: the protocol version "1", the command "load", and three arguments (the
// library, "true" for an absolute path, the agent's option text), each ended by a NUL. The
// JVM answers with the command's status on one line and the command's output: for load the
// result of the library's Agent_OnAttach, as "N" or "return code: N".
//
// The agent's option text begins with "quorbel-attach:ACTION:REPLY:" so that the agent knows
// the launcher is asking and where to say what it did (the report's path, or why it
// refused): a file the launcher makes in the target's /tmp for the purpose.
#include "attach.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// What the agent is asked to do; the words are the agent's too (src/startup).
constexpr const char* kActions[] = {"start", "snapshot", "stop"};
enum action { kStart = 0, kSnapshot = 1, kStop = 2 };

// HotSpot reads each argument into a buffer of this size, its end included.
constexpr size_t kArgumentMax = 1024;
// How long the JVM may take to open its socket after the signal, and to answer.
constexpr int kListenerWaitMilliseconds = 10000;
constexpr int kAnswerWaitMilliseconds = 120000;

[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "quorbel: %s\n", message.c_str());
  std::exit(1);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/PID/status ("Uid:", "NSpid:"), its words.
std::vector<std::string> status_field(const std::string& status, const std::string& key) {
  std::vector<std::string> words;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string word;
    while (fields >> word) words.push_back(word);
  }
  return words;
}

std::string user_name(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The NUL-separated strings of /proc/PID/cmdline or environ.
std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Files the JVM's options name are read only when regular and at most this large: a FIFO or
// a device named there must neither block nor flood the launcher.
constexpr off_t kOptionFileMax = 16 << 20;

std::string link_text(const std::string& path) {
  char text[PATH_MAX];
  ssize_t length = readlink(path.c_str(), text, sizeof text - 1);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// A file opened as the JVM would open it: a path inside its root (in its mount namespace
// when it has one), its symbolic links resolved there too.
int open_in_root(int pid, const std::string& path) {
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int root_descriptor = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_descriptor < 0) return -1;
  open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  int descriptor =
      static_cast<int>(syscall(SYS_openat2, root_descriptor, path.c_str(), &how, sizeof how));
  if (descriptor < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 here (an old kernel, a filter): links are then resolved from our root.
    const size_t relative = path.find_first_not_of('/');
    descriptor = openat(root_descriptor,
                        relative == std::string::npos ? "." : path.c_str() + relative, flags);
  }
  close(root_descriptor);
  return descriptor;
}

// A file named in the JVM's options: an absolute name inside its root, a relative one
// from its working directory. nullopt when it cannot be read now, is not a regular file
// or is too large.
std::optional<std::string> read_jvm_file(int pid, const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  int descriptor = -1;
  if (name[0] == '/') {
    descriptor = open_in_root(pid, name);
  } else {
    // The working directory as a path inside the JVM's root; both links read from here.
    const std::string root = link_text(proc + "/root");
    const std::string cwd = link_text(proc + "/cwd");
    if (root == "/" && !cwd.empty() && cwd[0] == '/') {
      descriptor = open_in_root(pid, cwd + "/" + name);
    } else if (!root.empty() && cwd.rfind(root + "/", 0) == 0) {
      descriptor = open_in_root(pid, cwd.substr(root.size()) + "/" + name);
    } else {
      descriptor =
          open((proc + "/cwd/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
  }
  if (descriptor < 0) return std::nullopt;
  struct stat status;
  std::optional<std::string> text;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size <= kOptionFileMax) {
    text.emplace();
    char buffer[65536];
    for (;;) {
      ssize_t n = read(descriptor, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<size_t>(n));
      if (text->size() > static_cast<size_t>(kOptionFileMax)) {
        text.reset();  // it grew since
        break;
      }
    }
  }
  close(descriptor);
  return text;
}

// The words of an option text as the JVM splits JAVA_TOOL_OPTIONS, _JAVA_OPTIONS and an
// -XX:VMOptionsFile, and the java launcher JDK_JAVA_OPTIONS: white space between words;
// a quote (' or ") keeps white space inside a word up to its match, and is dropped.
// With argfile, as the java launcher splits an @argfile: also a # outside quotes begins a
// comment to the end of its line, and inside quotes a backslash escapes the next character
// (\n, \t, \r and \f as in C; at the end of a line it joins the next, without its leading
// white space), and a quote ends with its line.
std::vector<std::string> option_words(const std::string& text, bool argfile) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (argfile && (c == '\n' || c == '\r')) {
        quote = 0;
        words.push_back(word);
        word.clear();
        in_word = false;
      } else if (argfile && c == '\\' && i + 1 < text.size()) {
        const char next = text[++i];
        if (next == '\n' || next == '\r') {
          if (next == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
          while (i + 1 < text.size() && space(text[i + 1])) ++i;
        } else {
          word.push_back(next == 'n'   ? '\n'
                         : next == 't' ? '\t'
                         : next == 'r' ? '\r'
                         : next == 'f' ? '\f'
                                       : next);
        }
      } else {
        word.push_back(c);
      }
    } else if (space(c)) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (argfile && c == '#') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      while (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The options of the java launcher that take the next word as their value.
bool takes_a_value(const std::string& word) {
  static const char* const options[] = {"-cp",
                                        "-classpath",
                                        "--class-path",
                                        "-p",
                                        "--module-path",
                                        "--upgrade-module-path",
                                        "--add-modules",
                                        "--limit-modules",
                                        "--add-exports",
                                        "--add-opens",
                                        "--add-reads",
                                        "--patch-module",
                                        "--enable-native-access",
                                        "--source",
                                        "--describe-module",
                                        "-d"};
  for (const char* option : options) {
    if (word == option) return true;
  }
  return false;
}

// The JVM's options, in the order it reads them, with the files they name read: what
// turns its attach mechanism on or off.
class jvm_options {
 public:
  explicit jvm_options(int pid) : pid_(pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> environment = nul_separated(read_text(proc + "/environ"));
    auto variable = [&](const std::string& name) {
      for (const std::string& item : environment) {
        if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
      }
      return std::string();
    };
    // The JVM reads JAVA_TOOL_OPTIONS first, then what the java launcher gives it (the words
    // of JDK_JAVA_OPTIONS before those of the command line, both with their @argfiles read,
    // up to the main class), then _JAVA_OPTIONS.
    for (const std::string& word : option_words(variable("JAVA_TOOL_OPTIONS"), false)) {
      words_.push_back(word);
    }
    for (const std::string& word : option_words(variable("JDK_JAVA_OPTIONS"), false)) {
      launcher_word(word, true);
    }
    std::vector<std::string> command = nul_separated(read_text(proc + "/cmdline"));
    for (size_t i = 1; i < command.size() && !main_found_; ++i) launcher_word(command[i], true);
    for (const std::string& word : option_words(variable("_JAVA_OPTIONS"), false)) {
      words_.push_back(word);
    }
  }

  // Whether -XX:+DisableAttachMechanism is in force (the last setting wins).
  bool attach_disabled() const {
    bool disabled = false;
    for (const std::string& word : words_) {
      if (word == "-XX:+DisableAttachMechanism") disabled = true;
      if (word == "-XX:-DisableAttachMechanism") disabled = false;
    }
    return disabled;
  }
  // The first file named in the options that cannot be read now (empty when none): what it
  // held is unknown.
  const std::string& unreadable() const { return unreadable_; }

 private:
  // One word the java launcher reads; from_command is false for those of an @argfile,
  // which names no further argfile.
  void launcher_word(const std::string& word, bool from_command) {
    if (main_found_) return;
    if (from_command && expand_ && word.size() > 1 && word[0] == '@') {
      if (word[1] == '@') {
        option_word(word.substr(1));
        return;
      }
      std::optional<std::string> text = read_jvm_file(pid_, word.substr(1));
      if (!text) {
        if (unreadable_.empty()) unreadable_ = word;
        return;
      }
      for (const std::string& inner : option_words(*text, true)) launcher_word(inner, false);
      return;
    }
    option_word(word);
  }

  void option_word(const std::string& word) {
    if (value_next_) {  // the value of the option before
      value_next_ = false;
      main_found_ = main_after_value_;
      return;
    }
    if (word == "--disable-@files") {
      expand_ = false;
      return;
    }
    if (word.empty() ||
        word[0] != '-') {  // the main class or source file: the program's own words follow
      main_found_ = true;
      return;
    }
    if (word == "-jar" || word == "-m" || word == "--module") {
      value_next_ = true;
      main_after_value_ = true;
      return;
    }
    if (word.rfind("--module=", 0) == 0) {
      main_found_ = true;
      return;
    }
    if (takes_a_value(word)) {
      value_next_ = true;
      main_after_value_ = false;
      return;
    }
    words_.push_back(word);
    const std::string file_option = "-XX:VMOptionsFile=";
    if (word.rfind(file_option, 0) == 0) {
      std::optional<std::string> text = read_jvm_file(pid_, word.substr(file_option.size()));
      if (!text) {
        if (unreadable_.empty()) unreadable_ = word;
        return;
      }
      for (const std::string& inner : option_words(*text, false)) words_.push_back(inner);
    }
  }

  int pid_;
  std::vector<std::string> words_;
  std::string unreadable_;
  bool expand_ = true;
  bool main_found_ = false;
  bool value_next_ = false;
  bool main_after_value_ = false;
};

struct target {
  int pid = 0;
  int namespace_pid = 0;  // as the JVM's own pid namespace numbers it
  uid_t uid = 0;          // effective
  gid_t gid = 0;
  std::string root;        // /proc/PID/root: the JVM's file system
  bool has_agent = false;  // libquorbel.so is loaded in it
  // A file its options name that cannot be read now, so that whether its attach mechanism
  // is off is unknown; empty when known (to be on).
  std::string unreadable_options;
};

// The checks that leave the target alone when they fail: it exists, it is ours (or we are
// root), it runs a JVM, and its attach mechanism is not turned off.
target examine(int pid) {
  target jvm;
  jvm.pid = pid;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string status = read_text(proc + "/status");
  if (status.empty()) refuse("no process " + std::to_string(pid));
  std::vector<std::string> uids = status_field(status, "Uid:");
  std::vector<std::string> gids = status_field(status, "Gid:");
  if (uids.size() < 2 || gids.size() < 2)
    refuse("cannot read the status of process " + std::to_string(pid));
  jvm.uid = static_cast<uid_t>(std::stoul(uids[1]));
  jvm.gid = static_cast<gid_t>(std::stoul(gids[1]));
  if (geteuid() != 0 && jvm.uid != geteuid()) {
    refuse("process " + std::to_string(pid) + " belongs to user " + user_name(jvm.uid) +
           "; only that user or root may attach to it");
  }
  std::string maps = read_text(proc + "/maps");
  if (maps.find("/libjvm.so") == std::string::npos) {
    refuse("process " + std::to_string(pid) +
           " is not a Java virtual machine (no libjvm.so in it)");
  }
  jvm_options options(pid);
  if (options.attach_disabled()) {
    refuse("process " + std::to_string(pid) +
           " runs with -XX:+DisableAttachMechanism: it accepts no agent while it runs");
  }
  jvm.unreadable_options = options.unreadable();
  jvm.has_agent = maps.find("/libquorbel.so") != std::string::npos;
  std::vector<std::string> nspids = status_field(status, "NSpid:");
  jvm.namespace_pid = nspids.empty() ? pid : std::stoi(nspids.back());
  jvm.root = proc + "/root";
  return jvm;
}

void sleep_milliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool is_socket_of(const std::string& path, uid_t uid) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == uid;
}

// The JVM's attach socket, its listener started first when it is not running.
std::string attach_socket(const target& jvm) {
  const std::string name = ".java_pid" + std::to_string(jvm.namespace_pid);
  const std::string socket_path = jvm.root + "/tmp/" + name;
  if (is_socket_of(socket_path, jvm.uid)) return socket_path;
  // Only a JVM whose attach mechanism is on starts a listener on the signal; one that has it
  // off would print a thread dump on its output instead.
  if (!jvm.unreadable_options.empty()) {
    refuse("process " + std::to_string(jvm.pid) + " was started with " + jvm.unreadable_options +
           ", which cannot be read now: whether it runs with -XX:+DisableAttachMechanism is "
           "unknown, so it is not signalled");
  }
  // The JVM looks for the trigger in its working directory, then in /tmp.
  const std::string trigger_name = "/.attach_pid" + std::to_string(jvm.namespace_pid);
  std::string trigger = "/proc/" + std::to_string(jvm.pid) + "/cwd" + trigger_name;
  int descriptor = open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    trigger = jvm.root + "/tmp" + trigger_name;
    descriptor = open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (descriptor < 0 && errno != EEXIST) {
    refuse("cannot make the attach trigger file " + trigger + ": " + std::strerror(errno));
  }
  if (descriptor >= 0) close(descriptor);
  if (kill(jvm.pid, SIGQUIT) != 0) {
    unlink(trigger.c_str());
    refuse("cannot signal process " + std::to_string(jvm.pid) + ": " + std::strerror(errno));
  }
  int waited = 0;
  int step = 10;
  while (!is_socket_of(socket_path, jvm.uid) && waited < kListenerWaitMilliseconds) {
    sleep_milliseconds(step);
    waited += step;
    if (step < 200) step *= 2;
  }
  unlink(trigger.c_str());
  if (!is_socket_of(socket_path, jvm.uid)) {
    refuse("process " + std::to_string(jvm.pid) + " did not start its attach listener within " +
           std::to_string(kListenerWaitMilliseconds / 1000) + " seconds");
  }
  return socket_path;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The library's path as the JVM sees it. A JVM in another mount namespace may not see our
// file: it gets a copy in its own /tmp, made once and kept (a new file under the same name
// would be loaded as a second library).
std::string library_for(const target& jvm, const std::string& library) {
  if (same_file(library, jvm.root + library)) return library;
  const std::string directory = "/tmp/.quorbel-" + std::to_string(jvm.uid);
  const std::string copy = directory + "/libquorbel.so";
  const std::string contents = read_text(library);
  if (contents.empty()) refuse("cannot read " + library);
  if (read_text(jvm.root + copy) == contents) return copy;
  if (mkdir((jvm.root + directory).c_str(), 0700) != 0 && errno != EEXIST) {
    refuse("cannot make " + jvm.root + directory + ": " + std::strerror(errno));
  }
  if (geteuid() == 0 && chown((jvm.root + directory).c_str(), jvm.uid, jvm.gid) != 0) {
    refuse("cannot give " + jvm.root + directory + " to the JVM's user");
  }
  const std::string staged = jvm.root + copy + ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) refuse("cannot write " + staged);
  }
  chmod(staged.c_str(), 0755);
  if (rename(staged.c_str(), (jvm.root + copy).c_str()) != 0) {
    refuse("cannot write " + jvm.root + copy + ": " + std::strerror(errno));
  }
  return copy;
}

// The file the agent answers in: made here, empty, for the JVM's user, in the JVM's /tmp.
std::string make_reply_file(const target& jvm) {
  const std::string name = "/tmp/.quorbel-reply-" + std::to_string(getpid());
  const std::string path = jvm.root + name;
  unlink(path.c_str());
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) refuse("cannot make " + path + ": " + std::strerror(errno));
  if (geteuid() == 0 && jvm.uid != 0 && fchown(descriptor, jvm.uid, jvm.gid) != 0) {
    close(descriptor);
    unlink(path.c_str());
    refuse("cannot give " + path + " to the JVM's user");
  }
  close(descriptor);
  return name;
}

// One request on the socket; the JVM's whole answer.
std::string request(const std::string& socket_path, const std::vector<std::string>& words) {
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) refuse(std::string("cannot make a socket: ") + std::strerror(errno));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path))
    refuse("socket path too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    refuse("cannot connect to " + socket_path + ": " + std::strerror(errno));
  }
  std::string message;
  for (const std::string& word : words) {
    message += word;
    message.push_back('\0');
  }
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = send(descriptor, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) refuse(std::string("cannot send the request: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd ready = {descriptor, POLLIN, 0};
    int polled = poll(&ready, 1, kAnswerWaitMilliseconds);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0)
      refuse("the JVM did not answer within " + std::to_string(kAnswerWaitMilliseconds / 1000) +
             " seconds");
    ssize_t n = read(descriptor, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(descriptor);
  return answer;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool parse_int(const std::string& text, int* value) {
  if (text.empty()) return false;
  size_t at = 0;
  if (text[0] == '-') at = 1;
  if (at == text.size()) return false;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  *value = std::stoi(text);
  return true;
}

// The result of Agent_OnAttach from the JVM's answer; the JVM's own message when it did not
// run the agent.
bool agent_result(const std::string& answer, int* result, std::string* message) {
  int status = 0;
  if (!parse_int(first_line(answer), &status)) {
    *message = first_line(answer).empty() ? "the JVM gave no answer" : first_line(answer);
    return false;
  }
  std::string rest =
      answer.find('\n') == std::string::npos ? "" : answer.substr(answer.find('\n') + 1);
  std::string line = first_line(rest);
  const std::string prefix = "return code: ";
  if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
  if (status == 0 && parse_int(line, result)) return true;
  *message =
      line.empty() ? "the JVM refused the request (status " + std::to_string(status) + ")" : line;
  return false;
}

}  // namespace

int attach_main(const std::vector<std::string>& words, const std::string& library,
                const std::string& default_options) {
  if (words.empty()) {
    std::fprintf(stderr, "usage: quorbel attach PID [snapshot | stop | AGENT OPTION...]\n");
    return 2;
  }
  int pid = 0;
  if (!parse_int(words[0], &pid) || pid <= 0) {
    std::fprintf(stderr, "quorbel: not a process id: %s\n", words[0].c_str());
    return 2;
  }
  action wanted = kStart;
  std::string options = default_options;
  if (words.size() == 2 && words[1] == "snapshot") {
    wanted = kSnapshot;
  } else if (words.size() == 2 && words[1] == "stop") {
    wanted = kStop;
  } else {
    for (size_t i = 1; i < words.size(); ++i) options += "," + words[i];
  }
  target jvm = examine(pid);
  // A request for an agent that is not there would load it for nothing.
  if (wanted != kStart && !jvm.has_agent) {
    refuse("process " + std::to_string(pid) + " is not traced by Quorbel");
  }
  const std::string socket_path = attach_socket(jvm);
  const std::string agent = library_for(jvm, library);
  const std::string reply = make_reply_file(jvm);
  const std::string text = std::string("quorbel-attach:") + kActions[wanted] + ":" + reply + ":" +
                           (wanted == kStart ? options : "");
  if (text.size() >= kArgumentMax || agent.size() >= kArgumentMax) {
    unlink((jvm.root + reply).c_str());
    refuse("the agent options are too long for the attach request (at most " +
           std::to_string(kArgumentMax - 1 - (text.size() - options.size())) + " characters)");
  }
  const std::string answer = request(socket_path, {"1", "load", agent, "true", text});
  const std::string said = first_line(read_text(jvm.root + reply));
  unlink((jvm.root + reply).c_str());
  int result = 0;
  std::string message;
  if (!agent_result(answer, &result, &message))
    refuse("process " + std::to_string(pid) + ": " + message);
  // The agent's answer: "report PATH" (tracing, or done), or "refused WHY".
  if (said.rfind("refused ", 0) == 0) refuse(said.substr(8));
  if (result != 0 || said.rfind("report ", 0) != 0) {
    refuse("the agent did not start in process " + std::to_string(pid) +
           " (Agent_OnAttach returned " + std::to_string(result) +
           "; see the JVM's standard error)");
  }
  std::string path = said.substr(7);
  // Outside our mount namespace the path is the JVM's own; ours reaches it through its root.
  if (!same_file("/proc/self/ns/mnt", "/proc/" + std::to_string(pid) + "/ns/mnt")) {
    path = jvm.root + path;
  }
  std::printf("%s\n", path.c_str());
  return 0;
}
