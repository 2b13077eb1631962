// The report generator; see generator.h.
#include "generator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace quorbel::report {

namespace {

// The position also fixes the load base in render_frames, so moving an entry changes its addresses
// as well as the paths a seed yields.
constexpr std::array<const char*, 8> objects = {
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/usr/lib/jvm/lib/server/libjvm.so",
    "/opt/app/lib/libcodec.so",
    "/opt/app/lib/libzstream.so",
    "/opt/app/lib/libnative-io.so",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/opt/app/bin/server",
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
};
constexpr std::array<const char*, 12> symbols = {
    "codec_open",
    "_ZN5codec6Stream4readEPvm",
    "inflate_init",
    "_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx17__normal_iteratorIPiS1_EEDpOT_",
    "Java_io_Native_read",
    "_ZN7JNIEnv_9NewObjectEP7_jclassP10_jmethodIDz",
    "EVP_CIPHER_CTX_new",
    "main",
    "*Unknown*",
    "_ZN2os6mallocEm8MEMFLAGS",
    "zs_buffer_grow",
    "worker_loop",
};

// Decides how advance moves the counters: a leak keeps one more block each period, a cache grows
// and then stays level, churn goes up and down, and unmatched only counts frees or reallocs
// without an allocation.
enum class Kind { leak, cache, churn, unmatched };

struct Stack {
  // 0 to 5 as in CallerType; it indexes type_lines, and values up to 1 have the four counters.
  int type;  // caller type code
  Kind kind;
  std::vector<uint64_t> addresses;  // innermost first
  // Rendered once and repeated in each snapshot, so a reader sees the same stack again.
  std::string frame_text;
  uint32_t appears;  // first snapshot that lists it
  uint64_t block_size;
  // Running totals since the start of the run, not per snapshot. Unmatched stacks use only
  // allocated, as a count of events.
  uint64_t allocated = 0, allocations = 0, freed = 0, frees = 0;
};

// UTC and "%c", the shape parse_c_time reads as long as the program stays in the C locale.
std::string time_text(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm parts;
  gmtime_r(&t, &parts);
  char text[50];
  std::strftime(text, sizeof text, "%c", &parts);
  return text;
}

// Expects addresses already sized to the depth and fills in their values. Base, offset and address
// are never zero here, which matters because "%#llx" prints zero without the "0x" that
// parse_pointer requires.
void render_frames(Stack& stack, std::mt19937_64& random) {
  char line[512];
  for (size_t i = 0; i < stack.addresses.size(); ++i) {
    size_t object = random() % objects.size();
    uint64_t base = 0x7f0000000000ULL + object * 0x10000000ULL;
    const char* symbol = symbols[random() % symbols.size()];
    bool unresolved = random() % 16 == 0;
    // At most 0x800fff above the base, while bases lie 0x10000000 apart, so the address stays in
    // the range of its own object. Unresolved ones lie below all the bases.
    uint64_t address = base + 0x1000 + random() % 0x800000;
    if (unresolved) address = 0x7e0000000000ULL + random() % 0x1000000;
    stack.addresses[i] = address;
    if (unresolved)
      std::snprintf(line, sizeof line, "STACK_%zu:*Unknown*((nil)):*Unknown*+(nil) (%#llx)\n", i,
                    static_cast<unsigned long long>(address));
    else
      std::snprintf(line, sizeof line, "STACK_%zu:%s(%#llx):%s+%#llx (%#llx)\n", i, objects[object],
                    static_cast<unsigned long long>(base), symbol,
                    static_cast<unsigned long long>(0x10 + random() % 0x400),
                    static_cast<unsigned long long>(address));
    stack.frame_text += line;
  }
}

std::vector<Stack> make_stacks(const GeneratorOptions& options, std::mt19937_64& random) {
  std::vector<Stack> stacks(options.stacks);
  for (uint32_t i = 0; i < options.stacks; ++i) {
    Stack& s = stacks[i];
    uint32_t roll = static_cast<uint32_t>(random() % 100);
    s.kind = roll < 10   ? Kind::leak
             : roll < 35 ? Kind::cache
             : roll < 90 ? Kind::churn
                         : Kind::unmatched;
    bool jni = random() % 8 == 0;
    // Unmatched codes start at 2, or 4 for JNI, and the random bit picks freer or reallocer: no
    // JNI and a bit of 1 give 3, UNMATCHED_REALLOCER.
    s.type =
        s.kind == Kind::unmatched ? (jni ? 4 : 2) + static_cast<int>(random() % 2) : (jni ? 1 : 0);
    // A depth limit of 0 is treated as 1, so a stack has at least one frame and the modulus is
    // never zero.
    s.addresses.resize(1 + random() % std::max<uint32_t>(options.max_depth, 1));
    render_frames(s, random);
    // Spreads first appearances evenly: with 1000 stacks and 10 snapshots, stack 250 appears at
    // snapshot 2 and stack 999 at 9, the last. The product is taken in 64 bits as it can exceed
    // 32.
    s.appears = options.gradual && options.snapshots > 0
                    ? static_cast<uint32_t>(static_cast<uint64_t>(i) * options.snapshots /
                                            std::max<uint32_t>(options.stacks, 1))
                    : 0;
    // A power of two from 16 to 8192.
    s.block_size = 16 << (random() % 10);
  }
  // The agent's order: by caller type, then fewer frames first, then the outermost address.
  std::sort(stacks.begin(), stacks.end(), [](const Stack& a, const Stack& b) {
    if (a.type != b.type) return a.type < b.type;
    if (a.addresses.size() != b.addresses.size()) return a.addresses.size() < b.addresses.size();
    // Addresses are stored innermost first, so the reverse iterators start at the outermost frame.
    return std::lexicographical_compare(a.addresses.rbegin(), a.addresses.rend(),
                                        b.addresses.rbegin(), b.addresses.rend());
  });
  return stacks;
}

// One period of activity on a stack's counters.
void advance(Stack& s, uint32_t snapshot, std::mt19937_64& random) {
  // Never wraps, because no kind lets frees pass allocations.
  uint64_t live = s.allocations - s.frees;
  uint64_t allocs = 1 + random() % 8;
  uint64_t frees = 0;
  switch (s.kind) {
    case Kind::leak:
      frees = allocs - 1;
      break;
    case Kind::cache:
      // Nothing is freed in the first three snapshots that list the stack; after that each period
      // frees as many blocks as it allocates.
      frees = snapshot < s.appears + 3 ? 0 : allocs;
      break;
    case Kind::churn:
      // Capped at what is live including this period's blocks, which keeps the frees from
      // overtaking the allocations.
      frees = std::min<uint64_t>(live + allocs, random() % 10);
      break;
    case Kind::unmatched:
      s.allocated += random() % 3;
      return;
  }
  s.allocations += allocs;
  s.allocated += allocs * s.block_size;
  s.frees += frees;
  s.freed += frees * s.block_size;
}

}  // namespace

