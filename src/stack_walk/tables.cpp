// Call-stack capture from the unwinding tables: see stack_walk_tables.h.
#include "stack_walk/tables.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace {

// ---- Rules ----------------------------------------------------------------------------
// How to step from a frame to its caller's, packed in one word with a tag of the return
// address it belongs to:
//   bits 0-2   kind (0: none yet)
//   bit 3      the canonical frame address (CFA) is the frame pointer's, not the stack's
//   bit 4      the caller's frame pointer is saved in the frame
//   bits 5-24  the CFA's offset from that register
//   bits 25-40 where the frame pointer is saved, from the CFA (signed)
//   bits 41-63 tag: 23 bits of a hash of the address
// The return address always lies just below the CFA, where the call left it; rules that
// say otherwise are not walked here.
enum rule_kind : uint64_t {
  kRuleTable = 1,         // by the object's table
  kRuleFramePointer = 2,  // outside every object: the frame-pointer chain
  kRuleOutermost = 3,     // the table says the stack ends here
  kRuleLeftAlone = 4,     // anything else: libunwind walks such stacks
};
constexpr int kOffsetBits = 20;
constexpr int64_t kMaxCfaOffset = (int64_t{1} << kOffsetBits) - 1;
constexpr int kTagShift = 41;

uint64_t _tag_of(uintptr_t address) {
  return (address * 0x9E3779B97F4A7C15ull) >> kTagShift;
}

uint64_t _rule(rule_kind kind, uintptr_t address, bool from_fp = false, int64_t cfa_offset = 0,
               bool fp_saved = false, int64_t fp_offset = 0) {
  return kind | (from_fp ? 8u : 0u) | (fp_saved ? 16u : 0u) |
         static_cast<uint64_t>(cfa_offset) << 5 |
         (static_cast<uint64_t>(fp_offset) & 0xFFFF) << 25 | _tag_of(address) << kTagShift;
}
rule_kind _kind(uint64_t rule) {
  return static_cast<rule_kind>(rule & 7);
}
bool _from_fp(uint64_t rule) {
  return (rule & 8) != 0;
}
bool _fp_saved(uint64_t rule) {
  return (rule & 16) != 0;
}
int64_t _cfa_offset(uint64_t rule) {
  return static_cast<int64_t>((rule >> 5) & kMaxCfaOffset);
}
int64_t _fp_offset(uint64_t rule) {
  return static_cast<int16_t>((rule >> 25) & 0xFFFF);
}

// The rules met so far, shared by all threads. A slot's rule is stored after its address,
// with release ordering; a reader takes the rule (acquire), then the address, and uses the
// rule only when both the address and the rule's tag are the one it looks for: two threads
// that fill one slot at once leave at worst a rule that matches neither.
constexpr uint32_t kRuleSlotBits = 14;
struct rule_slot {
  std::atomic<uintptr_t> address;
  std::atomic<uint64_t> rule;
};
rule_slot _rules[uint32_t{1} << kRuleSlotBits];

rule_slot& _slot_of(uintptr_t address) {
  return _rules[(address * 0xC2B2AE3D27D4EB4Full) >> (64 - kRuleSlotBits)];
}

// An object unloaded and another loaded at its addresses would find the first one's rules:
// a slot holds its address with the table's generation in the bits above every user-space
// address, and a new generation begins whenever objects have gone. Rules of an older
// generation then match nothing and are decoded again.
constexpr int kGenerationShift = 48;
std::atomic<uint64_t> _generation_bits{0};
std::atomic<unsigned long long> _seen_removals{0};

int _read_removals(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<unsigned long long*>(data) = info->dlpi_subs;
  return 1;
}

// ---- Reading the tables ----------------------------------------------------------------
// DWARF's pointer encodings (the low four bits the format, the next three how it applies).
constexpr uint8_t kEncodingOmit = 0xFF;
constexpr uint8_t kPcRelative = 0x10;
constexpr uint8_t kDataRelative = 0x30;

// A cursor over the tables, which the loader maps read-only and keeps as long as the object.
struct reader {
  const uint8_t* at;
  bool failed = false;

