// The code map: what each piece of the JVM's code cache is. Compiled methods come with
// their inlining chains (one per recorded instruction: the methods and bytecode indices
// from the innermost inlined call out to the compiled method), native wrappers with their
// method, stubs and the interpreter with a label. Entries are one block of the private
// heap each, in an ordered table keyed by their first address.
//
// Threads: the JVM TI callbacks change the map on the JVM's threads (compiler threads,
// the service thread, the thread that replays events); the processing threads read it.
// Lock: _code_map_mutex around every change and every lookup; nothing else is taken
// while it is held but the private heap's own lock.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/aht_avl.h"
#include "heap/heap.h"
#include "java_frames/java_frames_internal.h"

pthread_mutex_t _code_map_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uintptr_t> _code_low{UINTPTR_MAX};
std::atomic<uintptr_t> _code_high{0};
std::atomic<uintptr_t> _interpreter_low{UINTPTR_MAX};
std::atomic<uintptr_t> _interpreter_high{0};

namespace {

// One recorded instruction: its offset in the code, and where its frames begin in the
// entry's frame array (they end where the next instruction's begin).
struct pc_entry {
  uint32_t offset;
  uint32_t first_frame;
};

// One frame of an inlining chain: the method (an index into the entry's method array)
// and the bytecode index, biased as in a key word.
struct chain_frame {
  uint16_t method;
  uint16_t field;
};

struct code_entry {
  uintptr_t begin;
  uintptr_t end;
  jmethodID method;   // compiled methods and native wrappers; null for generated code
  const char* label;  // generated code: its label, which lives as long as the process
  uint32_t native;    // the wrapper of a native method
  uint32_t pc_count;
  uint32_t frame_count;
  uint32_t method_count;
  // Followed by pc_entry[pc_count + 1] (the last one closes the frames),
  // chain_frame[frame_count] and jmethodID[method_count].
};

pc_entry* _pcs(code_entry* entry) {
  return reinterpret_cast<pc_entry*>(entry + 1);
}
chain_frame* _frames(code_entry* entry) {
  return reinterpret_cast<chain_frame*>(_pcs(entry) + entry->pc_count + 1);
}
jmethodID* _methods(code_entry* entry) {
  uintptr_t after = reinterpret_cast<uintptr_t>(_frames(entry) + entry->frame_count);
  after = (after + alignof(jmethodID) - 1) & ~(uintptr_t{alignof(jmethodID)} - 1);
  return reinterpret_cast<jmethodID*>(after);
}

aht_avl_tree* _entries = nullptr;

// Labels are compared by address in the keys: each text is made once.
constexpr uint32_t kMaxLabels = 1024;
// Open addressing by the text's hash, at most half full: a JVM generates its stubs by the
// thousand at start-up, and a look along a list for each was quadratic.
constexpr uint32_t kLabelSlots = 2 * kMaxLabels;
const char* _labels[kLabelSlots];
uint32_t _label_count = 0;

int32_t _address_compare(void* a, void* b) {
  uintptr_t left = reinterpret_cast<uintptr_t>(a);
  uintptr_t right = reinterpret_cast<uintptr_t>(b);
  return left > right ? 1 : (left < right ? -1 : 0);
}

// The entry with the greatest first address at or below address.
code_entry* _floor(uintptr_t address) {
  code_entry* best = nullptr;
  for (aht_avl_node* node = _entries->root; node != nullptr;) {
    uintptr_t key = reinterpret_cast<uintptr_t>(node->key);
    if (key <= address) {
      best = static_cast<code_entry*>(node->data);
      node = node->right;
    } else {
      node = node->left;
    }
  }
  return best;
}

void _widen(std::atomic<uintptr_t>& low, std::atomic<uintptr_t>& high, uintptr_t begin,
            uintptr_t end) {
  if (begin < low.load(std::memory_order_relaxed)) low.store(begin, std::memory_order_relaxed);
  if (end > high.load(std::memory_order_relaxed)) high.store(end, std::memory_order_relaxed);
}

// Caller holds the mutex. A replayed event meets its entry again: the new one takes its
// place.
void _enter(code_entry* entry) {
  void* previous = nullptr;
  if (aht_avl_insert_replacing(_entries, reinterpret_cast<void*>(entry->begin), entry, &previous) !=
      0) {
    dlfree(entry);
    return;
  }
  if (previous != nullptr) dlfree(previous);
  _widen(_code_low, _code_high, entry->begin, entry->end);
}

code_entry* _new_entry(uintptr_t begin, uintptr_t end, uint32_t pcs, uint32_t frames,
                       uint32_t methods) {
  size_t bytes = sizeof(code_entry) + (pcs + 1) * sizeof(pc_entry) + frames * sizeof(chain_frame) +
                 alignof(jmethodID) + methods * sizeof(jmethodID);
  auto* entry = static_cast<code_entry*>(dlmalloc(bytes));
  if (entry == nullptr) return nullptr;
  std::memset(entry, 0, sizeof(code_entry));
  entry->begin = begin;
  entry->end = end;
  entry->pc_count = pcs;
  entry->frame_count = frames;
  entry->method_count = methods;
  return entry;
}

const jvmtiCompiledMethodLoadInlineRecord* _inline_record(const void* compile_info) {
  auto* header = static_cast<const jvmtiCompiledMethodLoadRecordHeader*>(compile_info);
  for (; header != nullptr; header = header->next) {
    if (header->kind == JVMTI_CMLR_INLINE_INFO) {
      return reinterpret_cast<const jvmtiCompiledMethodLoadInlineRecord*>(header);
    }
  }
  return nullptr;
}

// Index of method in the entry's method array, added when new; 0xffff when full.
uint16_t _method_index(code_entry* entry, uint32_t* used, jmethodID method) {
  jmethodID* methods = _methods(entry);
  for (uint32_t i = 0; i < *used; ++i) {
    if (methods[i] == method) return static_cast<uint16_t>(i);
  }
  if (*used >= entry->method_count || *used >= 0xffff) return 0xffff;
  methods[*used] = method;
  return static_cast<uint16_t>((*used)++);
}

uint16_t _field(jint bci) {
  if (bci < kNativeBci) bci = kNativeBci;
  if (bci > 0xffff - kBciBias) bci = 0xffff - kBciBias;
  return static_cast<uint16_t>(bci + kBciBias);
}

// The chains of one compiled method, in the order of their instructions.
void _fill_chains(code_entry* entry, const jvmtiCompiledMethodLoadInlineRecord* record) {
  pc_entry* pcs = _pcs(entry);
  chain_frame* frames = _frames(entry);
  uint32_t frame = 0;
  uint32_t methods_used = 0;
  uint32_t kept = 0;
  for (jint i = 0; i < record->numpcs; ++i) {
    const PCStackInfo& info = record->pcinfo[i];
    uintptr_t pc = reinterpret_cast<uintptr_t>(info.pc);
    if (pc < entry->begin || pc >= entry->end + 1) continue;
    pcs[kept].offset = static_cast<uint32_t>(pc - entry->begin);
    pcs[kept].first_frame = frame;
    for (jint j = 0; j < info.numstackframes && frame < entry->frame_count; ++j) {
      uint16_t index = _method_index(entry, &methods_used, info.methods[j]);
      if (index == 0xffff) break;
      frames[frame].method = index;
      frames[frame].field = _field(info.bcis[j]);
      ++frame;
    }
    ++kept;
  }
  entry->pc_count = kept;
  pcs[kept].offset = UINT32_MAX;
  pcs[kept].first_frame = frame;
  entry->frame_count = frame;
  // HotSpot records instructions in order; a map out of order would only cost lookups.
  for (uint32_t i = 1; i < kept; ++i) {
    if (pcs[i].offset < pcs[i - 1].offset) {
      entry->pc_count = 0;  // unusable for a binary search: name the method alone
      break;
    }
  }
}

// The label of generated code, made once per text.
const char* _label(const char* name) {
  if (name == nullptr) name = "?";
  if (std::strcmp(name, "Interpreter") == 0) return kInterpreterLabel;
  char text[160];
  int length = std::snprintf(text, sizeof(text), "<stub:%s>", name);
  if (length < 0) return nullptr;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (int i = 0; i < length && text[i] != 0; ++i) {
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
  }
  uint32_t at = hash & (kLabelSlots - 1);
  for (; _labels[at] != nullptr; at = (at + 1) & (kLabelSlots - 1)) {
    if (std::strcmp(_labels[at], text) == 0) return _labels[at];
  }
  if (_label_count == kMaxLabels) return nullptr;
  char* copy = local_strdup(text);
  if (copy != nullptr) {
    _labels[at] = copy;
    ++_label_count;
  }
  return copy;
}

}  // namespace