void generate_report(const GeneratorOptions& options,
                     const std::function<void(std::string_view)>& write) {
  static constexpr const char* type_lines[] = {
      "TYPE:ALLOCATOR\n",           "TYPE:JNI_ALLOCATOR\n",       "TYPE:UNMATCHED_FREER\n",
      "TYPE:UNMATCHED_REALLOCER\n", "TYPE:UNMATCHED_JNI_FREER\n", "TYPE:UNMATCHED_JNI_REALLOCER\n"};
  // One generator serves all runs in sequence, so adding, removing or moving a single draw changes
  // everything generated after it for the same seed.
  std::mt19937_64 random(options.seed);
  std::string out;
  char line[256];
  // Hands over the text in pieces of about 1 MiB. The buffer is cleared right after the call, so
  // the callback must be done with its view when it returns.
  auto flush = [&](bool always) {
    if (always || out.size() >= (1 << 20)) {
      write(out);
      out.clear();
    }
  };
  for (uint32_t run = 0; run < options.runs; ++run) {
    int64_t start = options.start_time + static_cast<int64_t>(run) * 86400;
    // Each run gets new stacks with counters at zero, as after a restart.
    std::vector<Stack> stacks = make_stacks(options, random);
    std::snprintf(line, sizeof line,
                  "Started log at %s, write period = %u seconds, stack depth = %u\n",
                  time_text(start).c_str(), options.write_period, options.max_depth);
    out += line;
    for (uint32_t k = 0; k < options.snapshots; ++k) {
      // The first snapshot is stamped one full period after the start, not at the start itself.
      out += "TIMESTAMP:" + time_text(start + static_cast<int64_t>(k + 1) * options.write_period) +
             "\n";
      uint32_t discarded = random() % 20 == 0 ? static_cast<uint32_t>(random() % 500) : 0;
      std::snprintf(line, sizeof line, "MAX_PENDING:%u\nDISCARDED_EVENTS:%u\n",
                    static_cast<unsigned>(random() % 16000), discarded);
      out += line;
      for (Stack& s : stacks) {
        // Skipped before advance, so a stack's counters stay at zero until it appears.
        if (s.appears > k) continue;
        // Comes before the counters are written, so an allocating stack shows at least one
        // allocation when first listed.
        advance(s, k, random);
        out += s.frame_text;
        out += type_lines[s.type];
        // In the other branch the even codes, 2 and 4, are the freers and the odd ones the
        // reallocers.
        if (s.type <= 1)
          std::snprintf(line, sizeof line,
                        "TOTAL_ALLOCATED:%llu\nNUMBER_OF_ALLOCATIONS:%llu\nTOTAL_FREED:%llu\n"
                        "NUMBER_OF_FREES:%llu\n",
                        static_cast<unsigned long long>(s.allocated),
                        static_cast<unsigned long long>(s.allocations),
                        static_cast<unsigned long long>(s.freed),
                        static_cast<unsigned long long>(s.frees));
        else
          std::snprintf(line, sizeof line,
                        s.type % 2 == 0 ? "UNMATCHED_FREES:%llu\n" : "UNMATCHED_REALLOCSS:%llu\n",
                        static_cast<unsigned long long>(s.allocated));
        out += line;
        flush(false);
      }
      out += "END\n";
    }
  }
  // Writes the remainder below the threshold; without it a small report would never be written.
  flush(true);
}

}  // namespace quorbel::report