  uint8_t byte() { return *at++; }
  template <typename T>
  T fixed() {
    T value;
    __builtin_memcpy(&value, at, sizeof(T));
    at += sizeof(T);
    return value;
  }
  uint64_t uleb() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      if (shift < 64) value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
  }
  int64_t sleb() {
    int64_t value = 0;
    int shift = 0;
    uint8_t b;
    do {
      b = byte();
      if (shift < 64) value |= static_cast<int64_t>(b & 0x7F) << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) value |= -(int64_t{1} << shift);
    return value;
  }
  // A pointer in the given encoding; data_base for data-relative ones. Indirect and
  // unknown encodings fail.
  uintptr_t pointer(uint8_t encoding, uintptr_t data_base) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(at);
    uintptr_t value = 0;
    switch (encoding & 0x0F) {
      case 0x00:
        value = fixed<uint64_t>();
        break;
      case 0x01:
        value = uleb();
        break;
      case 0x02:
        value = fixed<uint16_t>();
        break;
      case 0x03:
        value = fixed<uint32_t>();
        break;
      case 0x04:
        value = fixed<uint64_t>();
        break;
      case 0x09:
        value = static_cast<uintptr_t>(sleb());
        break;
      case 0x0A:
        value = static_cast<uintptr_t>(fixed<int16_t>());
        break;
      case 0x0B:
        value = static_cast<uintptr_t>(fixed<int32_t>());
        break;
      case 0x0C:
        value = static_cast<uintptr_t>(fixed<int64_t>());
        break;
      default:
        failed = true;
        return 0;
    }
    switch (encoding & 0x70) {
      case 0x00:
        return value;
      case kPcRelative:
        return value + here;
      case kDataRelative:
        return value + data_base;
      default:
        failed = true;
        return 0;
    }
  }
};