const char kInterpreterLabel[] = "<interpreter>";
const char kUnknownMethodLabel[] = "<unknown Java method>";

int code_map_create() {
  _entries = aht_alloc_avl_tree(_address_compare, nullptr, nullptr);
  return _entries == nullptr ? 1 : 0;
}

void JNICALL code_map_compiled_load(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                                    const void* code_address, jint, const jvmtiAddrLocationMap*,
                                    const void* compile_info) {
  if (code_size <= 0 || code_address == nullptr) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(code_address);
  uintptr_t end = begin + static_cast<uintptr_t>(code_size);
  jboolean native = JNI_FALSE;
  jvmti->IsMethodNative(method, &native);
  const jvmtiCompiledMethodLoadInlineRecord* record =
      native ? nullptr : _inline_record(compile_info);
  uint64_t pcs = 0;
  uint64_t frames = 0;
  if (record != nullptr && record->numpcs > 0) {
    pcs = static_cast<uint64_t>(record->numpcs);
    for (jint i = 0; i < record->numpcs; ++i) {
      if (record->pcinfo[i].numstackframes > 0) frames += record->pcinfo[i].numstackframes;
    }
  }
  if (pcs > UINT32_MAX / 2 || frames > UINT32_MAX / 2) pcs = frames = 0;
  // Methods: at most one per frame, and fewer in practice; the array is sized for all.
  uint64_t methods = frames < 0xffff ? frames : 0xffff;
  code_entry* entry = _new_entry(begin, end, static_cast<uint32_t>(pcs),
                                 static_cast<uint32_t>(frames), static_cast<uint32_t>(methods));
  if (entry == nullptr) return;
  entry->method = method;
  entry->native = native ? 1 : 0;
  if (pcs > 0) {
    _fill_chains(entry, record);
  } else {
    _pcs(entry)[0] = {UINT32_MAX, 0};
  }
  pthread_mutex_lock(&_code_map_mutex);
  _enter(entry);
  pthread_mutex_unlock(&_code_map_mutex);
}