// The FDE whose range holds pc, by the binary-search table of .eh_frame_hdr; null when
// there is none or the table is not the usual one (signed 4-byte offsets from its start).
const uint8_t* _find_fde(const uint8_t* header, uintptr_t pc) {
  constexpr uint8_t kTableEncoding = kDataRelative | 0x0B;
  if (header[0] != 1 || header[2] == kEncodingOmit || header[3] != kTableEncoding) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(header);
  reader r{header + 4};
  r.pointer(header[1], base);  // .eh_frame itself
  const uintptr_t count = r.pointer(header[2], base);
  if (r.failed || count == 0) return nullptr;
  const auto* table = reinterpret_cast<const int32_t*>(r.at);
  // The table of a large object is megabytes that nothing else reads: most steps of the
  // search miss the caches. Both entries the next step may read are asked for ahead, so
  // that each step waits for one miss at most while the next is already on its way.
  size_t low = 0, high = count;  // the answer lies in [low, high)
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    __builtin_prefetch(&table[2 * (low + (middle - low) / 2)]);
    __builtin_prefetch(&table[2 * (middle + (high - middle) / 2)]);
    if (base + static_cast<intptr_t>(table[2 * middle]) <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (base + static_cast<intptr_t>(table[2 * low]) > pc) return nullptr;
  return reinterpret_cast<const uint8_t*>(base + static_cast<intptr_t>(table[2 * low + 1]));
}

// The registers a rule here follows: the frame and stack pointers, and the return address.
constexpr uint64_t kFramePointer = 6;
constexpr uint64_t kStackPointer = 7;
constexpr uint64_t kReturnAddress = 16;

// What the CFA program says at a point of the code.
struct frame_state {
  uint64_t cfa_register;
  int64_t cfa_offset;
  bool fp_saved;
  int64_t fp_offset;
  bool ra_at_cfa;     // the return address is saved just below the CFA
  bool ra_undefined;  // the outermost frame
  bool unsupported;
};

struct common_info {
  uint64_t code_align;
  int64_t data_align;
  uint8_t fde_encoding;
  bool has_augmentation_data;
  const uint8_t* instructions;
  const uint8_t* end;
};

// The CIE at cie; false for any form not walked here (64-bit lengths, signal frames,
// augmentations it does not know, a return-address column other than x86-64's).
bool _read_cie(const uint8_t* cie, common_info* info) {
  reader r{cie};
  const uint32_t length = r.fixed<uint32_t>();
  if (length == 0 || length == 0xFFFFFFFF) return false;
  info->end = r.at + length;
  if (r.fixed<uint32_t>() != 0) return false;  // not a CIE
  const uint8_t version = r.byte();
  if (version != 1 && version != 3) return false;
  const char* augmentation = reinterpret_cast<const char*>(r.at);
  while (*r.at != 0) ++r.at;
  ++r.at;
  info->code_align = r.uleb();
  info->data_align = r.sleb();
  const uint64_t ra_column = version == 1 ? r.byte() : r.uleb();
  if (ra_column != kReturnAddress) return false;
  info->fde_encoding = 0;  // absolute, 8 bytes
  info->has_augmentation_data = augmentation[0] == 'z';
  if (info->has_augmentation_data) {
    const uint64_t data_length = r.uleb();
    const uint8_t* data_end = r.at + data_length;
    for (const char* a = augmentation + 1; *a != 0; ++a) {
      switch (*a) {
        case 'R':
          info->fde_encoding = r.byte();
          break;
        case 'L':
          r.byte();
          break;
        case 'P':
          r.pointer(r.byte(), 0);
          break;
        default:
          return false;  // 'S' (a signal frame) among them
      }
    }
    if (r.failed) return false;
    r.at = data_end;
  } else if (augmentation[0] != 0) {
    return false;
  }
  info->instructions = r.at;
  return r.at <= info->end;
}

// Register rules of the saved states (remember/restore), bounded.
constexpr int kSavedStates = 8;

// Runs a CFA program, from loc on, until the code reaches past pc; initial holds the
// state after the CIE's own program, for the restore operations.
void _run(const uint8_t* at, const uint8_t* end, const common_info& info, uintptr_t loc,
          uintptr_t pc, const frame_state& initial, frame_state* state) {
  frame_state saved[kSavedStates];
  int depth = 0;
  reader r{at};
  auto offset_rule = [&](uint64_t reg, int64_t offset) {
    if (reg == kFramePointer) {
      state->fp_saved = true;
      state->fp_offset = offset;
    } else if (reg == kReturnAddress) {
      state->ra_at_cfa = offset == -8;
      state->ra_undefined = false;
      if (!state->ra_at_cfa) state->unsupported = true;
    }
  };
  auto restore_rule = [&](uint64_t reg) {
    if (reg == kFramePointer) {
      state->fp_saved = initial.fp_saved;
      state->fp_offset = initial.fp_offset;
    } else if (reg == kReturnAddress) {
      state->ra_at_cfa = initial.ra_at_cfa;
      state->ra_undefined = initial.ra_undefined;
    }
  };
  // Rules other than an offset for the two registers walked here.
  auto other_rule = [&](uint64_t reg) {
    if (reg == kFramePointer || reg == kReturnAddress || reg == kStackPointer) {
      state->unsupported = true;
    }
  };
  while (r.at < end && !state->unsupported && !r.failed) {
    const uint8_t op = r.byte();
    const uint8_t low = op & 0x3F;
    switch (op >> 6) {
      case 1:  // advance_loc
        loc += low * info.code_align;
        if (loc > pc) return;
        continue;
      case 2:
        offset_rule(low, static_cast<int64_t>(r.uleb()) * info.data_align);
        continue;
      case 3:
        restore_rule(low);
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:
        break;  // nop
      case 0x01:
        loc = r.pointer(info.fde_encoding, 0);
        if (loc > pc) return;
        break;
      case 0x02:
        loc += r.byte() * info.code_align;
        if (loc > pc) return;
        break;
      case 0x03:
        loc += r.fixed<uint16_t>() * info.code_align;
        if (loc > pc) return;
        break;
      case 0x04:
        loc += r.fixed<uint32_t>() * info.code_align;
        if (loc > pc) return;
        break;
      case 0x05: {  // offset_extended
        const uint64_t reg = r.uleb();
        offset_rule(reg, static_cast<int64_t>(r.uleb()) * info.data_align);
        break;
      }
      case 0x06:
        restore_rule(r.uleb());
        break;
      case 0x07: {  // undefined
        const uint64_t reg = r.uleb();
        if (reg == kReturnAddress) {
          state->ra_undefined = true;
        } else {
          other_rule(reg);
        }
        break;
      }
      case 0x08: {  // same_value
        const uint64_t reg = r.uleb();
        if (reg == kFramePointer) {
          state->fp_saved = false;
        } else {
          other_rule(reg);
        }
        break;
      }
      case 0x09:
        other_rule(r.uleb());
        r.uleb();
        break;    // register
      case 0x0A:  // remember_state
        if (depth == kSavedStates) {
          state->unsupported = true;
        } else {
          saved[depth++] = *state;
        }
        break;
      case 0x0B:  // restore_state: the whole row, the CFA's rule with it
        if (depth == 0) {
          state->unsupported = true;
        } else {
          *state = saved[--depth];
        }
        break;
      case 0x0C:  // def_cfa
        state->cfa_register = r.uleb();
        state->cfa_offset = static_cast<int64_t>(r.uleb());
        break;
      case 0x0D:
        state->cfa_register = r.uleb();
        break;
      case 0x0E:
        state->cfa_offset = static_cast<int64_t>(r.uleb());
        break;
      case 0x0F:
        state->unsupported = true;
        break;      // def_cfa_expression
      case 0x10:    // expression
      case 0x16: {  // val_expression
        other_rule(r.uleb());
        r.at += r.uleb();
        break;
      }
      case 0x11: {  // offset_extended_sf
        const uint64_t reg = r.uleb();
        offset_rule(reg, r.sleb() * info.data_align);
        break;
      }
      case 0x12:  // def_cfa_sf
        state->cfa_register = r.uleb();
        state->cfa_offset = r.sleb() * info.data_align;
        break;
      case 0x13:
        state->cfa_offset = r.sleb() * info.data_align;
        break;
      case 0x14:
        other_rule(r.uleb());
        r.uleb();
        break;  // val_offset
      case 0x15:
        other_rule(r.uleb());
        r.sleb();
        break;  // val_offset_sf
      case 0x2E:
        r.uleb();
        break;      // GNU_args_size
      case 0x2F: {  // GNU_negative_offset_extended
        const uint64_t reg = r.uleb();
        offset_rule(reg, -static_cast<int64_t>(r.uleb()) * info.data_align);
        break;
      }
      default:
        state->unsupported = true;
        break;
    }
  }
  if (r.failed) state->unsupported = true;
}

// The rule for the frame of the return address ip, from its object's table.
uint64_t _decode(uintptr_t ip) {
  const uintptr_t pc = ip - 1;  // inside the call, also when it was the function's last act
  struct dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0) {
    return _rule(kRuleFramePointer, ip);
  }
  if (found.dlfo_eh_frame == nullptr) return _rule(kRuleLeftAlone, ip);
  const uint8_t* fde = _find_fde(static_cast<const uint8_t*>(found.dlfo_eh_frame), pc);
  if (fde == nullptr) return _rule(kRuleLeftAlone, ip);
  reader r{fde};
  const uint32_t length = r.fixed<uint32_t>();
  if (length == 0 || length == 0xFFFFFFFF) return _rule(kRuleLeftAlone, ip);
  const uint8_t* end = r.at + length;
  const uint8_t* id_at = r.at;
  const uint32_t cie_offset = r.fixed<uint32_t>();
  common_info info;
  if (cie_offset == 0 || !_read_cie(id_at - cie_offset, &info)) return _rule(kRuleLeftAlone, ip);
  const uintptr_t begin = r.pointer(info.fde_encoding, 0);
  const uintptr_t range = r.pointer(info.fde_encoding & 0x0F, 0);
  if (r.failed || pc < begin || pc - begin >= range) return _rule(kRuleLeftAlone, ip);
  if (info.has_augmentation_data) r.at += r.uleb();
  frame_state initial = {kStackPointer, 8, false, 0, true, false, false};
  _run(info.instructions, info.end, info, 0, UINTPTR_MAX, initial, &initial);
  frame_state state = initial;
  _run(r.at, end, info, begin, pc, initial, &state);
  if (state.unsupported || initial.unsupported) return _rule(kRuleLeftAlone, ip);
  if (state.ra_undefined) return _rule(kRuleOutermost, ip);
  if (!state.ra_at_cfa ||
      (state.cfa_register != kStackPointer && state.cfa_register != kFramePointer)) {
    return _rule(kRuleLeftAlone, ip);
  }
  if (state.cfa_offset < 8 || state.cfa_offset > kMaxCfaOffset ||
      (state.fp_saved && (state.fp_offset < -state.cfa_offset || state.fp_offset > -16))) {
    return _rule(kRuleLeftAlone, ip);
  }
  return _rule(kRuleTable, ip, state.cfa_register == kFramePointer, state.cfa_offset,
               state.fp_saved, state.fp_offset);
}

uint64_t _rule_of(uintptr_t ip) {
  rule_slot& slot = _slot_of(ip);
  const uintptr_t key = ip | _generation_bits.load(std::memory_order_relaxed);
  const uint64_t kept = slot.rule.load(std::memory_order_acquire);
  if ((kept >> kTagShift) == _tag_of(ip) && slot.address.load(std::memory_order_relaxed) == key) {
    return kept;
  }
  const uint64_t rule = _decode(ip);
  slot.address.store(key, std::memory_order_relaxed);
  slot.rule.store(rule, std::memory_order_release);
  return rule;
}

// ---- The walk --------------------------------------------------------------------------

// The main thread's stack pointer at start-up, from the loader (null when it has none):
// looked up at set-up, before any thread is traced.
std::atomic<void* const*> _main_stack_end{nullptr};

// The farthest a thread's stack may reach above its stack pointer.
constexpr uintptr_t kMaxStackSpan = uintptr_t{1} << 30;

// The top of the calling thread's stack, above sp, or 0 when unknown (a stack of its own:
// a signal stack, a coroutine's). The C library puts a thread's descriptor at the top of
// the thread's stack mapping, so the stack pointer's way up to it is all stack; the main
// thread's stack ends above where its start-up left the stack pointer.
uintptr_t _stack_top(uintptr_t sp) {
  const auto self = static_cast<uintptr_t>(pthread_self());
  if (self > sp && self - sp < kMaxStackSpan) return self;
  void* const* end = _main_stack_end.load(std::memory_order_relaxed);
  if (end != nullptr) {
    const auto main_end = reinterpret_cast<uintptr_t>(*end);
    if (main_end > sp && main_end - sp < kMaxStackSpan) return main_end;
  }
  return 0;
}