void JNICALL code_map_compiled_unload(jvmtiEnv*, jmethodID method, const void* code_address) {
  void* key = const_cast<void*>(code_address);
  pthread_mutex_lock(&_code_map_mutex);
  void* found = nullptr;
  // The address may already hold newer code whose load was seen first: only the
  // method's own entry goes.
  if (aht_avl_search(_entries, key, &found) == 0 &&
      static_cast<code_entry*>(found)->method == method &&
      aht_avl_delete(_entries, key, &found) == 0) {
    dlfree(found);
  }
  pthread_mutex_unlock(&_code_map_mutex);
}

void JNICALL code_map_dynamic_code(jvmtiEnv*, const char* name, const void* address, jint length) {
  if (length <= 0 || address == nullptr) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  uintptr_t end = begin + static_cast<uintptr_t>(length);
  code_entry* entry = _new_entry(begin, end, 0, 0, 0);
  if (entry == nullptr) return;
  _pcs(entry)[0] = {UINT32_MAX, 0};
  pthread_mutex_lock(&_code_map_mutex);
  entry->label = _label(name);
  if (entry->label == nullptr) {
    pthread_mutex_unlock(&_code_map_mutex);
    dlfree(entry);
    return;
  }
  if (entry->label == kInterpreterLabel) _widen(_interpreter_low, _interpreter_high, begin, end);
  _enter(entry);
  pthread_mutex_unlock(&_code_map_mutex);
}