uintptr_t _word_at(uintptr_t address) {
  return *reinterpret_cast<const uintptr_t*>(address);
}

// Set once the walk is in use (libunwind chosen).
std::atomic<bool> _rules_in_use{false};

}  // namespace

void prepare_stack_walk_from_tables() {
  _main_stack_end.store(static_cast<void* const*>(dlsym(RTLD_DEFAULT, "__libc_stack_end")),
                        std::memory_order_relaxed);
  _rules_in_use.store(true, std::memory_order_relaxed);
}

void stack_walk_forget_rules_if_unloaded() {
  unsigned long long removals = 0;
  dl_iterate_phdr(&_read_removals, &removals);
  if (_seen_removals.exchange(removals, std::memory_order_relaxed) == removals) return;
  const uint64_t next = (_generation_bits.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
  _generation_bits.store((next & 0xFFFF) << kGenerationShift, std::memory_order_relaxed);
}

void map_stack_walk_rules() {
  if (!_rules_in_use.load(std::memory_order_relaxed)) return;
  // A page of the rule table that a walk reads first is mapped to the shared zero page, and
  // the first rule stored there then has the kernel replace it and flush the translation
  // of every processor that runs one of the process's threads: a JVM's start-up paid over a
  // millisecond in such flushes. Each page is written once here instead.
  constexpr size_t kSlotsPerPage = 4096 / sizeof(rule_slot);
  for (size_t i = 0; i < sizeof(_rules) / sizeof(_rules[0]); i += kSlotsPerPage) {
    _rules[i].address.store(0, std::memory_order_relaxed);
  }
}

__attribute__((noinline)) int stack_walk_from_tables(void** buffer, int n, uintptr_t* slots) {
  if (n <= 0) return 0;
  // This function's own frame: its frame pointer, then the return into the caller.
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t fp = _word_at(frame);
  uintptr_t ip = _word_at(frame + 8);
  uintptr_t sp = frame + 16;
  const uintptr_t top = _stack_top(sp);
  if (top == 0) return -1;
  int got = 0;
  if (slots != nullptr) slots[got] = frame + 8;
  buffer[got++] = reinterpret_cast<void*>(ip);
  while (got < n) {
    const uint64_t rule = _rule_of(ip);
    uintptr_t cfa;
    switch (_kind(rule)) {
      case kRuleOutermost:
        return got;
      case kRuleFramePointer:
        if (fp == 0) return got;  // the chain's end
        if (fp < sp || fp > top - 16 || (fp & 7) != 0) return -1;
        cfa = fp + 16;
        fp = _word_at(fp);
        break;
      case kRuleTable: {
        cfa = (_from_fp(rule) ? fp : sp) + static_cast<uintptr_t>(_cfa_offset(rule));
        if (cfa <= sp || cfa > top || cfa - 8 < sp) return -1;
        if (_fp_saved(rule)) {
          const uintptr_t saved = cfa + static_cast<uintptr_t>(_fp_offset(rule));
          if (saved < sp) return -1;
          fp = _word_at(saved);
        }
        break;
      }
      default:
        return -1;
    }
    ip = _word_at(cfa - 8);
    sp = cfa;
    if (ip == 0) return got;
    if (slots != nullptr) slots[got] = cfa - 8;
    buffer[got++] = reinterpret_cast<void*>(ip);
  }
  return got;
}