uint32_t code_map_words(uintptr_t address, uint64_t* out, uint32_t room) {
  if (room == 0) return 0;
  code_entry* entry = _floor(address);
  if (entry == nullptr || address >= entry->end) return 0;
  if (entry->label != nullptr) {
    out[0] = java_label_word(entry->label);
    return 1;
  }
  const uint64_t whole = java_method_word(entry->method, entry->native ? kNativeBci : kUnknownBci);
  pc_entry* pcs = _pcs(entry);
  // A return address is the instruction after a call, which is where HotSpot records the
  // call's chain: the first recorded instruction at or after the address.
  const uint32_t offset = static_cast<uint32_t>(address - entry->begin);
  uint32_t low = 0;
  uint32_t high = entry->pc_count;
  while (low < high) {
    uint32_t middle = (low + high) / 2;
    if (pcs[middle].offset < offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == entry->pc_count || pcs[low].first_frame == pcs[low + 1].first_frame) {
    if (whole == 0) return 0;
    out[0] = whole;
    return 1;
  }
  chain_frame* frames = _frames(entry);
  jmethodID* methods = _methods(entry);
  uint32_t written = 0;
  for (uint32_t f = pcs[low].first_frame; f < pcs[low + 1].first_frame && written < room; ++f) {
    uint64_t word = java_method_word(methods[frames[f].method], frames[f].field - kBciBias);
    if (word != 0) out[written++] = word;
  }
  return written;
}

// ---- The code cache's reservation -------------------------------------------------------
// The JVM posts the events of new code from another thread, some time after the code may
// have run, so the range of code seen lags behind. The code cache is one reservation of
// anonymous memory around the interpreter: its mappings, read once, give the whole range.

namespace {

uintptr_t _hex(const char*& at, const char* end) {
  uintptr_t value = 0;
  for (; at < end; ++at) {
    char c = *at;
    int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) break;
    value = value * 16 + static_cast<uintptr_t>(digit);
  }
  return value;
}

// One line of /proc/self/maps: its range, and whether it maps no file.
bool _mapping(const char* line, const char* end, uintptr_t* low, uintptr_t* high) {
  const char* at = line;
  *low = _hex(at, end);
  if (at == end || *at != '-') return false;
  ++at;
  *high = _hex(at, end);
  // Fields: perms, offset, device, inode, then the path (absent for anonymous memory).
  int field = 0;
  for (; at < end && field < 4; ++field) {
    while (at < end && *at == ' ') ++at;
    const char* start = at;
    while (at < end && *at != ' ') ++at;
    if (field == 3 && !(at - start == 1 && *start == '0')) return false;  // inode
  }
  while (at < end && *at == ' ') ++at;
  return at == end;
}

// Contiguous anonymous mappings, until the run that holds `inside` has ended.
struct mapping_run {
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t inside = 0;
  bool found = false;
  bool done = false;
};

void _take_line(mapping_run* run, const char* line, const char* end) {
  if (run->done) return;
  uintptr_t low = 0;
  uintptr_t high = 0;
  const bool anonymous = _mapping(line, end, &low, &high);
  if (anonymous && run->high != 0 && low == run->high) {
    run->high = high;
  } else if (run->found) {
    run->done = true;
    return;
  } else if (anonymous) {
    run->low = low;
    run->high = high;
  } else {
    run->low = run->high = 0;
  }
  if (run->inside >= run->low && run->inside < run->high) run->found = true;
}

}  // namespace

void code_map_find_code_cache() {
  mapping_run run;
  run.inside = _interpreter_low.load(std::memory_order_relaxed);
  if (run.inside == UINTPTR_MAX) return;
  int file = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  static char buffer[8192];
  size_t held = 0;
  for (;;) {
    ssize_t got = read(file, buffer + held, sizeof(buffer) - held);
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      _take_line(&run, buffer + start, buffer + i);
      start = i + 1;
    }
    // The kernel writes the lines as they are read: the rest of a JVM's hundreds of
    // mappings need not be written once the run has ended.
    if (run.done) break;
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
    if (held == sizeof(buffer)) held = 0;  // a line longer than the buffer: skip it
  }
  close(file);
  if (!run.found) return;
  pthread_mutex_lock(&_code_map_mutex);
  _widen(_code_low, _code_high, run.low, run.high);
  pthread_mutex_unlock(&_code_map_mutex);
}
